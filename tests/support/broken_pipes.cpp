// Every suite treats a peer that went away as the program does: a write to it
// fails with EPIPE instead of ending the process (the HTTP library's clients and
// servers in the suites send without MSG_NOSIGNAL).
#include "platform/signals.hpp"

namespace {

const bool broken_pipes_ignored = (veldana::platform::signals::ignore_broken_pipes(), true);

} // namespace

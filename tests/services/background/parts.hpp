#pragma once

#include "background/manager.hpp"

namespace veldana::background {

// The manager's insides, for the tests that check what no operation shows:
// the job tables, the two queues and the work context with its journal.
struct TestParts {
    static ManagerParts of(BackgroundManager& m) { return m.parts(); }
};

inline ManagerParts test_parts(BackgroundManager& m) { return TestParts::of(m); }

} // namespace veldana::background

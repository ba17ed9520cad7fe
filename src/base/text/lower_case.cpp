#include "text/lower_case.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace veldana::text {

std::string lower_case_full(std::string_view text) {
    // The text is mapped as a whole so that context-dependent mappings (final
    // sigma) see their neighbours.
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink, nullptr,
                              status);
    // Only allocation failure or texts beyond int32 lengths fail; the text then stays as it is.
    if (U_FAILURE(status)) return std::string(text);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

} // namespace veldana::text

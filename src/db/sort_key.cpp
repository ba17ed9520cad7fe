#include "db/sort_key.hpp"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringpiece.h>

namespace veldana::db {

namespace {

// ICU's full lower-case mapping of the root locale, applied to the text as a
// whole so that context-dependent mappings (final sigma) see their neighbours.
std::string lower_case_full(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    icu::StringByteSink<std::string> sink(&out);
    UErrorCode status = U_ZERO_ERROR;
    icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())), sink,
                              nullptr, status);
    if (U_FAILURE(status)) {
        // Only allocation failure or text beyond int32 lengths get here; an
        // unchanged name still sorts, just not case-blind.
        return std::string(text);
    }
    return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

} // namespace

void pad_digit_run(std::string& run, std::string& key) {
    if (run.empty()) return;
    std::size_t first = run.find_first_not_of('0');
    std::string_view digits = first == std::string::npos ? std::string_view("0") : std::string_view(run).substr(first);
    if (digits.size() < kDigitWidth) key.append(kDigitWidth - digits.size(), '0');
    key.append(digits);
    run.clear();
}

std::string natural_sort_key(std::string_view name) {
    const std::string lowered = lower_case_full(name);
    std::string key;
    key.reserve(lowered.size() + kDigitWidth);
    std::string run;
    // ASCII digits are single bytes that never occur inside a multi-byte UTF-8
    // sequence, so a byte walk sees exactly the digit characters.
    for (char c : lowered) {
        if (is_ascii_digit(c)) {
            run.push_back(c);
        } else {
            pad_digit_run(run, key);
            key.push_back(c);
        }
    }
    pad_digit_run(run, key);
    return key;
}

} // namespace veldana::db

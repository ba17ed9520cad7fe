#include "db/sort_key.hpp"

#include "text/lower_case.hpp"

namespace veldana::db {

namespace {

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
    const std::string lowered = text::lower_case_full(name);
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

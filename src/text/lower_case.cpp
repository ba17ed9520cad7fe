#include "text/lower_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace veldana::text {

std::string lower_case_full(std::string_view text) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    u.toLower(icu::Locale::getRoot());
    std::string out;
    u.toUTF8String(out);
    return out;
}

} // namespace veldana::text

/*
 * Compiles a pattern once with ICU and shares the result among copies of CompiledRegex. Each
 * search converts its text from UTF-8 and makes its own matcher, so match state is not kept
 * between calls.
 */
#include "db/store/regex.hpp"

#include "db/store/error.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

namespace veldana::db::store {

struct CompiledRegex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
};

Result<CompiledRegex> CompiledRegex::compile(std::string_view pattern, std::string_view options) {
    uint32_t flags = 0;
    for (char c : options) {
        switch (c) {
        case 'i': flags |= UREGEX_CASE_INSENSITIVE; break;
        case 'm': flags |= UREGEX_MULTILINE; break;
        case 's': flags |= UREGEX_DOTALL; break;
        case 'x': flags |= UREGEX_COMMENTS; break;
        case 'u': break; // patterns are Unicode already
        default: return bad_value(std::string("invalid flag in regex options: ") + c, 51108);
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    UParseError parse{};
    auto* compiled = icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), flags,
        parse, status);
    if (U_FAILURE(status) || !compiled) {
        // Deleting null does nothing, so this covers both a failure status and a null result.
        delete compiled;
        return bad_value("Regular expression is invalid: " + std::string(u_errorName(status)), 51091);
    }
    CompiledRegex r;
    auto impl = std::make_shared<Impl>();
    impl->pattern.reset(compiled);
    r.impl_ = std::move(impl);
    return r;
}

bool CompiledRegex::search(std::string_view text) const {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The matcher refers to input instead of copying it. input is declared first and so outlives
    // the matcher.
    std::unique_ptr<icu::RegexMatcher> m(impl_->pattern->matcher(input, status));
    if (U_FAILURE(status) || !m) return false;
    bool found = m->find(status);
    // The result has no room for an error, so a search that fails midway reports no match.
    return U_SUCCESS(status) && found;
}

} // namespace veldana::db::store

/*
 * Reduces text to a slug and finds a variant of it that is still free within a scope. make_slug
 * filters lower-cased text one code point at a time. unique_slug looks up the base and its
 * numbered variants with a single regular expression, sorts the answers into the bare base and the
 * set of used numbers, and then decides in memory. escape_regex keeps the base literal in that
 * pattern, and suffix_of reads the number back.
 */
#include "events/slug.hpp"

#include "db/collections.hpp"
#include "db/slug_index.hpp"
#include "text/lower_case.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <unordered_set>

namespace veldana::events {

namespace {

bool is_slug_char(UChar32 c) {
    if (c < 0) return false; // malformed UTF-8
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    const auto type = u_charType(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The number n of "{base}-{n}" (n >= 1, no leading zeros), or 0 when `slug` is not one.
std::uint64_t suffix_of(std::string_view slug, std::string_view base) {
    // The size test guards what follows: it makes slug[base.size()] valid and leaves at least one
    // character for front(), so "gala-" against "gala" ends here with 0.
    if (slug.size() <= base.size() + 1 || slug.substr(0, base.size()) != base || slug[base.size()] != '-') return 0;
    std::string_view digits = slug.substr(base.size() + 1);
    if (digits.front() == '0') return 0;
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
    return n;
}

// The user_id branch applies only to events with no studio_id, so a user's event in another studio
// does not match through its owner.
bson::Array in_scope(const bson::ObjectId& scope) {
    return bson::Array{bson::Document{{std::string(db::slug_index::kScopeField), scope}},
                       bson::Document{{"studio_id", scope}},
                       bson::Document{{"studio_id", bson::Document{{"$exists", false}}}, {"user_id", scope}}};
}

} // namespace

std::string make_slug(std::string_view text) {
    const std::string lower = text::lower_case_full(text);
    std::string out;
    out.reserve(lower.size());
    bool pending_dash = false;
    const auto* s = reinterpret_cast<const std::uint8_t*>(lower.data());
    const auto length = static_cast<std::int32_t>(lower.size());
    std::int32_t i = 0;
    while (i < length) {
        const std::int32_t start = i;
        UChar32 c;
        U8_NEXT(s, i, length, c);
        if (!is_slug_char(c)) {
            // Only noted here and written before the next kept character, so separators at the
            // start or end leave nothing: " Summer, Gala! " becomes summer-gala.
            pending_dash = !out.empty();
            continue;
        }
        if (pending_dash) out.push_back('-');
        pending_dash = false;
        out.append(lower, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    }
    return out;
}

std::string escape_regex(std::string_view text) {
    static constexpr std::string_view kSpecial = "\\.^$|?*+()[]{}";
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

Result<std::string> unique_slug(const db::Database& db, std::string_view base_in, const bson::ObjectId& scope,
                                const bson::ObjectId& event_id) {
    const std::string base(base_in.empty() ? kFallbackSlug : base_in);
    // For the base gala this matches gala, gala-1 and gala-12, but not gala-01 or gala-night.
    const std::string pattern = "^" + escape_regex(base) + "(-[1-9][0-9]*)?$";
    db::FindOptions options;
    options.projection = bson::Document{{"public_slug", std::int32_t{1}}, {"_id", std::int32_t{0}}};
    VELDANA_TRY_ASSIGN(auto cursor, db.collection(db::kEventsCollection)
                                        .find(bson::Document{{"$or", in_scope(scope)},
                                                             {"public_slug", bson::Document{{"$regex", pattern}}},
                                                             {"_id", bson::Document{{"$ne", event_id}}}},
                                              options));
    bool base_taken = false;
    std::unordered_set<std::uint64_t> taken;
    for (;;) {
        VELDANA_TRY_ASSIGN(auto doc, cursor.next());
        if (!doc) break;
        const bson::Value* slug = doc->get("public_slug");
        if (!slug || !slug->is_string()) continue;
        if (slug->as_string() == base) {
            base_taken = true;
        } else if (auto n = suffix_of(slug->as_string(), base)) {
            taken.insert(n);
        }
    }
    // Used numbers do not matter while the bare base is free: with only gala-1 held, the answer is
    // gala.
    if (!base_taken) return base;
    // Among taken.size() + 1 numbers at least one is free.
    for (std::uint64_t n = 1;; ++n) {
        // With gala, gala-1 and gala-3 held, 1 is taken and 2 is free, giving gala-2.
        if (!taken.contains(n)) return base + "-" + std::to_string(n);
    }
}

} // namespace veldana::events

#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

#include <string>
#include <string_view>

// Public gallery slugs: the event's name reduced to lower-case Unicode letters
// and digits joined by single "-", unique among the events of one studio.
namespace veldana::events {

// The slug of a name that has no letter or digit at all: a slug is never empty,
// or the gallery link would end in its studio's bare path.
inline constexpr std::string_view kFallbackSlug = "event";

// Full Unicode lower-casing, then every character that is neither Alphabetic
// nor numeric (Nd, Nl, No) becomes a separator; runs of separators collapse and
// none stays at either end. May be empty.
std::string make_slug(std::string_view text);

// The first of base, base-1, base-2, ... that no other event of `scope` holds
// (published or not): one whose slug scope or `studio_id` is `scope`, or that
// has no `studio_id` and `scope` as its `user_id`; `event_id` never blocks itself. One query
// reads every holder of the series, so the search is bounded by the studio's
// events however many suffixes are taken. An empty base uses kFallbackSlug.
Result<std::string> unique_slug(const db::Database& db, std::string_view base, const bson::ObjectId& scope,
                                const bson::ObjectId& event_id);

// `text` with every character that has a meaning in a MongoDB regular
// expression preceded by a backslash, so that it matches literally.
std::string escape_regex(std::string_view text);

} // namespace veldana::events

#pragma once

#include "db/store/database.hpp"
#include "error/result.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Object keys of stored photos and covers, for the deletion sweeper. Records may
// hold a key or a full public URL.
namespace veldana::events {

// The object key behind a URL. A URL under `public_base_url` (the store's public
// base, which may have a path of its own) loses exactly that base; any other
// loses its scheme, host, query and fragment; a text without "://" is a key
// already (less query, fragment and leading "/"). None when nothing is left.
std::optional<std::string> key_from_url(std::string_view url, std::string_view public_base_url = {});

// The keys of `r2_key` and `thumbnail_r2_key` of the photos matching `filter`, in
// cursor order (URLs turned into keys, empty values skipped). `ids`, when given,
// receives the `_id` of every photo read.
Result<std::vector<std::string>> collect_photo_keys(const db::Database& db, const bson::Document& filter,
                                                    std::string_view public_base_url = {},
                                                    std::vector<bson::ObjectId>* ids = nullptr);

} // namespace veldana::events

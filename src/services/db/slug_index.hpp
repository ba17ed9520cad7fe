#pragma once

#include "db/store/database.hpp"
#include "error/result.hpp"

#include <cstdint>
#include <string_view>

// The unique index of gallery slugs within their scope, and the one-time repair
// of stores written before it, where two events of a scope could share a slug.
namespace veldana::db::slug_index {

// The field, written beside `public_slug`, that holds the slug's scope: the
// event's `studio_id`, or its `user_id` where it has none.
inline constexpr std::string_view kScopeField = "slug_scope";

struct Repair {
    std::uint64_t scoped = 0;  // events that got their slug scope written
    std::uint64_t renamed = 0; // later holders of a shared slug given a free suffix
};

// Every event holding a slug gets its scope; where several events of one scope
// hold one slug, the one published first keeps it and each other one gets the
// first free "{slug}-{n}" (logged, since its gallery link changes). Then the
// unique index on (scope, slug) is created, so that no two can share one again.
Result<Repair> ensure(const Database& db);

} // namespace veldana::db::slug_index

#pragma once

#include "bson/object_id.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"

// The numbered migrations, applied in id order, each at most once per database.
namespace veldana::db {

// `default_user` receives the events stored without an owner.
Status run_migrations(const Database& db, const bson::ObjectId& default_user);

} // namespace veldana::db

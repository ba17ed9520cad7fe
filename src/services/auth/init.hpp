#pragma once

#include "auth/service.hpp"
#include "db/store/database.hpp"

// What the database needs of auth before the window shell is built: unique user
// names, the default account and the numbered migrations.
namespace veldana::auth {

// The default account from DEFAULT_USER_USERNAME (default "kestrane"),
// DEFAULT_USER_DISPLAY_NAME ("Kestrane") and DEFAULT_USER_PASSWORD (no default).
DefaultAccount default_account_from_env();

// Stops at the first failing step; what was done before it stays.
Status init_auth_and_migrations(const AuthService& auth, const db::Database& db, const DefaultAccount& account);

} // namespace veldana::auth

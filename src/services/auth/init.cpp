/*
 * Gathers the default account's settings from the environment and prepares the user accounts and
 * the migrations in a fixed order.
 */
#include "auth/init.hpp"

#include "db/migration_runner.hpp"

#include <cstdlib>

namespace veldana::auth {

DefaultAccount default_account_from_env() {
    DefaultAccount account;
    // A variable that is set but empty counts as unset.
    if (const char* v = std::getenv("DEFAULT_USER_USERNAME"); v && *v) account.username = v;
    if (const char* v = std::getenv("DEFAULT_USER_DISPLAY_NAME"); v && *v) account.display_name = v;
    if (const char* v = std::getenv("DEFAULT_USER_PASSWORD"); v && *v) account.password = v;
    return account;
}

Status init_auth_and_migrations(const AuthService& auth, const db::Database& db, const DefaultAccount& account) {
    // The unique index comes first so that it already covers the default user's insert, and the
    // migrations need that user's id.
    VELDANA_TRY(auth.init());
    VELDANA_TRY_ASSIGN(auto default_user, auth.ensure_default_user(account));
    return db::run_migrations(db, default_user);
}

} // namespace veldana::auth

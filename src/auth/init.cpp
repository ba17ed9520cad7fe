/*
 * Runs the auth and branding initialisation, then ensures the default user exists, because the
 * database migrations take that user as an argument.
 */
#include "auth/init.hpp"

#include "db/migration_runner.hpp"

namespace veldana::auth {

Status init_auth_and_migrations(const AuthService& auth, const branding::BrandingService& branding,
                                const db::Database& db, const DefaultAccount& account) {
    VELDANA_TRY(auth.init());
    VELDANA_TRY(branding.init());
    VELDANA_TRY_ASSIGN(auto default_user, auth.ensure_default_user(account));
    return db::run_migrations(db, default_user);
}

} // namespace veldana::auth

#pragma once

#include "db/store/database.hpp"
#include "error/result.hpp"

// Studio branding settings, one document per user in "studio_settings".
namespace veldana::branding {

class BrandingService {
public:
    explicit BrandingService(db::Database db) : db_(std::move(db)) {}

    // The unique index on studio_settings.user_id.
    Status init() const;

    const db::Database& db() const { return db_; }

private:
    db::Database db_;
};

} // namespace veldana::branding

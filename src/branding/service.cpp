/*
 * Creates the ascending unique index that lets the database refuse a second settings document for
 * a user.
 */
#include "branding/service.hpp"

namespace veldana::branding {

Status BrandingService::init() const {
    db::IndexModel index{bson::Document{{"user_id", std::int32_t{1}}}, {}};
    index.options.unique = true;
    VELDANA_TRY(db_.collection("studio_settings").create_index(index));
    return {};
}

} // namespace veldana::branding

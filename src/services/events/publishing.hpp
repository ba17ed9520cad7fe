#pragma once

#include "auth/service.hpp"
#include "db/store/database.hpp"
#include "error/result.hpp"
#include "events/response.hpp"

#include <optional>
#include <string>
#include <string_view>

// Publishing an event as a gallery, and the gallery's share settings. Each
// command answers the event as stored afterwards.
namespace veldana::events {

// First publish (not published yet): a slug unique in the studio, the tokens
// (kept when stored), published, shared and updated times. Re-publish: tokens
// made only where missing, last_updated_at and updated_at. Then the photos'
// missing sort names.
Result<EventResponse> publish_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id);

// is_published false; slug, tokens, password and expiry stay for a later publish.
Result<EventResponse> unpublish_event(const db::Database& db, const auth::AuthService& auth, std::string_view event_id);

// Two new tokens for a published event; NotFound "... (must be published first)" otherwise.
Result<EventResponse> regenerate_share_tokens(const db::Database& db, const auth::AuthService& auth,
                                              std::string_view event_id);

// The password trimmed of Unicode White_Space; none, or nothing left, removes it.
Result<EventResponse> set_view_all_password(const db::Database& db, const auth::AuthService& auth,
                                            std::string_view event_id, const std::optional<std::string>& password);

// The expiry instant (UTC milliseconds), or none to remove it.
Result<EventResponse> set_event_expiry(const db::Database& db, const auth::AuthService& auth, std::string_view event_id,
                                       std::optional<std::int64_t> expires_at);

} // namespace veldana::events

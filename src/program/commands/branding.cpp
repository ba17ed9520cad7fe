/*
 * Binds five studio settings and logo commands to the branding service. A shared wrapper resolves
 * the session user first and passes that id, the arguments and the call's object ledger to a small
 * body per command. Bodies that yield settings go through one converter, so they answer with the
 * same JSON shape.
 */
#include "commands/branding.hpp"

#include "auth/guard.hpp"
#include "branding/service.hpp"
#include "commands/object_ledger.hpp"

namespace veldana::commands {

namespace {

using auth::AuthService;
using branding::BrandingService;
using shell::Json;

// A body that runs with the session user's id, or answers Unauthorized.
template <typename F>
Status bind_for_user(Registry& r, std::string_view name, F body) {
    return r.bind<BrandingService, AuthService>(
        name, [body = std::move(body)](BrandingService& service, AuthService& auth, Call& call) -> Outcome {
            // The id comes from the session, not from the arguments, so a caller can't name
            // another user's studio. The body isn't entered without a user.
            auto user = auth::require_auth(auth);
            if (!user) return user.error();
            return body(service, user->user_id, call.args(), ledger_of(call));
        });
}

// Passes a service error through unchanged, otherwise turns the settings into the answer.
Outcome settings_json(const Result<branding::StudioSettings>& r) {
    if (!r) return r.error();
    return Json(r->to_json());
}

} // namespace

Status register_branding(Registry& r) {
    VELDANA_TRY(bind_for_user(r, "get_studio_settings",
                              [](BrandingService& s, const bson::ObjectId& id, const Args&,
                                 const photos::ObjectLedger&) { return settings_json(s.get_settings(id)); }));
    VELDANA_TRY(bind_for_user(
        r, "save_studio_settings",
        [](BrandingService& s, const bson::ObjectId& id, const Args& a, const photos::ObjectLedger& ledger) {
            // The logo starts as nullopt, meaning untouched. The colour has no such sent check and
            // goes in as read.
            branding::SettingsUpdate update{a.text("studioName"), std::nullopt, a.opt_text("primaryColor")};
            // Only an explicit null clears the stored logo; a save without the key keeps it.
            if (a.sent("studioLogoUrl")) update.studio_logo_url = a.opt_text("studioLogoUrl");
            return settings_json(s.save_settings(id, update, ledger));
        }));
    VELDANA_TRY(bind_for_user(
        r, "upload_studio_logo",
        [](BrandingService& s, const bson::ObjectId& id, const Args& a, const photos::ObjectLedger& ledger) {
            // The new logo's URL is the whole answer, a bare JSON string.
            auto url = s.upload_logo(id, a.bytes("imageBytes"), a.text("filename"), ledger);
            if (!url) return Outcome(url.error());
            return Outcome(Json(*url));
        }));
    VELDANA_TRY(bind_for_user(r, "delete_studio_logo",
                              [](BrandingService& s, const bson::ObjectId& id, const Args&,
                                 const photos::ObjectLedger& ledger) { return Outcome(s.delete_logo(id, ledger)); }));
    VELDANA_TRY(
        bind_for_user(r, "reset_studio_settings",
                      [](BrandingService& s, const bson::ObjectId& id, const Args&,
                         const photos::ObjectLedger& ledger) { return settings_json(s.reset_settings(id, ledger)); }));
    return ok_status();
}

} // namespace veldana::commands

/*
 * Carries a login over a restart by pairing a secret in the session file with its hash in the
 * account. Persisting asks AuthService for a new secret and writes it beside the user's id;
 * restoring reads both back and lets AuthService decide. The setters and erasers change the store,
 * and save() must follow for the file to keep it.
 */
#include "auth/persisted_session.hpp"

#include "logging/log.hpp"

namespace veldana::auth {

namespace {

Result<std::shared_ptr<SessionFile>> open_store(SessionFiles& stores) {
    auto store = stores.open_session_file(session_store_name);
    if (!store) return AppError::unknown("open session store: " + store.error().display());
    return std::move(store).value();
}

Status save_store(SessionFile& store) {
    auto saved = store.save();
    if (!saved) return AppError::unknown("save session store: " + saved.error().display());
    return {};
}

void erase_session(SessionFile& store) {
    store.erase(session_user_key);
    store.erase(session_secret_key);
}

// Drops the remembered session; a failing save is not the caller's concern.
void forget(SessionFile& store) {
    erase_session(store);
    if (auto saved = store.save(); !saved) {
        log::warn(log_target, "auth: could not save the session store", {{"error", saved.error().display()}});
    }
}

} // namespace

Result<nlohmann::ordered_json> persist_session_user_id(AuthService& auth, SessionFiles& stores,
                                                       std::string_view user_id) {
    auto session = auth.current_session();
    if (!session) return AppError::unauthorized();
    auto id = bson::ObjectId::from_hex(user_id);
    // A malformed id gets the same answer as another user's id.
    if (!id || *id != session->user_id) return AppError::forbidden();
    VELDANA_TRY_ASSIGN(auto store, open_store(stores));
    // Issuing replaces the hash in the account, so a secret kept earlier stops working from here
    // on, even if the save below fails. The store is opened first, so that a failure to open it
    // leaves the old secret valid.
    VELDANA_TRY_ASSIGN(auto secret, auth.issue_session_secret(*id));
    store->set(session_user_key, std::string(user_id));
    store->set(session_secret_key, secret);
    VELDANA_TRY(save_store(*store));
    return nlohmann::ordered_json(nullptr);
}

// Touches only the file; the hash in the account is removed by logout or a password change.
Result<nlohmann::ordered_json> clear_persisted_session(SessionFiles& stores) {
    VELDANA_TRY_ASSIGN(auto store, open_store(stores));
    erase_session(*store);
    VELDANA_TRY(save_store(*store));
    return nlohmann::ordered_json(nullptr);
}

Result<nlohmann::ordered_json> restore_persisted_session(AuthService& auth, SessionFiles& stores) {
    VELDANA_TRY_ASSIGN(auto store, open_store(stores));
    auto stored = store->get(session_user_key);
    // Nobody remembered is an ordinary start, so the answer is null and the file is left alone.
    if (!stored || !stored->is_string()) return nlohmann::ordered_json(nullptr);
    auto id = bson::ObjectId::from_hex(stored->get<std::string>());
    auto secret = store->get(session_secret_key);
    // An id without a usable secret, or an unreadable id, can never be restored, so the leftovers
    // are removed.
    if (!id || !secret || !secret->is_string()) {
        forget(*store);
        return nlohmann::ordered_json(nullptr);
    }
    auto user = auth.restore_session(*id, secret->get<std::string>());
    if (!user) {
        // Only a refused secret or a missing account clears the file. Other errors, such as a
        // failed database query or a deactivated account, go to the caller with the file kept, so
        // a later start can try again.
        if (user.error().is(AppError::Variant::Unauthorized)) {
            forget(*store);
            return nlohmann::ordered_json(nullptr);
        }
        return std::move(user).error();
    }
    return user->to_json();
}

} // namespace veldana::auth

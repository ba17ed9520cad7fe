/*
 * Exposes login, the session, its persisted copy and user administration as named commands,
 * turning JSON arguments into service calls and their results or errors into an Outcome. The
 * commands on the persisted session also need the store collection, which stores_of takes from the
 * app's state at each call. create_user takes a whole record, and since argument decoding leaves
 * an object's fields unchecked, read_create_user_request checks them before the service is called.
 */
#include "commands/auth.hpp"

#include "auth/persisted_session.hpp"
#include "shell/plugins/store.hpp"

namespace veldana::commands {

namespace {

using auth::AuthService;
using shell::Json;
using shell::plugins::store::StoreCollection;

constexpr std::string_view kRequest = "struct CreateUserRequest";

Outcome json_result(Result<nlohmann::ordered_json> r) {
    if (!r) return r.error();
    return Json(std::move(r).value());
}

// The session store lives in the store plugin, managed by the shell.
Result<std::shared_ptr<StoreCollection>> stores_of(const Call& call) {
    auto stores = call.app().state<StoreCollection>();
    // Without the plugin the state is null; answering with an error here spares the callers a null
    // test before they dereference it.
    if (!stores) return AppError::unknown("open session store: the store plugin is not loaded");
    return stores;
}

} // namespace

// Three small readers each check one field's JSON type, fill req and return a cause text or
// nothing. The array and object forms share them, so a wrong type is worded the same in both, and
// the first cause ends the read.
Expected<auth::CreateUserRequest, std::string> read_create_user_request(const Json& v) {
    auth::CreateUserRequest req;
    auto text = [](const Json& f, std::string& out) -> std::optional<std::string> {
        if (!f.is_string()) return mismatch(f, "a string");
        out = f.get<std::string>();
        return std::nullopt;
    };
    auto opt_text = [](const Json& f, std::optional<std::string>& out) -> std::optional<std::string> {
        // Null leaves the optional empty, the same result as leaving the key out of the object
        // form.
        if (f.is_null()) return std::nullopt;
        if (!f.is_string()) return mismatch(f, "a string");
        out = f.get<std::string>();
        return std::nullopt;
    };
    auto opt_flag = [](const Json& f, std::optional<bool>& out) -> std::optional<std::string> {
        if (f.is_null()) return std::nullopt;
        if (!f.is_boolean()) return mismatch(f, "a boolean");
        out = f.get<bool>();
        return std::nullopt;
    };
    if (v.is_array()) {
        // The array form has no keys to tell what was left out, so all four places must be there,
        // even if the last two are null. ["a","b",null,null] is read, while ["a","b"] gives
        // "invalid length 2, expected struct CreateUserRequest with 4 elements".
        if (v.size() != 4) {
            if (v.size() < 4)
                return "invalid length " + std::to_string(v.size()) + ", expected " + std::string(kRequest) +
                       " with 4 elements";
            return "trailing characters";
        }
        if (auto e = text(v[0], req.username)) return *e;
        if (auto e = text(v[1], req.password)) return *e;
        if (auto e = opt_text(v[2], req.display_name)) return *e;
        if (auto e = opt_flag(v[3], req.is_admin)) return *e;
        return req;
    }
    if (!v.is_object()) return mismatch(v, kRequest);
    bool has_user = false, has_password = false, has_display = false, has_admin = false;
    // Members are read in the order they were sent, so with several wrong fields the first one in
    // the text is reported.
    for (auto it = v.begin(); it != v.end(); ++it) {
        const std::string& key = it.key();
        // The channel keeps a repeated key as a second member.
        bool* seen = key == "username"       ? &has_user
                     : key == "password"     ? &has_password
                     : key == "display_name" ? &has_display
                     : key == "is_admin"     ? &has_admin
                                             : nullptr;
        // Without this test the later value would silently replace the earlier one.
        if (seen && *seen) return "duplicate field `" + key + "`";
        std::optional<std::string> err;
        if (key == "username") {
            err = text(*it, req.username);
            has_user = true;
        } else if (key == "password") {
            err = text(*it, req.password);
            has_password = true;
        } else if (key == "display_name") {
            err = opt_text(*it, req.display_name);
            has_display = true;
        } else if (key == "is_admin") {
            err = opt_flag(*it, req.is_admin);
            has_admin = true;
        }
        // An unknown key reaches this point with no error set and is ignored.
        if (err) return *err;
    }
    // Tested after the loop, so a wrong type in a field that was sent is reported before a missing
    // field. An empty string counts as sent.
    if (!has_user) return std::string("missing field `username`");
    if (!has_password) return std::string("missing field `password`");
    return req;
}

Status register_auth(Registry& r) {
    VELDANA_TRY(r.bind<AuthService>("login", [](AuthService& auth, Call& call) -> Outcome {
        auto user = auth.login(call.args().text("username"), call.args().text("password"));
        if (!user) return user.error();
        return Json(user->to_json());
    }));
    VELDANA_TRY(r.bind<AuthService>("logout", [](AuthService& auth, Call&) -> Outcome {
        auth.logout();
        return Json(nullptr);
    }));
    VELDANA_TRY(r.bind<AuthService>("get_session", [](AuthService& auth, Call&) -> Outcome {
        return Json(auth::session_to_json(auth.current_session()));
    }));
    VELDANA_TRY(r.bind<AuthService>("create_user", [](AuthService& auth, Call& call) -> Outcome {
        auto req = read_create_user_request(call.args().object("req"));
        if (!req) {
            // A bad record is answered in the wording decode_args uses for other arguments, for
            // example "invalid args `req` for command `create_user`: missing field `password`". It
            // goes out as a rejection, while failures of the service itself are passed on as its
            // own errors.
            return Outcome::rejection(invalid_args_text("req", "create_user", req.error()));
        }
        auto info = auth.create_user(*req);
        if (!info) return info.error();
        return Json(info->to_json());
    }));
    VELDANA_TRY(r.bind<AuthService>("list_users", [](AuthService& auth, Call&) -> Outcome {
        auto users = auth.list_users();
        if (!users) return users.error();
        // Started as an array, so that an empty user list is answered as [] and not as null.
        Json out = Json::array();
        for (const auto& u : *users) out.push_back(u.to_json());
        return out;
    }));
    VELDANA_TRY(r.bind<AuthService>("change_password", [](AuthService& auth, Call& call) -> Outcome {
        auto st = auth.change_password(call.args().text("oldPassword"), call.args().text("newPassword"));
        if (!st) return st.error();
        return Json(nullptr);
    }));
    VELDANA_TRY(r.bind<AuthService>("persist_session_user_id", [](AuthService& auth, Call& call) -> Outcome {
        auto stores = stores_of(call);
        if (!stores) return stores.error();
        // The first star opens the Result and the second the shared pointer; the local stores
        // keeps the collection alive until the call returns.
        return json_result(auth::persist_session_user_id(auth, **stores, call.args().text("userId")));
    }));
    // Bound without AuthService, as forgetting the persisted session touches only the store.
    VELDANA_TRY(r.bind<>("clear_persisted_session", [](Call& call) -> Outcome {
        auto stores = stores_of(call);
        if (!stores) return stores.error();
        return json_result(auth::clear_persisted_session(**stores));
    }));
    VELDANA_TRY(r.bind<AuthService>("restore_persisted_session", [](AuthService& auth, Call& call) -> Outcome {
        auto stores = stores_of(call);
        if (!stores) return stores.error();
        return json_result(auth::restore_persisted_session(auth, **stores));
    }));
    return ok_status();
}

} // namespace veldana::commands

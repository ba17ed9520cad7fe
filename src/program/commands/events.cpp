/*
 * Connects the event commands to the functions in events, turning decoded arguments into calls and
 * results into JSON answers. Updates pass through a hand-written request reader driven by a table
 * of field readers, so its failures can be worded as argument faults. Deletion and photo removal
 * also receive a bundle of callbacks that cancel running jobs, wait for them, and queue stored
 * objects for the sweeper. Those callbacks work on two spellings of the event id, the one they are
 * handed and the one the page sent.
 */
#include "commands/events.hpp"

#include "background/deletion_queue.hpp"
#include "background/manager.hpp"
#include "db/connection.hpp"
#include "events/deletion.hpp"
#include "events/listing.hpp"
#include "events/publishing.hpp"
#include "events/response.hpp"

namespace veldana::commands {

namespace {

using auth::AuthService;
using db::DatabaseConnection;
using shell::Json;

constexpr std::string_view kRequest = "struct UpdateEventRequest";
// Sizes the field table and sets the exact length of the array form. The length message below
// spells out 7 as text, so a change in the number of fields has to be made there too.
constexpr std::size_t kRequestFields = 7;

Outcome answer(const Result<events::EventResponse>& r) {
    if (!r) return r.error();
    return Json(r->to_json());
}

Outcome answer(const Result<std::vector<events::EventResponse>>& r) {
    if (!r) return r.error();
    // Starting from an explicit array makes an empty list answer [] and not null.
    Json out = Json::array();
    for (const auto& e : *r) out.push_back(e.to_json());
    return out;
}

using Reader = std::optional<std::string> (*)(const Json&, events::UpdateEventRequest&);

std::optional<std::string> read_text(const Json& f, std::optional<std::string>& out) {
    // Null returns without an error and leaves the field unset. An empty string is different: it
    // is stored as a present value.
    if (f.is_null()) return std::nullopt;
    if (!f.is_string()) return mismatch(f, "a string");
    out = f.get<std::string>();
    return std::nullopt;
}

// The seven fields in declaration order, each reading JSON null as absent.
const std::array<std::pair<std::string_view, Reader>, kRequestFields>& fields() {
    // Order matters here, because the array form matches elements to readers by index: element 0
    // is name and element 6 is is_live. The object form matches by key, so for it the order has no
    // effect.
    static const std::array<std::pair<std::string_view, Reader>, kRequestFields> table{{
        {"name", [](const Json& f, events::UpdateEventRequest& r) { return read_text(f, r.name); }},
        {"description", [](const Json& f, events::UpdateEventRequest& r) { return read_text(f, r.description); }},
        {"date",
         [](const Json& f, events::UpdateEventRequest& r) -> std::optional<std::string> {
             if (f.is_null()) return std::nullopt;
             if (!f.is_string()) return mismatch(f, "a string");
             DateTimeArg dt;
             // A text that does not parse returns the parser's own cause, before r.date is
             // touched.
             if (auto cause = parse_rfc3339(f.get_ref<const std::string&>(), dt)) return cause;
             r.date = dt.epoch_ms;
             return std::nullopt;
         }},
        {"location", [](const Json& f, events::UpdateEventRequest& r) { return read_text(f, r.location); }},
        {"tags",
         [](const Json& f, events::UpdateEventRequest& r) -> std::optional<std::string> {
             if (f.is_null()) return std::nullopt;
             if (!f.is_array()) return mismatch(f, "a sequence");
             // The list is built aside and moved into the request only when every element is a
             // string. With ["a", 3] the error describes the 3, not the array, and r.tags stays
             // unset. An empty array passes and is stored as a present, empty list.
             std::vector<std::string> tags;
             for (const auto& t : f) {
                 if (!t.is_string()) return mismatch(t, "a string");
                 tags.push_back(t.get<std::string>());
             }
             r.tags = std::move(tags);
             return std::nullopt;
         }},
        {"cover_photo", [](const Json& f, events::UpdateEventRequest& r) { return read_text(f, r.cover_photo); }},
        {"is_live",
         [](const Json& f, events::UpdateEventRequest& r) -> std::optional<std::string> {
             if (f.is_null()) return std::nullopt;
             if (!f.is_boolean()) return mismatch(f, "a boolean");
             r.is_live = f.get<bool>();
             return std::nullopt;
         }},
    }};
    return table;
}

events::DeletionServices services_of_call(const Call& call, const DatabaseConnection& db,
                                          background::BackgroundManager* bg, background::DeletionSweeper& sweeper,
                                          const std::string& sent) {
    // The store is optional here: without it an empty base URL is handed on and the deletion still
    // goes ahead, unlike the bound states, whose absence rejects the call.
    auto storage = call.app().state<storage::R2Storage>();
    return deletion_services(db.db(), bg, sweeper, storage ? storage->public_base_url() : std::string(), call.token(),
                             sent);
}

} // namespace

events::DeletionServices deletion_services(const db::Database& database, background::BackgroundManager* bg,
                                           background::DeletionSweeper& sweeper, std::string public_base_url,
                                           const rt::CancellationToken& token, const std::string& sent) {
    // The callbacks keep copies of the database handle, the token and the sent id, but only a bare
    // pointer to the job manager and a reference to the sweeper. Both of those must therefore stay
    // alive until the last callback has run.
    events::DeletionServices s;
    s.cancel_jobs = [bg, sent](const std::string& id) -> std::uint32_t {
        if (!bg) return 0;
        std::uint32_t n = bg->cancel_jobs_of_event(id);
        // The second pass runs only when the spellings differ, so the same jobs are not asked for
        // twice. If 2 jobs are cancelled under "65ab" and 1 under "65AB", the answer is 3; if both
        // spellings are "65ab", only the first count is returned.
        if (sent != id) n += bg->cancel_jobs_of_event(sent);
        return n;
    };
    s.cancel_photo_jobs = [bg, sent](const std::string& id, const std::vector<std::string>& photo_ids) {
        // The lambda has no declared return type, so this zero has to be a std::uint32_t to agree
        // with the type of n below.
        if (!bg) return std::uint32_t{0};
        // The set drops repeated photo ids and is built once for both spellings.
        const std::set<std::string> photos(photo_ids.begin(), photo_ids.end());
        std::uint32_t n = bg->cancel_face_jobs_of_photos(id, photos);
        if (sent != id) n += bg->cancel_face_jobs_of_photos(sent, photos);
        return n;
    };
    s.wait_idle = [bg, sent, token](const std::string& id) {
        // With no job manager there is nothing to wait for, so the event counts as idle.
        if (!bg) return true;
        constexpr std::chrono::seconds kLimit{30};
        // Each wait gets its own 30-second limit, so two spellings allow up to 60 seconds
        // together. A false from the first wait ends the check without starting the second. The
        // token goes to both waits.
        return bg->wait_until_idle(id, kLimit, token) && (sent == id || bg->wait_until_idle(sent, kLimit, token));
    };
    s.enqueue_event_cleanup = [database](const bson::ObjectId& event, const bson::ObjectId& user,
                                         std::vector<std::string> keys, const bson::ObjectId& hold) {
        return background::enqueue_event_cleanup(database, event, user, keys, hold);
    };
    s.enqueue_photo_cleanup = [database](const bson::ObjectId& event, const bson::ObjectId& user,
                                         std::vector<std::string> keys, std::vector<std::string> ids,
                                         const bson::ObjectId& hold) {
        return background::enqueue_photo_cleanup(database, event, user, keys, ids, hold);
    };
    // Release and discard take a hold id, as the two enqueue callbacks above do, so a caller has
    // to keep the id it queued under to settle those entries later.
    s.release_cleanup = [database](const bson::ObjectId& hold) { return background::release_cleanup(database, hold); };
    s.discard_cleanup = [database](const bson::ObjectId& hold) { return background::discard_cleanup(database, hold); };
    s.wake_sweeper = [&sweeper] { sweeper.wake(); };
    s.public_base_url = std::move(public_base_url);
    return s;
}

Expected<events::UpdateEventRequest, std::string> read_update_event_request(const Json& v) {
    events::UpdateEventRequest req;
    // Two forms are accepted. An array must supply all seven fields by position, with null for
    // those to leave alone, while an object may name just the ones it wants to set.
    if (v.is_array()) {
        if (v.size() != kRequestFields) {
            // Too short and too long give different texts: 5 elements give "invalid length 5,
            // expected struct UpdateEventRequest with 7 elements", and 9 give "trailing
            // characters".
            if (v.size() < kRequestFields) {
                return "invalid length " + std::to_string(v.size()) + ", expected " + std::string(kRequest) +
                       " with 7 elements";
            }
            return std::string("trailing characters");
        }
        // The size check above makes v[i] valid for each index. Reading stops at the first field
        // that fails, and the partly filled request is dropped.
        for (std::size_t i = 0; i < kRequestFields; ++i)
            if (auto e = fields()[i].second(v[i], req)) return *e;
        return req;
    }
    if (!v.is_object()) return mismatch(v, kRequest);
    // The outer loop follows the keys of the input, so with several bad fields the one reported is
    // the first met in the object's iteration order, not in table order. A key that matches no
    // reader falls through unnoticed, and an empty object gives a request with nothing set.
    for (auto it = v.begin(); it != v.end(); ++it) {
        for (const auto& [key, read] : fields()) {
            if (it.key() != key) continue;
            if (auto e = read(*it, req)) return *e;
        }
    }
    return req;
}

Status register_events(Registry& r) {
    // The inner parentheses keep the commas between the template arguments from being taken as
    // separators of macro arguments. The first bind that fails ends the registration, and the ones
    // before it stay in the registry.
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "create_event", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            return answer(events::create_event(db.db(), auth, call.args().text("name"), call.args().text("date")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_event", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            return answer(events::find_user_event(db.db(), auth, call.args().text("eventId")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "update_event", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            auto req = read_update_event_request(call.args().object("request"));
            if (!req) {
                // The general decoder leaves the inside of this record to the reader, so a bad
                // field only shows up here, in the body. Answering with a rejection gives it the
                // plain-text form of an argument fault instead of the error object used for
                // failures of the update itself.
                return Outcome::rejection(invalid_args_text("request", "update_event", req.error()));
            }
            return answer(events::update_event(db.db(), auth, call.args().text("eventId"), *req));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_events", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            // An absent limit or skip is passed on as absent; no default is filled in at this
            // level.
            return answer(
                events::list_user_events(db.db(), auth, call.args().opt_whole("limit"), call.args().opt_whole("skip")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "get_all_events", [](DatabaseConnection& db, AuthService& auth, Call&) -> Outcome {
            // This is the same call get_events makes when neither limit nor skip is sent.
            return answer(events::list_user_events(db.db(), auth, std::nullopt, std::nullopt));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "search_events", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            return answer(
                events::search_events(db.db(), auth, call.args().text("query"), call.args().opt_whole("limit")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "add_photos_to_event", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            auto added =
                events::add_photos_to_event(db.db(), auth, call.args().text("eventId"), call.args().texts("photoIds"));
            if (!added) return added.error();
            return Json(*added);
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "publish_event", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            return answer(events::publish_event(db.db(), auth, call.args().text("eventId")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "unpublish_event", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            return answer(events::unpublish_event(db.db(), auth, call.args().text("eventId")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "regenerate_share_tokens", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            return answer(events::regenerate_share_tokens(db.db(), auth, call.args().text("eventId")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "set_view_all_password", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            return answer(events::set_view_all_password(db.db(), auth, call.args().text("eventId"),
                                                        call.args().opt_text("password")));
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService>(
        "set_event_expiry", [](DatabaseConnection& db, AuthService& auth, Call& call) -> Outcome {
            auto expiry = call.args().opt_datetime("expiresAt");
            // Only the epoch_ms part of the decoded date is handed on. When expiresAt is absent
            // the call still goes through, with no value for the expiry.
            return answer(events::set_event_expiry(db.db(), auth, call.args().text("eventId"),
                                                   expiry ? std::optional(expiry->epoch_ms) : std::nullopt));
        })));
    // The job manager is a bound state here, so without one the command is rejected before its
    // body runs. remove_photos_from_event looks it up itself and carries on with a null pointer.
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService, background::BackgroundManager, background::DeletionSweeper>(
        "delete_event",
        [](DatabaseConnection& db, AuthService& auth, background::BackgroundManager& bg,
           background::DeletionSweeper& sweeper, Call& call) -> Outcome {
            // The id is used twice: as the event to delete and as the sent spelling for the
            // callbacks, so it must be passed on unchanged, without lower-casing it first.
            const std::string id = call.args().text("eventId");
            auto deleted = events::delete_event(db.db(), auth, id, services_of_call(call, db, &bg, sweeper, id));
            if (!deleted) return deleted.error();
            return Json(*deleted);
        })));
    VELDANA_TRY((r.bind<DatabaseConnection, AuthService, background::DeletionSweeper>(
        "remove_photos_from_event",
        [](DatabaseConnection& db, AuthService& auth, background::DeletionSweeper& sweeper, Call& call) -> Outcome {
            const std::string id = call.args().text("eventId");
            // Where jobs run, the removed photos' face jobs are cancelled with them.
            const auto bg = call.app().state<background::BackgroundManager>();
            // The services hold only the bare pointer from bg.get(), so the shared pointer in bg
            // has to stay in scope until this call returns. A null pointer makes the job callbacks
            // answer 0 cancelled and idle.
            auto removed = events::remove_photos_from_event(db.db(), auth, id, call.args().texts("photoIds"),
                                                            services_of_call(call, db, bg.get(), sweeper, id));
            if (!removed) return removed.error();
            return Json(*removed);
        })));
    return ok_status();
}

} // namespace veldana::commands

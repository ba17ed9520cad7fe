/*
 * Gives the page commands over the key-value stores. The page first loads a file by path and gets
 * a resource id; the other commands, apart from get_store, take that id, find the store behind it
 * and answer through the call's responder. Set-up puts the store collection and the table of
 * loaded ids into the application's state, where load and get_store look them up. Both resolve the
 * path first, so different spellings of one file lead to the same id.
 */
#include "shell/plugins/store_plugin.hpp"

#include "rt/mutex.hpp"
#include "shell/plugins/plugin_support.hpp"
#include "shell/resources.hpp"

#include <map>

namespace veldana::shell::plugins::store {

namespace {

// An open store as the page holds it.
class StoreResource final : public Resource {
public:
    StoreResource(std::shared_ptr<Store> store, Json defaults)
        : store(std::move(store)), defaults(std::move(defaults)) {}
    std::shared_ptr<Store> store;
    // The defaults of the load that created this resource, kept for "reset".
    Json defaults;
};

// The resource id of each store the page has loaded, by file.
struct LoadedStores {
    // Taken before the collection's and the store's own locks, which load acquires while holding
    // it.
    rt::Mutex mutex;
    // An entry can outlive its resource, so an id found here is checked against the resource table
    // before it is given out.
    std::map<std::filesystem::path, std::uint32_t> rids VELDANA_GUARDED_BY(mutex);
};

using Handler = std::function<void(PluginCall&, ArgReader&, StoreResource&)>;

// Wraps a command that works on a loaded store.
PluginCommand on_store(Handler handler) {
    // Looks up the resource anew on each call, so an id that is no longer valid is rejected before
    // the handler runs.
    return [handler = std::move(handler)](PluginCall call) {
        ArgReader args(call);
        auto rid = args.u32("rid");
        if (!rid) return;
        auto res = call.app.resources().get<StoreResource>(*rid);
        if (!res) {
            call.invocation.responder.reject("resource id " + std::to_string(*rid) + " is invalid");
            return;
        }
        handler(call, args, *res);
    };
}

void resolve(PluginCall& call, Json value) { call.invocation.responder.resolve(std::move(value)); }

// Answers null on success, else rejects with the error's display text.
void settle(PluginCall& call, const Status& st) {
    if (st) {
        call.invocation.responder.resolve(nullptr);
    } else {
        call.invocation.responder.reject(st.error().display());
    }
}

// Opens a file's store, or returns the id it already has. In the second case the defaults passed
// with this call are not used: neither the store nor the resource changes.
PluginCommand load_command() {
    return [](PluginCall call) {
        ArgReader args(call);
        auto path = args.text("path");
        if (!path) return;
        Json defaults = Json::object();
        if (const Json* opts = args.raw("options"); opts && opts->is_object()) {
            // Options or defaults of another type are ignored, which leaves an empty object and so
            // nothing to fill in.
            if (auto d = opts->find("defaults"); d != opts->end() && d->is_object()) defaults = *d;
        }
        auto stores = call.app.state<StoreCollection>();
        auto loaded = call.app.state<LoadedStores>();
        if (!stores || !loaded) {
            call.invocation.responder.reject("the store plugin is not set up");
            return;
        }
        auto resolved = stores->resolve(*path);
        if (!resolved) {
            call.invocation.responder.reject("forbidden path: " + *path);
            return;
        }
        // Held from the lookup until the new id is recorded; otherwise two loads of one file at
        // the same time could each add a resource.
        rt::MutexLock lock(loaded->mutex);
        if (auto it = loaded->rids.find(*resolved); it != loaded->rids.end()) {
            if (call.app.resources().get<StoreResource>(it->second)) {
                resolve(call, it->second);
                return;
            }
            // The resource behind this id is gone. The store itself may still be open in the
            // collection, in which case the new resource shares it along with its unsaved changes.
            loaded->rids.erase(it);
        }
        auto store = stores->open(*path);
        if (!store) {
            call.invocation.responder.reject(store.error().display());
            return;
        }
        auto st = store.value();
        // Defaults fill the keys the file does not have.
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            // A key stored as null counts as present and keeps its null. Each key filled in
            // schedules an automatic save, so defaults reach the file too.
            if (!st->get(it.key())) st->set(it.key(), it.value());
        }
        const auto rid = call.app.resources().add(std::make_shared<StoreResource>(st, defaults));
        loaded->rids[*resolved] = rid;
        resolve(call, rid);
    };
}

// Finds the id of a store that is already loaded and never opens one. Where load would reject, for
// a forbidden path or a plugin that is not set up, this answers null, the same as for a file not
// loaded.
PluginCommand get_store_command() {
    return [](PluginCall call) {
        ArgReader args(call);
        auto path = args.text("path");
        if (!path) return;
        auto stores = call.app.state<StoreCollection>();
        auto loaded = call.app.state<LoadedStores>();
        auto resolved = stores ? stores->resolve(*path) : std::nullopt;
        if (!loaded || !resolved) {
            resolve(call, nullptr);
            return;
        }
        rt::MutexLock lock(loaded->mutex);
        auto it = loaded->rids.find(*resolved);
        if (it == loaded->rids.end() || !call.app.resources().get<StoreResource>(it->second)) {
            resolve(call, nullptr);
            return;
        }
        resolve(call, it->second);
    };
}

} // namespace

Plugin store_plugin(std::shared_ptr<StoreCollection> stores) {
    Plugin p;
    p.name = "store";
    p.setup = [stores = std::move(stores)](const AppHandle& app) -> Status {
        // A collection passed in is shared with its owner, so the page and native code work on the
        // same store objects.
        auto own = stores ? stores : std::make_shared<StoreCollection>(shell_data_dir(app.context().identifier));
        // A second collection would serve other store objects for the same files.
        if (!app.manage<StoreCollection>(own) || !app.manage<LoadedStores>(std::make_shared<LoadedStores>()))
            return AppError::shell(
                LowerError{"the key-value stores were managed before the store plugin", "StoresManagedTwice"});
        return ok_status();
    };
    p.commands["load"] = load_command();
    p.commands["get_store"] = get_store_command();
    p.commands["get"] = on_store([](PluginCall& call, ArgReader& args, StoreResource& r) {
        auto key = args.text("key");
        if (!key) return;
        auto v = r.store->get(*key);
        // The second element tells a stored null from a missing key: [null, true] against [null,
        // false].
        resolve(call, Json::array({v ? *v : Json(nullptr), v.has_value()}));
    });
    p.commands["set"] = on_store([](PluginCall& call, ArgReader& args, StoreResource& r) {
        auto key = args.text("key");
        if (!key) return;
        auto value = args.value("value");
        if (!value) return;
        // The answer confirms the change in memory; the file follows after the autosave delay or
        // an explicit save.
        r.store->set(*key, std::move(*value));
        resolve(call, nullptr);
    });
    p.commands["has"] = on_store([](PluginCall& call, ArgReader& args, StoreResource& r) {
        auto key = args.text("key");
        if (!key) return;
        resolve(call, r.store->get(*key).has_value());
    });
    p.commands["delete"] = on_store([](PluginCall& call, ArgReader& args, StoreResource& r) {
        auto key = args.text("key");
        if (!key) return;
        resolve(call, r.store->erase(*key));
    });
    p.commands["clear"] = on_store([](PluginCall& call, ArgReader&, StoreResource& r) {
        r.store->clear();
        resolve(call, nullptr);
    });
    // Removes the keys that have no default as well. The clear and each set push the save's due
    // time back, so together they normally cost one write.
    p.commands["reset"] = on_store([](PluginCall& call, ArgReader&, StoreResource& r) {
        r.store->clear();
        for (auto it = r.defaults.begin(); it != r.defaults.end(); ++it) r.store->set(it.key(), it.value());
        resolve(call, nullptr);
    });
    p.commands["keys"] =
        on_store([](PluginCall& call, ArgReader&, StoreResource& r) { resolve(call, Json(r.store->keys())); });
    p.commands["values"] = on_store([](PluginCall& call, ArgReader&, StoreResource& r) {
        // The copy needs a name because items() only refers to it; it also lets the loop run
        // without the store's lock.
        const Json all = r.store->entries();
        Json out = Json::array();
        for (const auto& [k, v] : all.items()) out.push_back(v);
        resolve(call, std::move(out));
    });
    p.commands["entries"] = on_store([](PluginCall& call, ArgReader&, StoreResource& r) {
        const Json all = r.store->entries();
        Json out = Json::array();
        // Pairs in the store's own order: {"a": 1, "b": 2} becomes [["a", 1], ["b", 2]].
        for (const auto& [k, v] : all.items()) out.push_back(Json::array({k, v}));
        resolve(call, std::move(out));
    });
    p.commands["length"] =
        on_store([](PluginCall& call, ArgReader&, StoreResource& r) { resolve(call, r.store->keys().size()); });
    // Defaults are not filled in again, so keys missing from the file are missing afterwards.
    p.commands["reload"] =
        on_store([](PluginCall& call, ArgReader&, StoreResource& r) { settle(call, r.store->reload()); });
    // Unlike the automatic save, a failed write is reported to the page here.
    p.commands["save"] =
        on_store([](PluginCall& call, ArgReader&, StoreResource& r) { settle(call, r.store->save()); });
    return p;
}

} // namespace veldana::shell::plugins::store

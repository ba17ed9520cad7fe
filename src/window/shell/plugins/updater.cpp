/*
 * Lets the page find, fetch and install a newer release through four commands. Set-up stores the
 * settings and one HTTP client; "check" then reads the manifest and, for a newer version,
 * registers an UpdateResource and returns its id. The other commands take that id: a download
 * leaves a verified package path in the resource, and an install consumes it. The resource's mutex
 * is held for the whole of a download or install, so the steps on one update never overlap.
 */
#include "shell/plugins/updater.hpp"

#include "http/client.hpp"
#include "logging/log.hpp"
#include "rt/mutex.hpp"
#include "shell/channel.hpp"
#include "shell/plugins/minisign.hpp"
#include "shell/plugins/plugin_support.hpp"
#include "shell/plugins/update_install.hpp"
#include "shell/plugins/update_manifest.hpp"
#include "shell/resources.hpp"

#include <fstream>
#include <random>

namespace veldana::shell::plugins::updater {

namespace {

constexpr std::string_view kTarget = "veldana_lib::shell::plugins::updater";
using namespace std::chrono_literals;
// A package of 100 MiB thus sends about 400 progress messages at most.
constexpr std::size_t kProgressStep = 256 * 1024;

// Built once at set-up and read by the commands. The manifest and the package go through the same
// client, so its limits and certificate settings hold for both.
struct Settings {
    UpdaterConfig config;
    http::Client client;
};

// An update that a check found, held by the page as its resource id. A
// download leaves the verified package beside the program's folder.
class UpdateResource final : public Resource {
public:
    explicit UpdateResource(update_manifest::Release r) : release(std::move(r)) {}
    ~UpdateResource() override { drop_package(); }
    // Closing and destruction may both happen; the second finds no package and does nothing.
    void close() override { drop_package(); }

    // Constant after construction, so it can be read without the mutex.
    const update_manifest::Release release;
    rt::Mutex mutex; // one download or install at a time
    std::optional<std::filesystem::path> package VELDANA_GUARDED_BY(mutex);

private:
    void drop_package() {
        // Takes the mutex itself, so closing waits for a running download or install and its
        // package is not removed underneath it.
        rt::MutexLock lock(mutex);
        if (package) {
            std::error_code ec;
            std::filesystem::remove(*package, ec);
            package.reset();
        }
    }
};

// An error without its own text falls back to its display form.
std::string message_of(const AppError& e) { return e.text().empty() ? e.display() : e.text(); }

void reject(PluginCall& call, const AppError& e) { call.invocation.responder.reject(message_of(e)); }

Result<update_manifest::Release> fetch_manifest(const Settings& s, const rt::CancellationToken& token) {
    if (s.config.endpoints.empty()) return AppError::config("no update endpoint is configured");
    // The latest failure. The list is not empty and each pass either returns or sets this, so it
    // holds a value after the loop.
    std::optional<AppError> last;
    for (const auto& url : s.config.endpoints) {
        if (!url.starts_with("https://")) {
            last = AppError::config("the update endpoint is not https: " + url);
            continue;
        }
        auto r = s.client.send(http::Request::get(url).header("Accept", "application/json"), token);
        if (!r) {
            last = r.error();
            continue;
        }
        if (!r->is_success()) {
            last = AppError::unavailable("the update server answered " + std::to_string(r->status));
            continue;
        }
        auto json = r->json();
        if (!json) {
            last = json.error();
            continue;
        }
        // The first endpoint to answer with readable JSON settles the check. If parse refuses that
        // manifest, its error is returned and later endpoints are not tried.
        return update_manifest::parse(*json);
    }
    return *last;
}

std::string random_suffix() {
    std::random_device rd;
    return std::to_string(rd()) + std::to_string(rd());
}

// Fetches the package beside the program's folder, reporting progress on the
// channel, and keeps it only when its signature holds.
Status download(const Settings& s, UpdateResource& update, Channel* channel, const rt::CancellationToken& token)
    VELDANA_REQUIRES(update.mutex) {
    // The key, the signature's form and the versions are checked before any file is made or
    // request sent, so a release that fails here costs no download.
    auto key = minisign::parse_public_key(s.config.pubkey);
    if (!key) return key.error();
    auto sig = minisign::parse_signature(update.release.signature);
    if (!sig) return sig.error();
    // The test from "check" is repeated, so this step does not depend on it. An equal version is
    // refused too, as is "3.4.0-rc.1" when "3.4.0" is running.
    if (auto order = update_manifest::compare_versions(update.release.version, s.config.current_version);
        !order || *order <= 0)
        return AppError::validation("version " + update.release.version + " is not newer than " +
                                    s.config.current_version);
    // The manifest's version is unsigned: an older package, rightly signed, must
    // not come in under a newer number. The comment counts once verify_file
    // has proved it the signer's.
    if (auto named = update_manifest::signed_for_version(sig->trusted_comment, update.release.version); !named) {
        log::warn(kTarget, "update package refused",
                  {{"version", update.release.version}, {"error", message_of(named.error())}});
        return named;
    }

    std::error_code ec;
    const auto dir = std::filesystem::weakly_canonical(s.config.install_dir, ec);
    // Beside the program's folder, not in it, because an install replaces that folder whole.
    // "/opt/app" gives "/opt/.app.download-" and random digits, so two downloads do not share a
    // file.
    const auto file = dir.parent_path() / ("." + dir.filename().string() + ".download-" + random_suffix());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return AppError::io(LowerError{"could not write the update package " + file.string(), "UpdateWrite"});
    // For the failures after the file is opened; each caller closes the stream first.
    auto discard = [&file] {
        std::error_code ignored;
        std::filesystem::remove(file, ignored);
    };

    // Progress goes out in steps, not per network read: a large package would
    // otherwise send the page a hundred thousand messages.
    std::size_t unreported = 0;
    // Sends nothing when no bytes are waiting, so the last call cannot produce an empty step. The
    // count is cleared even without a channel.
    auto report = [&] {
        if (channel && unreported > 0)
            channel->send(Json{{"event", "Progress"}, {"data", {{"chunkLength", unreported}}}});
        unreported = 0;
    };
    bool started = false;
    // Sends "Started" once, however often it is called: with the first chunk, or after the
    // transfer if no chunk came.
    auto start = [&](const http::Response* head) {
        if (started) return;
        started = true;
        Json data = Json::object();
        if (head)
            if (auto len = head->header("Content-Length")) {
                // stoull throws on text that is no number or is too large; the download goes on
                // without a total.
                try {
                    data["contentLength"] = std::stoull(std::string(*len));
                } catch (...) {
                    // An unreadable length is reported as absent.
                }
            }
        if (channel) channel->send(Json{{"event", "Started"}, {"data", data}});
    };
    auto request =
        http::Request::get(update.release.url).into([&](const http::Response& head, std::string_view chunk) -> Status {
            // Refused before the write, so the body of an error answer never lands in the package
            // file.
            if (!head.is_success())
                return AppError::unavailable("the update server answered " + std::to_string(head.status));
            start(&head);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (!out)
                return AppError::io(LowerError{"could not write the update package " + file.string(), "UpdateWrite"});
            // Counted after the write succeeded, so progress covers just the bytes the stream
            // accepted.
            unreported += chunk.size();
            if (unreported >= kProgressStep) report();
            return ok_status();
        });
    auto r = s.client.send(request, token);
    // Closing flushes the last buffered bytes, which the verification must find on disk. A failed
    // flush marks the stream and is caught by the test of `out` below.
    out.close();
    if (!r) {
        discard();
        return r.error();
    }
    // Covers an error answer that brought no chunk for the callback to refuse.
    if (!r->is_success()) {
        discard();
        return AppError::unavailable("the update server answered " + std::to_string(r->status));
    }
    // Both calls finish the event sequence. With 600 KiB in chunks of 64 KiB, two steps of 256 KiB
    // have gone out and the remaining 88 KiB are reported here.
    start(&*r);
    report();
    if (!out) {
        discard();
        return AppError::io(LowerError{"could not write the update package " + file.string(), "UpdateWrite"});
    }
    // The package path is set after this point and nowhere else, so a stored path means the
    // signature held. A refused file is deleted.
    if (auto st = minisign::verify_file(*key, *sig, file); !st) {
        discard();
        log::warn(kTarget, "update package refused",
                  {{"version", update.release.version}, {"error", message_of(st.error())}});
        return st;
    }
    // Tells the page that the package is verified, not merely received.
    if (channel) channel->send(Json{{"event", "Finished"}});
    // A repeated download has a new file name, so the earlier package is removed here or it would
    // be left behind.
    if (update.package) std::filesystem::remove(*update.package, ec);
    update.package = file;
    log::info(kTarget, "update package downloaded and verified", {{"version", update.release.version}});
    return ok_status();
}

Status install(const Settings& s, UpdateResource& update) VELDANA_REQUIRES(update.mutex) {
    if (!update.package) return AppError::validation("the update has not been downloaded");
    auto st = update_install::install_package({s.config.install_dir, s.config.executable}, *update.package);
    std::error_code ec;
    // The package is used up whether or not the install succeeded: another try needs a new
    // download.
    std::filesystem::remove(*update.package, ec);
    update.package.reset();
    return st;
}

// Wraps a command on a found update: the call's settings and its resource.
PluginCommand on_update(std::function<void(PluginCall&, ArgReader&, const Settings&, UpdateResource&)> fn) {
    // The settings and the resource are looked up at call time, so a command may be registered
    // before set-up has run. A missing one rejects the call and `fn` is not entered.
    return [fn = std::move(fn)](PluginCall call) {
        ArgReader args(call);
        auto rid = args.u32("rid");
        if (!rid) return;
        auto settings = call.app.state<Settings>();
        auto update = call.app.resources().get<UpdateResource>(*rid);
        if (!settings) {
            call.invocation.responder.reject("the updater plugin is not set up");
            return;
        }
        if (!update) {
            call.invocation.responder.reject("resource id " + std::to_string(*rid) + " is invalid");
            return;
        }
        fn(call, args, *settings, *update);
    };
}

std::optional<Channel> channel_of(PluginCall& call, ArgReader& args) {
    const Json* v = args.raw("onEvent");
    // The channel is optional: without "onEvent" the download runs and reports no progress.
    if (!v) return std::nullopt;
    return Channel::from_arg(call.app.event_hub(), call.invocation.caller, *v);
}

void settle(PluginCall& call, const Status& st) {
    // Success carries no value, so the page receives null.
    if (st)
        call.invocation.responder.resolve(nullptr);
    else
        reject(call, st.error());
}

} // namespace

Result<UpdaterConfig> config_from_context(const AppContext& context) {
    UpdaterConfig c;
    // Missing settings or ones of another type leave the fields empty and set-up still succeeds.
    // With no endpoints, the error comes at the first "check".
    if (auto it = context.plugins.find("updater"); it != context.plugins.end() && it->second.is_object()) {
        if (auto e = it->second.find("endpoints"); e != it->second.end() && e->is_array())
            for (const auto& u : *e)
                if (u.is_string()) c.endpoints.push_back(u.get<std::string>());
        if (auto k = it->second.find("pubkey"); k != it->second.end() && k->is_string())
            c.pubkey = k->get<std::string>();
    }
    c.current_version = context.version;
    std::error_code ec;
    // The kernel's link names the real file even when the program was started through a symbolic
    // link. It follows the file when its folder is renamed, so updater_plugin reads it at set-up,
    // before an install can move the running version away.
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return AppError::io(LowerError{"the program's own path cannot be read: " + ec.message(), "ProcSelfExe"});
    c.install_dir = exe.parent_path();
    c.executable = exe.filename().string();
    return c;
}

Plugin updater_plugin(std::optional<UpdaterConfig> config) {
    Plugin p;
    p.name = "updater";
    p.setup = [config = std::move(config)](const AppHandle& app) -> Status {
        // A given config replaces the context's settings entirely; the two are not merged.
        auto c = config ? Result<UpdaterConfig>(*config) : config_from_context(app.context());
        if (!c) return c.error();
        http::ClientOptions options;
        options.https_only = true;
        options.ca_file = c->ca_file;
        options.connect_timeout = 30s;
        options.stall_timeout = 60s;
        options.user_agent = "veldana-updater/" + c->current_version;
        // The commands find the settings by this type, and until this line has run they reject
        // their calls.
        app.manage<Settings>(std::make_shared<Settings>(Settings{*c, http::Client(options)}));
        return ok_status();
    };
    p.commands["check"] = [](PluginCall call) {
        auto settings = call.app.state<Settings>();
        if (!settings) {
            call.invocation.responder.reject("the updater plugin is not set up");
            return;
        }
        auto release = fetch_manifest(*settings, call.token);
        if (!release) {
            log::warn(kTarget, "update check failed", {{"error", message_of(release.error())}});
            reject(call, release.error());
            return;
        }
        auto order = update_manifest::compare_versions(release->version, settings->config.current_version);
        // Null tells the page there is nothing to install. The same answer is given when the
        // running version is not a valid version and no order exists.
        if (!order || *order <= 0) {
            call.invocation.responder.resolve(nullptr);
            return;
        }
        Json meta = Json::object();
        meta["currentVersion"] = settings->config.current_version;
        meta["version"] = release->version;
        // The manifest reader returns an empty text for a missing date or notes; the page gets
        // null for it.
        meta["date"] = release->pub_date.empty() ? Json(nullptr) : Json(release->pub_date);
        meta["body"] = release->notes.empty() ? Json(nullptr) : Json(release->notes);
        meta["rawJson"] = release->raw;
        // Comes last among the fields because it moves the release away; the lines above must have
        // copied from it first.
        meta["rid"] = call.app.resources().add(std::make_shared<UpdateResource>(std::move(*release)));
        call.invocation.responder.resolve(std::move(meta));
    };
    p.commands["download"] = on_update([](PluginCall& call, ArgReader& args, const Settings& s, UpdateResource& u) {
        auto channel = channel_of(call, args);
        // A second call for the same update waits here until the first has finished.
        rt::MutexLock lock(u.mutex);
        auto st = download(s, u, channel ? &*channel : nullptr, call.token);
        // The page has every message before the call settles.
        if (channel) channel->end();
        settle(call, st);
    });
    p.commands["install"] = on_update([](PluginCall& call, ArgReader&, const Settings& s, UpdateResource& u) {
        // The lock was free since the download, so the update may have been closed meanwhile;
        // install then reports that nothing is downloaded.
        rt::MutexLock lock(u.mutex);
        settle(call, install(s, u));
    });
    p.commands["download_and_install"] =
        on_update([](PluginCall& call, ArgReader& args, const Settings& s, UpdateResource& u) {
            auto channel = channel_of(call, args);
            // One lock spans both steps, so no other call can replace or remove the package
            // between its verification and its install.
            rt::MutexLock lock(u.mutex);
            auto st = download(s, u, channel ? &*channel : nullptr, call.token);
            // Runs after a successful download; otherwise the download's error is what the page
            // receives.
            if (st) st = install(s, u);
            if (channel) channel->end();
            settle(call, st);
        });
    return p;
}

} // namespace veldana::shell::plugins::updater

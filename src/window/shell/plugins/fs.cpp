/*
 * Offers the page's file commands, which share one course: the path is read and checked by
 * scoped_path, the disk is touched, and the responder is settled with a value or an error text.
 * The helpers settle the call themselves before they return none, so a handler must then return
 * without replying. Reading by lines spans several calls: the first opens a LineReader and replies
 * with its resource id, and each later call finds the reader by that id and takes one line.
 */
#include "shell/plugins/fs.hpp"

#include "rt/mutex.hpp"
#include "shell/access.hpp"
#include "shell/plugins/plugin_support.hpp"
#include "shell/resources.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace veldana::shell::plugins::fs {

namespace {

namespace stdfs = std::filesystem;

// A text file read line by line through "read_text_file_lines_next".
class LineReader final : public Resource {
public:
    // Members are initialised in the order of their declaration, so `opened` has to stay below
    // `in` to see the result of opening. Being const, it can be read without the mutex.
    explicit LineReader(const stdfs::path& p) : in(p, std::ios::binary), opened(bool(in)) {}
    rt::Mutex mutex;
    std::ifstream in VELDANA_GUARDED_BY(mutex);
    const bool opened;
};

// The scoped path argument, or none when the call was settled.
std::optional<stdfs::path> scoped_path(PluginCall& call, ArgReader& args) {
    auto path = args.text("path");
    if (!path) return std::nullopt;
    // Normalising works on the text alone, so "/a/b/../c" becomes "/a/c" before the scope is
    // asked. Callers must use the returned path, not the raw argument, so that the path matched is
    // the path used.
    const auto normal = stdfs::path(*path).lexically_normal();
    if (!normal.is_absolute() ||
        !scope_allows(call.app.context().access, "fs", call.grants, "path", normal.string(), false)) {
        call.invocation.responder.reject("forbidden path: " + *path);
        return std::nullopt;
    }
    return normal;
}

void fail(PluginCall& call, const std::string& what, const std::error_code& ec) {
    call.invocation.responder.reject(what + ": " + ec.message());
}

// Binary mode keeps the bytes as they are on disk. The whole file is held in memory, and an empty
// file gives an empty string, which is distinct from none.
std::optional<std::string> read_all(PluginCall& call, const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        fail(call, "failed to open file " + p.string(), std::error_code(errno, std::generic_category()));
        return std::nullopt;
    }
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

Plugin fs_plugin() {
    Plugin p;
    p.name = "fs";
    p.commands["exists"] = [](PluginCall call) {
        ArgReader args(call);
        auto path = scoped_path(call, args);
        if (!path) return;
        std::error_code ec;
        // With an error code passed, a failed lookup does not throw but replies false.
        call.invocation.responder.resolve(stdfs::exists(*path, ec));
    };
    p.commands["mkdir"] = [](PluginCall call) {
        ArgReader args(call);
        auto path = scoped_path(call, args);
        if (!path) return;
        const Json* opts = args.raw("options");
        const bool recursive = opts && opts->is_object() && opts->value("recursive", false);
        std::error_code ec;
        // The recursive form also creates missing parents; the plain one makes only the last
        // folder and fails when its parent is absent. A directory that already exists is no error
        // in either.
        if (recursive) {
            stdfs::create_directories(*path, ec);
        } else {
            stdfs::create_directory(*path, ec);
        }
        if (ec) return fail(call, "failed to create directory " + path->string(), ec);
        call.invocation.responder.resolve(nullptr);
    };
    p.commands["read_dir"] = [](PluginCall call) {
        ArgReader args(call);
        auto path = scoped_path(call, args);
        if (!path) return;
        std::error_code ec;
        Json out = Json::array();
        // A folder that cannot be opened sets `ec` at once and skips the loop. The increment sets
        // `ec` anew after each entry, so a failed type check on one entry does not end the
        // listing, while a failed step does.
        for (stdfs::directory_iterator it(*path, ec), end; !ec && it != end; it.increment(ec)) {
            Json e = Json::object();
            e["name"] = it->path().filename().string();
            // This check and the next follow symbolic links, the third does not: a link to a
            // folder has both isDirectory and isSymlink true.
            e["isDirectory"] = it->is_directory(ec);
            e["isFile"] = it->is_regular_file(ec);
            e["isSymlink"] = it->is_symlink(ec);
            out.push_back(std::move(e));
        }
        if (ec) return fail(call, "failed to read directory " + path->string(), ec);
        call.invocation.responder.resolve(std::move(out));
    };
    p.commands["read_file"] = [](PluginCall call) {
        ArgReader args(call);
        auto path = scoped_path(call, args);
        if (!path) return;
        auto data = read_all(call, *path);
        if (!data) return;
        Json bytes = Json::array();
        // The unsigned type matters: byte 0xFF goes out as 255, where a signed char would give -1.
        for (unsigned char c : *data) bytes.push_back(c);
        call.invocation.responder.resolve(std::move(bytes));
    };
    p.commands["read_text_file"] = [](PluginCall call) {
        ArgReader args(call);
        auto path = scoped_path(call, args);
        if (!path) return;
        auto data = read_all(call, *path);
        if (!data) return;
        // Invalid UTF-8 becomes U+FFFD rather than failing the reply.
        call.invocation.responder.resolve(
            Json::parse(Json(*data).dump(-1, ' ', false, Json::error_handler_t::replace)));
    };
    p.commands["read_text_file_lines"] = [](PluginCall call) {
        ArgReader args(call);
        auto path = scoped_path(call, args);
        if (!path) return;
        auto reader = std::make_shared<LineReader>(*path);
        if (!reader->opened) {
            return fail(call, "failed to open file " + path->string(), std::error_code(errno, std::generic_category()));
        }
        // The reply is the id that the page passes back as "rid". The path is checked against the
        // scope here, once for the whole reading.
        call.invocation.responder.resolve(call.app.resources().add(reader));
    };
    p.commands["read_text_file_lines_next"] = [](PluginCall call) {
        ArgReader args(call);
        auto rid = args.u32("rid");
        if (!rid) return;
        auto reader = call.app.resources().get<LineReader>(*rid);
        if (!reader) {
            call.invocation.responder.reject("resource id " + std::to_string(*rid) + " is invalid");
            return;
        }
        // Held across the read, so calls at the same time on one id each get a different line.
        rt::MutexLock lock(reader->mutex);
        // getline drops the newline but keeps a carriage return, and still delivers a last line
        // that has no newline. The text "a\nb" gives ["a", false], ["b", false], then [null,
        // true].
        std::string line;
        // [line, done]: null and true once the file is read.
        if (std::getline(reader->in, line)) {
            call.invocation.responder.resolve(Json::array({line, false}));
        } else {
            call.invocation.responder.resolve(Json::array({nullptr, true}));
        }
    };
    return p;
}

} // namespace veldana::shell::plugins::fs

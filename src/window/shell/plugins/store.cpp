/*
 * Keeps JSON key-value files in memory and writes them back in the background. Changes go into the
 * in-memory object under mu_ and set a due time; a thread owned by each store waits for that time
 * and then writes the whole file, while save writes at once. The collection turns names into paths
 * below its base folder and gives callers of the same path the same store.
 */
#include "shell/plugins/store.hpp"

#include "platform/files.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <system_error>

namespace veldana::shell::plugins::store {

namespace {

AppError io_error(const std::string& what, const std::error_code& ec) {
    std::string text = what + ": " + ec.message();
    return AppError::io(
        LowerError{text, "Os { code: " + std::to_string(ec.value()) + ", message: " + debug_quote(text) + " }"});
}

} // namespace

Result<std::shared_ptr<Store>> Store::load(std::filesystem::path path, std::chrono::milliseconds autosave) {
    Json data = Json::object();
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream buf;
        buf << in.rdbuf();
        const std::string text = buf.str();
        if (!text.empty()) {
            // With exceptions off, bad syntax yields a discarded value, so broken JSON and valid
            // JSON such as [1] end in the same error.
            data = Json::parse(text, nullptr, false);
            if (data.is_discarded() || !data.is_object()) {
                return AppError::serialization(LowerError{"store file is not a JSON object: " + path.string(),
                                                          "Syntax(" + debug_quote(path.string()) + ")"});
            }
        }
    } else {
        std::error_code ec;
        // The open failed though the file is there: starting empty would let the next save replace
        // its contents.
        if (std::filesystem::exists(path, ec))
            return io_error("cannot read " + path.string(), std::error_code(errno, std::generic_category()));
    }
    return std::shared_ptr<Store>(new Store(std::move(path), std::move(data), autosave));
}

Store::Store(std::filesystem::path path, Json data, std::chrono::milliseconds autosave)
    : path_(std::move(path)), autosave_(autosave), data_(std::move(data)) {
    // Started in the body, once the mutex, condition and data that the loop uses are constructed.
    autosaver_ = std::jthread([this](std::stop_token stop) { autosave_loop(stop); });
}

Store::~Store() {
    autosaver_.request_stop();
    cv_.notify_all();
    if (autosaver_.joinable()) autosaver_.join();
    // A stopped loop leaves save_due_ set, so a change still waiting for its delay is written
    // here, after the join.
    rt::MutexLock lock(mu_);
    if (save_due_) (void)write_locked();
}

void Store::autosave_loop(std::stop_token stop) {
    rt::MutexLock lock(mu_);
    while (!stop.stop_requested()) {
        if (!save_due_) {
            cv_.wait(lock, stop, [&]() VELDANA_REQUIRES(mu_) { return save_due_.has_value(); });
            continue;
        }
        // Each change moves the due time, so a burst ends in one write. With a 100 ms delay, a set
        // at 0 is due at 100; another at 60 moves that to 160, the wait ends early and starts
        // again, and the file is written at 160.
        const auto due = *save_due_;
        if (cv_.wait_until(lock, stop, due, [&]() VELDANA_REQUIRES(mu_) { return !save_due_ || *save_due_ != due; }))
            continue;
        if (stop.stop_requested()) break;
        if (save_due_ && *save_due_ == due) {
            save_due_.reset();
            (void)write_locked();
        }
    }
}

// Returns a copy, usable without the lock. A key stored as null gives a JSON null, a missing one
// gives nullopt.
std::optional<Json> Store::get(std::string_view key) const {
    rt::MutexLock lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void Store::set(std::string_view key, Json value) {
    rt::MutexLock lock(mu_);
    data_[std::string(key)] = std::move(value);
    schedule_save_locked();
}

bool Store::erase(std::string_view key) {
    rt::MutexLock lock(mu_);
    const bool had = data_.erase(std::string(key)) > 0;
    if (had) schedule_save_locked();
    return had;
}

void Store::clear() {
    rt::MutexLock lock(mu_);
    data_ = Json::object();
    schedule_save_locked();
}

std::vector<std::string> Store::keys() const {
    rt::MutexLock lock(mu_);
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
}

Json Store::entries() const {
    rt::MutexLock lock(mu_);
    return data_;
}

void Store::schedule_save_locked() {
    save_due_ = std::chrono::steady_clock::now() + autosave_;
    cv_.notify_all();
}

Status Store::save() {
    rt::MutexLock lock(mu_);
    // Cleared first, so the autosaver does not write the same data again.
    save_due_.reset();
    return write_locked();
}

void Store::set_before_rename(std::function<void(const std::filesystem::path&)> hook) {
    rt::MutexLock lock(mu_);
    before_rename_ = std::move(hook);
}

Status Store::reload() {
    // Reads through a short-lived second store, without holding mu_. When that fails, the current
    // data and any pending save stay as they were.
    VELDANA_TRY_ASSIGN(auto fresh, Store::load(path_, autosave_));
    Json data = fresh->entries();
    rt::MutexLock lock(mu_);
    data_ = std::move(data);
    save_due_.reset();
    return {};
}

Status Store::write_locked() {
    std::error_code ec;
    if (path_.has_parent_path()) {
        std::filesystem::create_directories(path_.parent_path(), ec);
        if (ec) return io_error("cannot create " + path_.parent_path().string(), ec);
    }
    // mu_ is held through the write, so other calls on this store's data wait for the disk.
    return platform::files::replace_file(path_, data_.dump(2), 0600, before_rename_);
}

std::optional<std::filesystem::path> StoreCollection::resolve(std::string_view name) const {
    std::filesystem::path rel(name);
    if (name.empty() || rel.is_absolute() || rel.has_root_name()) return std::nullopt;
    // Compared part by part: "a/../b" is refused although it stays inside, while "a..b" passes.
    for (const auto& part : rel) {
        if (part == "..") return std::nullopt;
    }
    return (base_dir_ / rel).lexically_normal();
}

Result<std::shared_ptr<Store>> StoreCollection::open(std::string_view name) {
    auto path = resolve(name);
    if (!path) return AppError::validation("store path outside the application data folder: " + std::string(name));
    // Held across the load, so two callers cannot each create a store for one file and overwrite
    // each other's changes. A failed load adds no entry, and the next open tries again.
    rt::MutexLock lock(mu_);
    if (auto it = open_.find(*path); it != open_.end()) return it->second;
    VELDANA_TRY_ASSIGN(auto store, Store::load(*path));
    open_.emplace(*path, store);
    return store;
}

Result<std::shared_ptr<auth::SessionFile>> StoreCollection::open_session_file(std::string_view name) {
    VELDANA_TRY_ASSIGN(auto store, open(name));
    return std::shared_ptr<auth::SessionFile>(std::move(store));
}

} // namespace veldana::shell::plugins::store

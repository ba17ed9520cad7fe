#pragma once

#include "auth/persisted_session.hpp"
#include "error/result.hpp"
#include "rt/mutex.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

// The key-value store plugin: JSON object files in the shell's application data
// folder, one open store per file, saved through a temporary file and a rename
// so a crash never leaves a half-written store behind.
namespace veldana::shell::plugins::store {

using Json = nlohmann::ordered_json;

// A store is also the file that keeps the remembered login session.
class Store final : public auth::SessionFile {
public:
    // A missing file is an empty store; a file that is not a JSON object is an error.
    static Result<std::shared_ptr<Store>> load(std::filesystem::path path,
                                               std::chrono::milliseconds autosave = std::chrono::milliseconds(100));
    ~Store() override;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    std::optional<Json> get(std::string_view key) const override;
    void set(std::string_view key, Json value) override;
    // Whether the key was there.
    bool erase(std::string_view key) override;
    void clear();
    std::vector<std::string> keys() const;
    Json entries() const;

    // Writes the whole store now, cancelling a pending automatic save; creates
    // the folder when it is missing.
    Status save() override;
    // Reads the file again, dropping unsaved changes; a missing file empties the store.
    Status reload();

    const std::filesystem::path& path() const { return path_; }

    // Test switch: runs inside every save once the temporary file is written
    // and synced and before it replaces the store, so a test can stop a
    // writer in exactly that window.
    void set_before_rename(std::function<void(const std::filesystem::path& temporary)> hook);

private:
    Store(std::filesystem::path path, Json data, std::chrono::milliseconds autosave);
    void schedule_save_locked() VELDANA_REQUIRES(mu_);
    Status write_locked() VELDANA_REQUIRES(mu_);
    void autosave_loop(std::stop_token stop);

    std::filesystem::path path_;
    std::chrono::milliseconds autosave_;
    mutable rt::Mutex mu_;
    std::condition_variable_any cv_;
    Json data_ VELDANA_GUARDED_BY(mu_);
    std::optional<std::chrono::steady_clock::time_point> save_due_ VELDANA_GUARDED_BY(mu_);
    std::function<void(const std::filesystem::path&)> before_rename_ VELDANA_GUARDED_BY(mu_);
    std::jthread autosaver_;
};

// The plugin's open stores by file, so every caller shares one store per name.
class StoreCollection final : public auth::SessionFiles {
public:
    explicit StoreCollection(std::filesystem::path base_dir) : base_dir_(std::move(base_dir)) {}

    // A relative name lives in the base folder. Names that would leave it
    // (absolute paths, "..") are refused.
    Result<std::shared_ptr<Store>> open(std::string_view name);
    Result<std::shared_ptr<auth::SessionFile>> open_session_file(std::string_view name) override;
    std::optional<std::filesystem::path> resolve(std::string_view name) const;

    const std::filesystem::path& base_dir() const { return base_dir_; }

private:
    std::filesystem::path base_dir_;
    rt::Mutex mu_;
    std::map<std::filesystem::path, std::shared_ptr<Store>> open_ VELDANA_GUARDED_BY(mu_);
};

} // namespace veldana::shell::plugins::store

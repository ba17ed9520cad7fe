#pragma once

// The real program on the browser bridge with an embedded store on disk and
// the S3 peer, and the page's commands called as the page calls them.
#include "peers/s3_peer.hpp"
#include "support/build_paths.hpp"
#include "support/desktop_fixture.hpp"
#include "support/image_fixtures.hpp"
#include "support/sha256.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>

namespace veldana::background {

inline constexpr const char* kUser = "crash";
inline constexpr const char* kPassword = "crash-test-password";

class App {
public:
    using Json = nlohmann::json;

    // `sidecar`: the URL of a sidecar that outlives the program's kills; none:
    // the program supervises its own, which refuses every face job. `extra`:
    // further settings (test switches).
    App(const std::filesystem::path& dir, const peers::S3Peer& peer, int run, const std::string& sidecar = {},
        const std::map<std::string, std::string>& extra = {}) {
        namespace fs = std::filesystem;
        using namespace std::chrono_literals;
        std::map<std::string, std::string> env{
            {"PATH", "/usr/bin:/bin"},
            {"HOME", (dir / "home").string()},
            {"XDG_DATA_HOME", (dir / "xdg-data").string()},
            {"XDG_CACHE_HOME", (dir / "xdg-cache").string()},
            {"XDG_CONFIG_HOME", (dir / "xdg-config").string()},
            {"MONGODB_URI", "embedded:" + (dir / "db").string()},
            {"MONGODB_DB_NAME", "crash"},
            {"VELDANA_UI", "browser"},
            {"VELDANA_BRIDGE_PORT", "0"},
            {"R2_ENDPOINT", peer.endpoint()},
            {"R2_ACCESS_KEY_ID", peer.options().access_key},
            {"R2_SECRET_ACCESS_KEY", peer.options().secret_key},
            {"R2_BUCKET_NAME", peer.options().bucket},
            {"DEFAULT_USER_USERNAME", kUser},
            {"DEFAULT_USER_DISPLAY_NAME", "Crash"},
            {"DEFAULT_USER_PASSWORD", kPassword},
        };
        if (sidecar.empty()) {
            // The face jobs the uploads queue are refused at once: no face work here.
            env["VELDANA_SIDECAR_FAULT_STATUS"] = "503";
            env["VELDANA_SIDECAR_FAULT_PATHS"] = "/api/process-image";
        } else {
            env["PYTHON_SERVER_URL"] = sidecar;
        }
        for (const auto& [k, v] : extra) env[k] = v;
        for (const char* d : {"home", "xdg-data", "xdg-cache", "xdg-config"}) fs::create_directories(dir / d);
        process_ =
            std::make_unique<testing::Process>(veldana::test::binary_dir() / "veldana", std::vector<std::string>{}, env,
                                               dir, "veldana-" + std::to_string(run));
        if (!process_->wait_for_output("Veldana UI: http://127.0.0.1:", 60s))
            throw std::runtime_error("no bridge: " + process_->err().substr(0, 4000));
        std::smatch m;
        const std::string out = process_->out();
        if (!std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)/#token=([0-9A-Za-z_-]+))")))
            throw std::runtime_error("no bridge URL in: " + out);
        port_ = std::stoi(m[1]);
        token_ = m[2];
    }

    Json call(const std::string& cmd, const Json& args = Json::object()) const {
        httplib::Client c("127.0.0.1", port_);
        c.set_read_timeout(30, 0);
        auto res = c.Post("/ipc/" + cmd, {{"Authorization", "Bearer " + token_}}, args.dump(), "application/json");
        if (!res) throw std::runtime_error(cmd + ": no answer");
        if (res->status != 200) throw std::runtime_error(cmd + ": " + std::to_string(res->status) + " " + res->body);
        return res->body.empty() ? Json() : Json::parse(res->body);
    }

    void kill() {
        process_->signal(SIGKILL);
        EXPECT_EQ(process_->wait(std::chrono::seconds(20)), 128 + SIGKILL);
    }
    int stop() {
        process_->signal(SIGTERM);
        return process_->wait(std::chrono::seconds(30)).value_or(-1);
    }
    std::string err() const { return process_->err(); }

private:
    std::unique_ptr<testing::Process> process_;
    int port_ = 0;
    std::string token_;
};

// The S3 peer's options with its data under `dir`, where the checks read it.
inline peers::S3PeerOptions peer_in(const std::filesystem::path& dir) {
    peers::S3PeerOptions po;
    po.dir = (dir / "s3").string();
    std::filesystem::create_directories(po.dir);
    return po;
}

// Objects the peer holds below a prefix of the bucket.
inline std::size_t objects_under(const std::filesystem::path& bucket_dir, const std::string& part) {
    namespace fs = std::filesystem;
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(bucket_dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string p = it->path().string();
        if (p.ends_with("._S3rver_object") && p.find(part) != std::string::npos) ++n;
    }
    return n;
}

// A shoot of `files` distinct JPEGs: 4 days × 5 sets × 50 files, so every name
// appears in several folders and every content once. The contents' hashes.
inline std::set<std::string> write_shoot(const std::filesystem::path& root, int files) {
    namespace fs = std::filesystem;
    std::set<std::string> hashes;
    for (int i = 0; i < files; ++i) {
        const int day = i / 250, set = (i / 50) % 5, n = i % 50;
        auto img = fixtures::rgb_image(48, 32, [i](std::uint32_t x, std::uint32_t y) {
            return fixtures::Rgb{static_cast<std::uint8_t>(x * 5 + i), static_cast<std::uint8_t>(y * 7 + i / 256),
                                 static_cast<std::uint8_t>((x ^ y) + i * 3)};
        });
        const auto bytes = fixtures::jpeg(img);
        hashes.insert(test::sha256_hex(bytes));
        const fs::path p = root / ("day" + std::to_string(day)) / ("set" + std::to_string(set)) /
                           ("IMG_" + std::to_string(n) + ".jpg");
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    return hashes;
}

// How often `text` stands in the program's log files under `dir` (every run's).
inline std::size_t logged(const std::filesystem::path& dir, const std::string& text) {
    namespace fs = std::filesystem;
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(dir / "home" / ".Veldana" / "logs" / "app", ec), end; !ec && it != end;
         it.increment(ec)) {
        if (it->path().filename().string().rfind("main.log", 0) != 0) continue;
        std::ifstream in(it->path());
        std::stringstream buf;
        buf << in.rdbuf();
        const std::string all = buf.str();
        for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    }
    return n;
}

} // namespace veldana::background

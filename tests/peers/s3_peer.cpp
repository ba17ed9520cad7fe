#include "peers/s3_peer.hpp"

#include "http/client.hpp"
#include "support/build_paths.hpp"
#include "support/ports.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace peers {

namespace {

std::string peer_script(bool discard) {
    return (veldana::test::source_dir() / (discard ? "tests/peers/null_s3.js" : "tests/peers/s3_peer.js")).string();
}

std::string fresh_dir() {
    static int counter = 0;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("veldana-s3peer-" + std::to_string(::getpid()) + "-" + std::to_string(++counter));
    std::filesystem::create_directories(dir);
    return dir.string();
}

} // namespace

S3Peer::S3Peer(S3PeerOptions options) : options_(std::move(options)) {
    const std::string modules = (veldana::test::source_dir() / "tests/peers/node_modules/s3rver").string();
    if (!options_.discard && !std::filesystem::exists(modules)) {
        throw std::runtime_error("the S3 test peer is not installed (" + modules + "); run scripts/setup");
    }
    if (options_.dir.empty() && !options_.discard) {
        options_.dir = fresh_dir();
        own_dir_ = true;
    }
    // The null endpoint's workers share one listener and are never restarted.
    if (!options_.discard) {
        placeholder_ = veldana::test::reserve_loopback_port(options_.port);
        if (placeholder_ < 0) {
            const int e = errno;
            stop(own_dir_);
            throw std::runtime_error("the S3 test peer's port " + std::to_string(options_.port) +
                                     " cannot be reserved: " + std::strerror(e));
        }
    }
    int out[2];
    if (::pipe(out) != 0) {
        stop(own_dir_);
        throw std::runtime_error("pipe failed");
    }

    std::vector<std::string> args = {"node",         peer_script(options_.discard),
                                     "--port",       std::to_string(options_.port),
                                     "--bucket",     options_.bucket,
                                     "--access-key", options_.access_key,
                                     "--secret-key", options_.secret_key};
    if (options_.discard) {
        if (options_.workers > 0) args.insert(args.end(), {"--workers", std::to_string(options_.workers)});
    } else {
        args.insert(args.end(), {"--dir", options_.dir});
        if (options_.public_read) args.emplace_back("--public-read");
    }
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "NODE_OPTIONS=", 13) != 0 && std::strncmp(*e, "S3PEER_", 7) != 0) env.emplace_back(*e);
    }
    // Without the legacy provider s3rver's truncated listings fail with a 500.
    env.emplace_back("NODE_OPTIONS=--openssl-legacy-provider");
    for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) {
        ::close(out[0]);
        ::close(out[1]);
        stop(own_dir_);
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::close(out[0]);
        ::close(out[1]);
        ::execvpe("node", argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0) break;
        line.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    try {
        port_ = nlohmann::json::parse(line.substr(0, line.find('\n'))).at("port").get<std::uint16_t>();
    } catch (const std::exception&) {
        stop(own_dir_);
        throw std::runtime_error("the S3 test peer did not start (got \"" + line + "\")");
    }
}

S3Peer::~S3Peer() { stop(own_dir_); }

bool S3Peer::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void S3Peer::kill() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void S3Peer::stop(bool remove_dir) {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        for (int i = 0; i < 50; ++i) {
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        kill();
    }
    if (placeholder_ >= 0) {
        ::close(placeholder_);
        placeholder_ = -1;
    }
    if (remove_dir && !options_.dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(options_.dir, ec);
    }
}

std::vector<std::string> S3Peer::open_uploads() const {
    veldana::http::Client client;
    auto r = client.get(endpoint() + "/__peer/uploads");
    if (!r || r->status != 200) throw std::runtime_error("peer upload listing failed");
    return nlohmann::json::parse(r->body).get<std::vector<std::string>>();
}

std::uint64_t S3Peer::open_upload_bytes() const {
    auto r = veldana::http::Client().get(endpoint() + "/__peer/upload_bytes");
    if (!r || r->status != 200) throw std::runtime_error("peer upload bytes failed");
    return nlohmann::json::parse(r->body).at("bytes").get<std::uint64_t>();
}

void S3Peer::hold(const std::string& prefix, int after) const {
    auto r = veldana::http::Client().send(
        veldana::http::Request::post(endpoint() + "/__peer/hold?prefix=" + prefix + "&after=" + std::to_string(after)));
    if (!r || r->status != 204) throw std::runtime_error("peer hold failed");
}

void S3Peer::hold_parts(const std::string& prefix, int after) const {
    auto r = veldana::http::Client().send(veldana::http::Request::post(
        endpoint() + "/__peer/hold?parts&prefix=" + prefix + "&after=" + std::to_string(after)));
    if (!r || r->status != 204) throw std::runtime_error("peer hold failed");
}

std::uint64_t S3Peer::held() const {
    auto r = veldana::http::Client().get(endpoint() + "/__peer/held");
    if (!r || r->status != 200) throw std::runtime_error("peer held count failed");
    return nlohmann::json::parse(r->body).at("held").get<std::uint64_t>();
}

void S3Peer::release() const {
    auto r = veldana::http::Client().send(veldana::http::Request::post(endpoint() + "/__peer/release"));
    if (!r || r->status != 204) throw std::runtime_error("peer release failed");
}

} // namespace peers

namespace peers {

namespace {

std::map<std::string, std::uint64_t> counters(const std::string& url) {
    veldana::http::Client client;
    auto r = client.get(url);
    if (!r || r->status != 200) throw std::runtime_error("peer counters failed: " + url);
    return nlohmann::json::parse(r->body).get<std::map<std::string, std::uint64_t>>();
}

} // namespace

std::map<std::string, std::uint64_t> S3Peer::request_forms() const { return counters(endpoint() + "/__peer/requests"); }

std::map<std::string, std::uint64_t> S3Peer::null_stats() const { return counters(endpoint() + "/__null/stats"); }

} // namespace peers

#pragma once

#include <httplib.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace veldana::test {

// A stand-in for the provider's analytics API on 127.0.0.1: records each
// request and answers with what the test set. In hold mode it answers only
// after `release()`, so that a client's time-out is what ends the call.
class AnalyticsPeer {
public:
    struct Seen {
        std::string method;
        std::string path;
        std::string authorization;
        std::string content_type;
        std::string body;
    };

    AnalyticsPeer() {
        server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("analytics peer could not bind");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() is a no-op until the accept loop runs, so a test that sends
        // nothing would leave the destructor joining a server that never stops.
        while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~AnalyticsPeer() {
        release();
        server_.stop();
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void respond(int status, std::string body) {
        std::lock_guard lock(mu_);
        status_ = status;
        body_ = std::move(body);
    }
    void hold() {
        std::lock_guard lock(mu_);
        held_ = std::make_shared<std::promise<void>>();
        held_future_ = held_->get_future().share();
    }
    void release() {
        std::shared_ptr<std::promise<void>> h;
        {
            std::lock_guard lock(mu_);
            h = std::move(held_);
        }
        if (h) h->set_value();
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mu_);
        return seen_;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        std::shared_future<void> wait;
        int status = 0;
        std::string body;
        {
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.path, req.get_header_value("Authorization"),
                             req.get_header_value("Content-Type"), req.body});
            if (held_) wait = held_future_;
            status = status_;
            body = body_;
        }
        if (wait.valid()) wait.wait();
        res.status = status;
        res.set_content(body, "application/json");
    }

    mutable std::mutex mu_;
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    int status_ = 200;
    std::string body_ = "{}";
    std::shared_ptr<std::promise<void>> held_;
    std::shared_future<void> held_future_;
    std::vector<Seen> seen_;
};

} // namespace veldana::test

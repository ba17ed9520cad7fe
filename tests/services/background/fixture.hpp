/*
 * Gives the background tests a manager that runs on an in-memory database and keeps its snapshot
 * in a scratch folder, with helpers that read its progress records. SetUp makes the folder and the
 * database but starts no manager, so a test can choose its options and dependencies before it
 * calls start. TearDown stops the manager before it removes the folder the snapshot is written to.
 */
#pragma once

#include "background/manager.hpp"
#include "db/connection.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace veldana::test {

// Reads progress records until one matches or the time runs out.
inline std::optional<background::ProgressEvent>
wait_event(background::ProgressReceiver& rx, const std::function<bool(const background::ProgressEvent&)>& match,
           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    using Kind = rt::BroadcastRecv<background::ProgressEvent>::Kind;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        auto got = rx.try_recv();
        if (!got) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        // A record that does not match is consumed, so a later call on the same receiver cannot
        // find it. A result that is neither Value nor Closed is passed over.
        if (got->kind == Kind::Value && match(*got->value)) return got->value;
        if (got->kind == Kind::Closed) return std::nullopt;
    }
    return std::nullopt;
}

template <typename T>
bool is(const background::ProgressEvent& e) {
    return std::holds_alternative<T>(e);
}

// A manager over an in-memory embedded store, with its snapshot in a scratch folder.
class ManagerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = test_scratch_dir("veldana-bg");
        auto conn = db::DatabaseConnection::connect("embedded::memory:", "bg_test", dir_);
        ASSERT_TRUE(conn.ok()) << conn.error().debug();
        db_ = conn->database();
    }
    void TearDown() override {
        // m_ is null when the test started no manager or already reset its own.
        if (m_) m_->stop();
        m_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    background::ManagerOptions options() const {
        background::ManagerOptions o;
        o.snapshot_path = dir_ / "queues" / "queue.json";
        o.attempt_threads = 8;
        o.paused_requeue = std::chrono::milliseconds(20);
        o.stuck_requeue = std::chrono::milliseconds(20);
        // An hour outlasts a test, so these three periods do not run out while one is going on.
        o.stats_period = std::chrono::hours(1);
        o.stuck_scan = std::chrono::hours(1);
        o.snapshot_period = std::chrono::hours(1);
        return o;
    }
    void start(background::ManagerDeps deps = {}, std::optional<background::ManagerOptions> opts = {}) {
        // A database already in deps wins over the fixture's own.
        if (!deps.db) deps.db = db_;
        m_ = background::BackgroundManager::start(std::move(deps), opts ? *opts : options());
    }

    std::filesystem::path dir_;
    std::optional<db::Database> db_;
    std::shared_ptr<background::BackgroundManager> m_;
};

} // namespace veldana::test

/*
 * Gives each test its own auth service on an embedded database, with helpers to insert accounts
 * and read the login delays. SetUp connects first and then builds the service, whose delay
 * callback appends to delays_ under the mutex. delays() copies the vector out under that same
 * mutex.
 */
#pragma once

#include "auth/password.hpp"
#include "auth/service.hpp"
#include "db/connection.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

namespace veldana::test {

// An embedded in-memory database with accounts hashed by real bcrypt.
class AuthFixture : public ::testing::Test {
protected:
    void SetUp() override {
        auto conn = db::DatabaseConnection::connect("embedded::memory:", "auth_test", scratch());
        // A failed connection returns from SetUp here, and gtest then skips the test body.
        ASSERT_TRUE(conn.ok()) << conn.error().debug();
        db_ = conn->database();
        // Login delays are recorded, not slept.
        auth_ = std::make_unique<auth::AuthService>(*db_, [this](std::chrono::milliseconds d) {
            std::lock_guard lock(delays_mutex_);
            delays_.push_back(d);
        });
    }

    static std::filesystem::path scratch() { return test_scratch_dir("veldana-auth"); }

    // Inserts an account document; fields left null are not written.
    bson::ObjectId add_user(const std::string& username, const std::string& password, bson::Document extra = {}) {
        auto hashed = auth::password::hash(password);
        bson::Document doc{{"username", username}, {"password_hash", hashed.value()}};
        for (const auto& e : extra) doc.set(e.key, e.value);
        auto r = db_->collection("users").insert_one(std::move(doc));
        EXPECT_TRUE(r.ok());
        return r->inserted_id.as_object_id();
    }

    std::vector<std::chrono::milliseconds> delays() {
        std::lock_guard lock(delays_mutex_);
        return delays_;
    }

    // The mutex and the vector stand before auth_ because members are destroyed in reverse order:
    // the service, whose callback captures this, goes first.
    std::mutex delays_mutex_;
    std::vector<std::chrono::milliseconds> delays_;
    std::optional<db::Database> db_;
    std::unique_ptr<auth::AuthService> auth_;
};

} // namespace veldana::test

#pragma once

#include "auth/password.hpp"
#include "auth/service.hpp"
#include "commands/dispatch.hpp"
#include "db/connection.hpp"
#include "support/log_capture.hpp"
#include "support/scratch.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

namespace veldana::test {

// The lines of the program's own targets written while a test runs.
inline log_capture::Capture& log_lines() { return log_capture::capture("veldana_lib=debug"); }

// An embedded in-memory database, the session service and accounts with a
// cheap bcrypt cost; commands are reached through a real shell application.
class StudioFixture : public ::testing::Test {
protected:
    void SetUp() override {
        log_lines().clear();
        auto dir = test_scratch_dir("veldana-billing");
        scratch_ = dir;
        auto conn = db::DatabaseConnection::connect("embedded::memory:", "billing_test", dir);
        ASSERT_TRUE(conn.ok()) << conn.error().debug();
        connection_ = std::make_shared<db::DatabaseConnection>(*conn);
        auth_ = std::make_shared<auth::AuthService>(db());
    }

    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
    }

    const db::Database& db() const { return connection_->database(); }

    bson::ObjectId add_user(const std::string& name, bool admin) {
        auto hashed = auth::password::hash("pw", 4);
        auto r = db().collection("users").insert_one(
            bson::Document{{"username", name}, {"password_hash", hashed.value()}, {"is_admin", admin}});
        EXPECT_TRUE(r.ok());
        return r->inserted_id.as_object_id();
    }

    auth::SessionUser login(const std::string& name) {
        auto user = auth_->login(name, "pw");
        EXPECT_TRUE(user.ok()) << user.error().display();
        return *user;
    }

    // A shell application with these commands registered and the fixture's states managed.
    template <typename Register>
    std::unique_ptr<shell::App> app_with(Register register_commands) {
        auto registry = std::make_shared<commands::Registry>();
        auto st = register_commands(*registry);
        EXPECT_TRUE(st.ok());
        auto app = shell::testing::make_app(registry);
        app->handle().manage<db::DatabaseConnection>(connection_);
        app->handle().manage<auth::AuthService>(auth_);
        return app;
    }

    std::filesystem::path scratch_;
    std::shared_ptr<db::DatabaseConnection> connection_;
    std::shared_ptr<auth::AuthService> auth_;
};

} // namespace veldana::test

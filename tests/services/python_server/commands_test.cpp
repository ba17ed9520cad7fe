// The sidecar control commands through the dispatcher, over a supervisor that
// finds no sidecar (each launch fails at once, so no process is needed).
#include "commands/python_server.hpp"
#include "python_server/server.hpp"
#include "support/ports.hpp"
#include "support/scratch.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace veldana;
using shell::Json;
using shell::testing::call;

struct Fixture {
    fs::path dir;
    std::uint16_t port = test::free_port();
    std::shared_ptr<python_server::PythonServer> server;
    std::unique_ptr<shell::App> app;

    explicit Fixture(std::chrono::milliseconds backoff, std::uint32_t max_failures) {
        dir = test::scratch_path("veldana-ps-cmd-");
        python_server::supervisor::SupervisorContext c;
        c.launch.resource_dir = dir / "none";
        c.ports = {port, port};
        c.timings.backoff_start = backoff;
        c.timings.backoff_cap = backoff;
        c.timings.max_failures = max_failures;
        server = std::make_shared<python_server::PythonServer>(c, std::nullopt);
        auto registry = std::make_shared<commands::Registry>();
        EXPECT_TRUE(commands::register_python_server(*registry));
        app = shell::testing::make_app(registry);
        app->handle().manage(server);
    }
    std::string reply(const char* command) {
        auto r = call(*app, command, "{}");
        EXPECT_TRUE(r.ok) << command << ": " << r.value.dump();
        return r.value.dump();
    }
    ~Fixture() { server->shutdown(std::chrono::seconds(5)); }
};

TEST(PythonServerCommands, StatusReadsBeforeDuringAndAfterAFailedSupervision) {
    // The first back-off outlasts the test: the record stays as the first failure wrote it.
    Fixture f(std::chrono::hours(1), 0);
    EXPECT_EQ(f.reply("get_python_server_status"),
              R"({"port":null,"pid":null,"state":"","last_error":null,"next_try_at":null})");
    EXPECT_EQ(f.reply("check_python_server"), "false");
    EXPECT_EQ(f.reply("get_python_port"), "null");
    EXPECT_EQ(f.reply("stop_python_server"), "null");
    EXPECT_EQ(f.reply("stop_python_server"), "null");

    // Before the start: the supervisor may fail and plan its next try before the reply is back.
    const auto asked = std::chrono::system_clock::now();
    EXPECT_EQ(f.reply("start_python_server"), "true");
    auto info =
        f.server->watch().wait_until([](const auto& i) { return i.state == "crashed"; }, {}, std::chrono::seconds(10));
    ASSERT_EQ(info.state, "crashed");
    EXPECT_EQ(f.reply("check_python_server"), "false");
    // The port of the failed launch is kept; the supervisor goes on, and says when it tries next.
    EXPECT_EQ(f.reply("get_python_port"), std::to_string(f.port));
    EXPECT_TRUE(f.server->supervisor_running());
    const auto status = Json::parse(f.reply("get_python_server_status"));
    EXPECT_EQ(status["port"], f.port);
    EXPECT_EQ(status["last_error"],
              "1 consecutive spawn failures: " + std::string(python_server::sidecar::kResolveError));
    const auto hour_ms = [](auto t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>((t + std::chrono::hours(1)).time_since_epoch())
            .count();
    };
    ASSERT_TRUE(status["next_try_at"].is_number_integer()) << status.dump();
    EXPECT_GE(status["next_try_at"].get<std::int64_t>(), hour_ms(asked));
    EXPECT_LE(status["next_try_at"].get<std::int64_t>(), hour_ms(std::chrono::system_clock::now()));

    // A restart stops the supervisor and starts a new one after its pause.
    const auto before = f.server->current_cell();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(f.reply("restart_python_server"), "true");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
    EXPECT_NE(f.server->current_cell(), before);
}

TEST(PythonServerCommands, StartWhileASupervisorRunsLeavesItsCell) {
    Fixture f(std::chrono::seconds(30), 1000);
    EXPECT_EQ(f.reply("start_python_server"), "true");
    const auto cell = f.server->current_cell();
    EXPECT_EQ(f.reply("start_python_server"), "true");
    EXPECT_EQ(f.server->current_cell(), cell);
    EXPECT_EQ(f.reply("stop_python_server"), "null");
    EXPECT_FALSE(f.server->supervisor_running());
}

} // namespace

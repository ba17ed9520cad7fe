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
    Fixture f(std::chrono::milliseconds(1), 0);
    EXPECT_EQ(f.reply("get_python_server_status"), R"({"port":null,"pid":null,"state":"","last_error":null})");
    EXPECT_EQ(f.reply("check_python_server"), "false");
    EXPECT_EQ(f.reply("get_python_port"), "null");
    EXPECT_EQ(f.reply("stop_python_server"), "null");
    EXPECT_EQ(f.reply("stop_python_server"), "null");

    EXPECT_EQ(f.reply("start_python_server"), "true");
    auto info = f.server->watch().wait_until([](const auto& i) { return i.state == "failed_permanent"; }, {},
                                             std::chrono::seconds(10));
    ASSERT_EQ(info.state, "failed_permanent");
    EXPECT_EQ(f.reply("check_python_server"), "false");
    // The port of the failed launch is kept.
    EXPECT_EQ(f.reply("get_python_port"), std::to_string(f.port));
    EXPECT_EQ(f.reply("get_python_server_status"),
              "{\"port\":" + std::to_string(f.port) +
                  R"(,"pid":null,"state":"failed_permanent","last_error":"1 consecutive spawn failures"})");

    // A restart with no supervisor running starts one after its pause.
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

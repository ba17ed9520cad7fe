// The single-instance socket: where it lives, who may reach it, and what a
// crashed instance leaves behind.
#include "shell/plugins/single_instance.hpp"
#include "support/scratch.hpp"
#include "support/stranger.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veldana {
namespace {

namespace si = shell::plugins::single_instance;
namespace fs = std::filesystem;

// Short, with the scratch folder, so that the socket path fits in an address.
constexpr const char* kIdentifier = "t.si";

// Sets variables for one test and puts the old values back.
class EnvScope {
public:
    void set(const char* name, const std::string& value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvScope() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                ::setenv(it->first, it->second->c_str(), 1);
            else
                ::unsetenv(it->first);
        }
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
}

TEST(SingleInstance, TheSocketIsAFileInAPrivateRuntimeFolder) {
    test::ScratchDir root("si");
    EnvScope env;
    const fs::path runtime = root.dir / "run";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    env.set("XDG_RUNTIME_DIR", runtime.string());
    env.set("TMPDIR", (root.dir / "tmp").string());
    fs::create_directories(root.dir / "tmp");

    const fs::path data = root.dir / "data";
    auto path = si::socket_path(kIdentifier, data);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->parent_path(), runtime / kIdentifier);
    EXPECT_EQ(mode_of(path->parent_path()) & 0777, 0700u);
    EXPECT_NE(si::socket_path(kIdentifier, root.dir / "other"), path) << "one socket per data folder";

    auto first = si::check_instance(kIdentifier, data);
    ASSERT_TRUE(first.claim);
    EXPECT_FALSE(first.handed_over);
    EXPECT_TRUE(S_ISSOCK(mode_of(*path)));

    // A crashed instance leaves its socket file; the next start claims it anew.
    first.claim.reset();
    ASSERT_TRUE(fs::exists(*path));
    auto again = si::check_instance(kIdentifier, data);
    ASSERT_TRUE(again.claim);
    EXPECT_FALSE(again.handed_over);
    again.claim.reset();

    // A runtime folder others may enter is not used: the data folder's own is,
    // and the data folder is made private with it.
    fs::permissions(runtime, fs::perms::all);
    auto fallback = si::runtime_folder(kIdentifier, data);
    ASSERT_TRUE(fallback);
    EXPECT_EQ(*fallback, data / "run");
    EXPECT_EQ(mode_of(*fallback) & 0777, 0700u);
    EXPECT_EQ(mode_of(data) & 0777, 0700u);
    // Nor is a fallback folder that is open to others: the instance runs
    // without a socket, but still holds the data folder.
    fs::permissions(*fallback, fs::perms::all);
    EXPECT_FALSE(si::runtime_folder(kIdentifier, data));
    auto unfound = si::check_instance(kIdentifier, data);
    ASSERT_TRUE(unfound.claim);
    EXPECT_EQ(unfound.claim->release(), -1);
    EXPECT_TRUE(si::check_instance(kIdentifier, data).another_running);
}

// Without a session runtime folder, a name in the temporary folder that another
// user made first does not switch single instance off.
TEST(SingleInstance, ATemporaryFolderNameTakenFirstChangesNothing) {
    test::ScratchDir root("si");
    EnvScope env;
    env.set("XDG_RUNTIME_DIR", "");
    env.set("TMPDIR", (root.dir / "tmp").string());
    const fs::path taken = root.dir / "tmp" / (std::string(kIdentifier) + "-" + std::to_string(::getuid()));
    fs::create_directories(taken);
    if (const auto stranger = test::stranger()) {
        ASSERT_EQ(::chown(taken.c_str(), stranger->uid, stranger->gid), 0);
    } else {
        fs::permissions(taken, fs::perms::all);
    }
    const fs::path data = root.dir / "data";
    auto first = si::check_instance(kIdentifier, data);
    ASSERT_TRUE(first.claim);
    const int listening = first.claim->release();
    EXPECT_GE(listening, 0) << "no socket";
    ::close(listening);
    EXPECT_TRUE(fs::is_empty(taken));
}

// Two starts on one data folder that do not meet at one socket (another
// runtime folder, a socket file removed): the later one learns that the data
// folder is in use and does not run; once the first is gone, it may.
TEST(SingleInstance, TwoInstancesNeverShareADataFolder) {
    test::ScratchDir root("si");
    EnvScope env;
    for (const char* run : {"run1", "run2"}) {
        fs::create_directories(root.dir / run);
        fs::permissions(root.dir / run, fs::perms::owner_all);
    }
    const fs::path data = root.dir / "data";
    env.set("XDG_RUNTIME_DIR", (root.dir / "run1").string());
    auto first = si::check_instance(kIdentifier, data);
    ASSERT_TRUE(first.claim);

    struct Row {
        const char* what;
        std::function<void()> change;
    };
    const Row rows[] = {
        {"another runtime folder", [&] { env.set("XDG_RUNTIME_DIR", (root.dir / "run2").string()); }},
        {"the socket file removed",
         [&] {
             env.set("XDG_RUNTIME_DIR", (root.dir / "run1").string());
             fs::remove(*si::socket_path(kIdentifier, data));
         }},
        {"no runtime folder at all", [&] { env.set("XDG_RUNTIME_DIR", "relative"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        row.change();
        auto later = si::check_instance(kIdentifier, data);
        EXPECT_FALSE(later.handed_over);
        EXPECT_TRUE(later.another_running);
        EXPECT_FALSE(later.claim);
    }
    first.claim.reset();
    auto after = si::check_instance(kIdentifier, data);
    EXPECT_FALSE(after.another_running);
    EXPECT_TRUE(after.claim);
}

TEST(SingleInstance, ALaterStartHandsItsArgumentsToTheListener) {
    test::ScratchDir root("si");
    EnvScope env;
    env.set("XDG_RUNTIME_DIR", (root.dir / "run").string());
    fs::create_directories(root.dir / "run");
    fs::permissions(root.dir / "run", fs::perms::owner_all);
    const fs::path data = root.dir / "data";

    auto first = si::check_instance(kIdentifier, data);
    ASSERT_TRUE(first.claim);
    const int listening = first.claim->release();
    // The first instance's side: take one message and acknowledge it.
    std::string received;
    std::thread listener([&] {
        const int c = ::accept(listening, nullptr, nullptr);
        ASSERT_GE(c, 0);
        char buf[65536];
        ssize_t n;
        while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) {
            received.append(buf, static_cast<std::size_t>(n));
            if (received.find('\n') != std::string::npos) break;
        }
        ASSERT_EQ(::send(c, "ok\n", 3, MSG_NOSIGNAL), 3);
        ::close(c);
    });
    auto second = si::check_instance(kIdentifier, data);
    listener.join();
    ::close(listening);
    EXPECT_TRUE(second.handed_over);
    EXPECT_FALSE(second.claim);
    auto msg = nlohmann::json::parse(received.substr(0, received.find('\n')));
    EXPECT_EQ(msg["args"], nlohmann::json(si::own_arguments()));
    EXPECT_EQ(msg["cwd"], fs::current_path().string());
}

} // namespace
} // namespace veldana

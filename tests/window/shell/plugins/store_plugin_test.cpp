#include "shell/plugins/store.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace veldana {
namespace {

using shell::plugins::store::Store;
using shell::plugins::store::StoreCollection;

using test::read_file;

// A folder path of its own, not yet made: the collection makes it.
std::filesystem::path fresh_dir(const char* name) {
    return test::scratch_path(std::string("veldana-store-") + name + "-");
}

TEST(StorePlugin, CrashBetweenWriteAndRenameKeepsTheLastSavedStore) {
    auto dir = fresh_dir("crash");
    {
        StoreCollection stores(dir);
        auto s = stores.open("auth.json");
        ASSERT_TRUE(s.ok());
        (*s)->set("user_id", "abc");
        ASSERT_TRUE((*s)->save().ok());
    }
    // A process that died after writing half of its temporary file.
    std::ofstream(dir / "auth.json.tmp.99999") << "{\"user_id\": \"zz";
    StoreCollection stores(dir);
    auto s = stores.open("auth.json");
    ASSERT_TRUE(s.ok()) << s.error().debug();
    EXPECT_EQ((*s)->get("user_id"), "abc");
    (*s)->set("user_id", "def");
    ASSERT_TRUE((*s)->save().ok());
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "auth.json"))["user_id"], "def");
}

TEST(StorePlugin, AutosavesShortlyAfterTheLastChange) {
    auto dir = fresh_dir("auto");
    constexpr auto kDelay = std::chrono::milliseconds(50);
    auto s = Store::load(dir / "prefs.json", kDelay);
    ASSERT_TRUE(s.ok());
    const auto changed = std::filesystem::file_time_type::clock::now();
    (*s)->set("theme", "dark");
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(dir / "prefs.json"); }));
    // The file's own time says when it was written, however late a loaded machine looks: never before the
    // delay (less the file system's coarser clock).
    EXPECT_GE(std::filesystem::last_write_time(dir / "prefs.json") - changed, kDelay - std::chrono::milliseconds(10));
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "prefs.json"))["theme"], "dark");
}

TEST(StorePlugin, OneStorePerNameAndNoEscapeFromTheFolder) {
    auto dir = fresh_dir("names");
    StoreCollection stores(dir);
    EXPECT_EQ(stores.open("a.json")->get(), stores.open("./a.json")->get());
    for (const char* bad : {"../x.json", "/etc/passwd", "a/../../x.json", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(stores.open(bad).ok());
    }
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "broken.json") << "[1,2]";
    EXPECT_FALSE(stores.open("broken.json").ok());
}

} // namespace
} // namespace veldana

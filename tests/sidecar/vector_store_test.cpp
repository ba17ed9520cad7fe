// The sidecar's vector store in process: what it answers when its journal
// cannot take a change.
#include "vector_store.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veldana::test {
namespace {

using sidecar::VectorStore;

// Run in a child: the file-size limit it sets holds for the whole process.
int deletions_with_a_full_journal(const std::filesystem::path& dir) {
    auto fail = [](const char* what) {
        std::fprintf(stderr, "%s\n", what);
        return 1;
    };
    auto store = VectorStore::open(dir, 4);
    if (!store) return fail("open failed");
    auto& s = **store;
    if (!s.put_photo("studio", "event", "photo", {{1, 0, 0, 0}})) return fail("put failed");
    // From here no file of this process may grow: every journal append fails.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit none{0, RLIM_INFINITY};
    if (::setrlimit(RLIMIT_FSIZE, &none) != 0) return fail("setrlimit failed");
    if (s.delete_event("event")) return fail("delete_event answered success");
    if (s.delete_photos({"photo"})) return fail("delete_photos answered success");
    if (s.clear_all()) return fail("clear_all answered success");
    if (s.stats().points != 1) return fail("a vector was removed without its journal record");
    return 0;
}

TEST(VectorStoreJournal, AChangeTheJournalCannotTakeFailsAndRemovesNothing) {
    const auto dir = test_scratch_dir("veldana-vector-store");
    EXPECT_EXIT(::_exit(deletions_with_a_full_journal(dir)), ::testing::ExitedWithCode(0), "");
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// A request that was analysing a photo when the photo, its event or every
// vector was removed stores nothing after: its caller has given the photo up.
// A request that starts after the removal, and other photos, store as usual.
TEST(VectorStoreTickets, ARemovalMadeWhileARequestRunsWinsOverItsVectors) {
    const auto dir = test_scratch_dir("veldana-vector-tickets");
    auto opened = VectorStore::open(dir, 4);
    ASSERT_TRUE(opened) << opened.error().text();
    VectorStore& s = **opened;
    const std::vector<std::vector<float>> face{{1, 0, 0, 0}};
    const struct {
        const char* removal;
        std::function<void()> remove;
    } cases[] = {
        {"the photo", [&] { ASSERT_TRUE(s.delete_photos({"p1"})); }},
        {"its event", [&] { ASSERT_TRUE(s.delete_event("e1")); }},
        {"every vector", [&] { ASSERT_TRUE(s.clear_all()); }},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(s.clear_all());
        const VectorStore::Ticket before = s.ticket();
        c.remove();
        const VectorStore::Ticket after = s.ticket();
        ASSERT_TRUE(s.put_photo("s", "e1", "p1", face, &before)) << c.removal;
        EXPECT_EQ(s.stats().points, 0u) << c.removal << ": stored by a request older than the removal";
        ASSERT_TRUE(s.put_photo("s", "e2", "p2", face, &before)) << c.removal;
        const std::uint64_t other = c.removal == std::string("every vector") ? 0u : 1u;
        EXPECT_EQ(s.stats().points, other) << c.removal << ": another photo";
        ASSERT_TRUE(s.put_photo("s", "e1", "p1", face, &after)) << c.removal;
        EXPECT_EQ(s.stats().points, other + 1) << c.removal << ": a request newer than the removal";
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace
} // namespace veldana::test

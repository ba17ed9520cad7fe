#include "text/shared_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace veldana::text {
namespace {

TEST(SharedText, CopiesShareOneBufferAndCompareByCharacters) {
    const std::string long_text = "/shoot/day-2/IMG_0042.jpg, longer than a short string";
    SharedText a(long_text);
    SharedText b = a;
    EXPECT_EQ(a.c_str(), b.c_str());
    EXPECT_EQ(a.use_count(), 2u);
    SharedText c(long_text);
    EXPECT_NE(a.c_str(), c.c_str());
    EXPECT_EQ(a, c);
    EXPECT_EQ(a, long_text);
    EXPECT_EQ(std::string(a), long_text);
    EXPECT_EQ(a.size(), long_text.size());
    EXPECT_EQ(a.c_str()[a.size()], '\0');
    EXPECT_LT(SharedText("a"), SharedText("b"));
    EXPECT_EQ("upload::" + SharedText("e") + "::x", "upload::e::x");
    SharedText moved = std::move(b);
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(moved, long_text);
    EXPECT_EQ(a.use_count(), 2u);
    // The empty text needs no buffer and reads as "".
    const SharedText empty(std::string_view{});
    EXPECT_TRUE(empty.empty());
    EXPECT_STREQ(empty.c_str(), "");
    EXPECT_EQ(empty, SharedText());
}

TEST(TextPool, EqualTextsBecomeOneAndUnusedOnesGo) {
    TextPool pool;
    const SharedText first = pool.intern(SharedText("0123456789abcdef01234567"));
    const SharedText again = pool.intern(SharedText("0123456789abcdef01234567"));
    EXPECT_EQ(first.c_str(), again.c_str());
    EXPECT_EQ(pool.intern(SharedText()), "");
    // Many texts nobody keeps: the pool drops them as it grows, and keeps what is in use.
    for (int i = 0; i < 10'000; ++i) (void)pool.intern(SharedText("batch-" + std::to_string(i)));
    EXPECT_EQ(first.use_count(), 3u) << "the two records and the pool";
    std::vector<SharedText> kept;
    for (int i = 0; i < 10'000; ++i) kept.push_back(pool.intern(SharedText("batch-" + std::to_string(i))));
    EXPECT_LE(kept.front().use_count(), 2u);
    EXPECT_EQ(pool.intern(SharedText("batch-0")).c_str(), kept.front().c_str());
}

} // namespace
} // namespace veldana::text

#include "platform/private_files.hpp"

#include "support/scratch.hpp"
#include "support/stranger.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace private_files = veldana::platform::private_files;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) { return unsigned(fs::symlink_status(p).permissions()) & 07777; }

} // namespace

// Whatever an older install or the umask left: folders 0700, files keep only
// their owner's bits; a link is not followed out of the tree, and another
// user's entry is left as it is.
TEST(PrivateFiles, TheTreeBecomesTheUsersAlone) {
    veldana::test::ScratchDir scratch("veldana-private");
    const fs::path root = scratch.dir / "data";
    const fs::path outside = scratch.dir / "outside.txt";
    std::ofstream(outside) << "x";
    fs::permissions(outside, fs::perms(0644));
    struct Row {
        const char* path;
        bool folder;
        unsigned before, after;
    };
    const Row rows[] = {
        {"db", true, 0755, 0700},
        {"db/store.sqlite3", false, 0644, 0600},
        {"db/store.sqlite3-wal", false, 0666, 0600},
        {"face-data/vectors", true, 0777, 0700},
        {"face-data/vectors/journal-1.bin", false, 0644, 0600},
        {"tools/run.sh", false, 0755, 0700},
        {"logs/app/main.log.2026-01-01", false, 0640, 0600},
    };
    for (const auto& row : rows) {
        const fs::path p = root / row.path;
        if (row.folder) {
            fs::create_directories(p);
        } else {
            fs::create_directories(p.parent_path());
            std::ofstream(p) << "x";
        }
    }
    for (const auto& row : rows) fs::permissions(root / row.path, fs::perms(row.before));
    fs::create_symlink(outside, root / "link");
    fs::permissions(root, fs::perms(0755));
    const auto stranger = veldana::test::stranger();
    if (stranger) {
        std::ofstream(root / "theirs") << "x";
        fs::permissions(root / "theirs", fs::perms(0644));
        ASSERT_EQ(::chown((root / "theirs").c_str(), stranger->uid, stranger->gid), 0);
    }

    private_files::make_tree_private(root);
    EXPECT_EQ(mode_of(root), 0700u);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        EXPECT_EQ(mode_of(root / row.path), row.after);
        if (stranger && !row.folder) {
            EXPECT_FALSE(veldana::test::stranger_can_open(*stranger, root / row.path, O_RDONLY));
        }
    }
    EXPECT_EQ(mode_of(outside), 0644u);
    if (stranger) {
        EXPECT_EQ(mode_of(root / "theirs"), 0644u);
    }

    // A folder made for the data is private from the start, whatever the umask.
    const mode_t umask_before = ::umask(0);
    const auto made = private_files::create_private_folder(scratch.dir / "fresh" / "data");
    ::umask(umask_before);
    ASSERT_TRUE(made);
    EXPECT_EQ(mode_of(scratch.dir / "fresh" / "data"), 0700u);
}

// A data folder someone else made first (anyone may, in the temporary folder)
// is refused with a sentence, not tightened and used, also by root; a link to
// one is judged by the folder it reaches.
TEST(PrivateFiles, AFolderOfAnotherUserIsRefused) {
    const auto stranger = veldana::test::stranger();
    if (!stranger) GTEST_SKIP() << "no second local user can be made here";
    veldana::test::ScratchDir scratch("veldana-private-theirs");
    const fs::path theirs = scratch.dir / "Veldana";
    fs::create_directories(theirs);
    fs::permissions(theirs, fs::perms(0777));
    ASSERT_EQ(::chown(theirs.c_str(), stranger->uid, stranger->gid), 0);
    fs::create_symlink(theirs, scratch.dir / "link");
    for (const fs::path& path : {theirs, scratch.dir / "link"}) {
        SCOPED_TRACE(path.string());
        const auto made = private_files::create_private_folder(path);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind(), "config");
        EXPECT_EQ(made.error().text(), private_files::foreign_folder_sentence(path, stranger->uid));
        EXPECT_EQ(mode_of(theirs), 0777u);
        EXPECT_EQ(fs::status(theirs).type(), fs::file_type::directory);
    }
    EXPECT_TRUE(private_files::create_private_folder(scratch.dir / "mine"));
}

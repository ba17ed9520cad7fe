/*
 * Checks that sync_parent_folder succeeds for the folder holding a given path, and that its error
 * names a folder that does not exist.
 */
#include "platform/files.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace files = veldana::platform::files;
namespace fs = std::filesystem;

TEST(SyncParentFolder, FlushesTheFolderAFileWasRenamedInto) {
    veldana::test::ScratchDir scratch("veldana-files");
    const fs::path tmp = scratch.dir / "state.json.tmp";
    const fs::path file = scratch.dir / "state.json";
    // The unnamed stream closes at the end of this statement, so the content is written out before
    // the rename.
    std::ofstream(tmp) << "{}";
    fs::rename(tmp, file);
    EXPECT_TRUE(files::sync_parent_folder(file));
    // A bare name is a file of the working folder.
    EXPECT_TRUE(files::sync_parent_folder("state.json"));
}

TEST(SyncParentFolder, AMissingFolderIsAnErrorNamingIt) {
    veldana::test::ScratchDir scratch("veldana-files");
    const fs::path gone = scratch.dir / "gone";
    auto synced = files::sync_parent_folder(gone / "state.json");
    ASSERT_FALSE(synced);
    // The error must name the folder, which is what failed to open, along with the system's
    // reason.
    EXPECT_NE(synced.error().text().find(gone.string()), std::string::npos) << synced.error().text();
    EXPECT_NE(synced.error().text().find("No such file"), std::string::npos) << synced.error().text();
}

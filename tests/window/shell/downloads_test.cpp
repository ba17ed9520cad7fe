/*
 * Checks the rules that decide what a window may open and where a download is written. An address
 * is first classed as load, download or refuse; a suggested name is then cut down to a plain file
 * name, and a free path is found for it in the folder. The first two work on text alone, while the
 * last looks at real files in a scratch folder.
 */
#include "shell/downloads.hpp"

#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace veldana::shell::downloads {
namespace {

constexpr std::string_view kApp = "veldana://localhost";

TEST(Downloads, OnlyTheApplicationsPagesLoadAndOnlyDataThePageMadeIsSaved) {
    // The scheme and host must match as a whole: localhost.example.com and localhostx begin with
    // the application's address and are refused all the same. Data and blob addresses can be saved
    // but not shown, even when they hold HTML.
    const std::vector<std::pair<std::string, Navigation>> cases = {
        {"veldana://localhost/index.html", Navigation::Load},
        {"veldana://localhost/", Navigation::Load},
        {"veldana://localhost", Navigation::Load},
        {"about:blank", Navigation::Load},
        {"data:image/png;base64,iVBORw0KGgo=", Navigation::DownloadOnly},
        {"data:text/html,<script>alert(1)</script>", Navigation::DownloadOnly},
        {"blob:veldana://localhost/6f1c0e7a-4b1d-4a8e-9d11-0f3c2b7d9e10", Navigation::DownloadOnly},
        {"veldana://localhost.example.com/index.html", Navigation::Refuse},
        {"veldana://localhostx/", Navigation::Refuse},
        {"https://portal.example.com/account", Navigation::Refuse},
        {"file:///etc/passwd", Navigation::Refuse},
        {"javascript:alert(1)", Navigation::Refuse},
        {"", Navigation::Refuse},
    };
    for (const auto& [uri, want] : cases) EXPECT_EQ(classify(uri, kApp), want) << uri;
}

TEST(Downloads, TheSuggestedNameStaysInTheFolder) {
    // Both kinds of slash separate folders, leading dots go, and a name with nothing left becomes
    // "download".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"garden-wedding-qr.png", "garden-wedding-qr.png"},
        {"../../.bashrc", "bashrc"},
        {"a/b\\c.png", "c.png"},
        {"/etc/passwd", "passwd"},
        {"..", "download"},
        {"", "download"},
        {"two\nlines.png", "two_lines.png"},
        {"Hochzeit im Garten – QR.png", "Hochzeit im Garten – QR.png"},
    };
    for (const auto& [suggested, want] : cases) EXPECT_EQ(file_name(suggested), want) << suggested;
}

TEST(Downloads, ANewNameNeverReplacesAFile) {
    const test::ScratchDir scratch("veldana-downloads-");
    const auto& dir = scratch.dir;
    // Each file created takes the name just offered, so the number goes up by one. It stands
    // before the extension, or at the end if there is none.
    auto touch = [&](const std::string& name) { std::ofstream(dir / name) << "x"; };
    EXPECT_EQ(free_path(dir, "qr.png"), dir / "qr.png");
    touch("qr.png");
    EXPECT_EQ(free_path(dir, "qr.png"), dir / "qr (1).png");
    touch("qr (1).png");
    EXPECT_EQ(free_path(dir, "qr.png"), dir / "qr (2).png");
    touch("README");
    EXPECT_EQ(free_path(dir, "README"), dir / "README (1)");
    // A link that points nowhere is a name taken all the same.
    std::filesystem::create_symlink(dir / "missing", dir / "link.png");
    EXPECT_EQ(free_path(dir, "link.png"), dir / "link (1).png");
}

} // namespace
} // namespace veldana::shell::downloads

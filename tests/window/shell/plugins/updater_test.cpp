// The updater: minisign checks, the manifest and version order, the folder
// swap, the plugin against an https server whose authority only this test
// trusts, and a real install and restart into the new version.
#include "updater_fixture.hpp"

#include "http/client.hpp"
#include "shell/plugins/minisign.hpp"
#include "shell/plugins/update_install.hpp"
#include "shell/plugins/update_manifest.hpp"
#include "shell/plugins/updater.hpp"
#include "support/build_paths.hpp"
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

// The tests climb from the parts to the whole: signature, version and manifest functions are
// called directly, install_package runs on a scratch folder, the plugin is called through an app
// in this process, and last a spawned host program is driven over its HTTP bridge. The plugin
// tests share one path: a signed manifest is put on the local server, check reads it and answers
// with a rid, and download_and_install takes that rid. Installs are judged by the files in the
// folder and by the names beside it, so a half-done swap and a leftover both show. The certificate
// authority is shared by the suite, while folder, server and key are new for each test.
extern char** environ;

using namespace veldana;
using namespace updater_test;
using shell::Json;
namespace um = shell::plugins::update_manifest;
namespace ms = shell::plugins::minisign;
namespace ui = shell::plugins::update_install;

namespace {

// Lists the names in the parent folder, `dir` itself included: for root/app next to root/in it
// gives {"app", "in"}. Comparing two such sets shows a staging or download file left next to the
// install folder, whatever its name, and a set makes the order of the directory listing
// irrelevant.
std::set<std::string> entries_beside(const std::filesystem::path& dir) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.parent_path()))
        out.insert(e.path().filename().string());
    return out;
}

} // namespace

// ---- minisign --------------------------------------------------------------

TEST(Minisign, AcceptsOnlyTheKeysOwnSignatureOverTheExactFile) {
    auto dir = scratch("minisign");
    MinisignKey key, other;
    const std::string data = "package bytes\n";
    write_file(dir / "pkg", data);
    auto pub = ms::parse_public_key(key.public_key_setting());
    ASSERT_TRUE(pub) << pub.error().display();

    struct Case {
        const char* name;
        std::string signature;
        std::string file;
        bool ok;
    };
    // Each refused case breaks one thing and keeps the rest valid: the changed file has the same
    // length as the signed one and differs in its last byte, and the other key signs the right
    // bytes. Both signature forms, prehashed and legacy, have to be accepted.
    const Case cases[] = {
        {"prehashed", key.sign(data, true), data, true},
        {"legacy", key.sign(data, false), data, true},
        {"one byte changed", key.sign(data), "package bytes!", false},
        {"another key", other.sign(data), data, false},
        {"signature of other bytes", key.sign("other"), data, false},
    };
    for (const auto& c : cases) {
        write_file(dir / "pkg", c.file);
        auto sig = ms::parse_signature(c.signature);
        // Parsing must succeed even for the cases that are to be refused, so that the refusal
        // counted on the next line comes from verify_file and not from a malformed signature.
        ASSERT_TRUE(sig) << c.name;
        EXPECT_EQ(static_cast<bool>(ms::verify_file(*pub, *sig, dir / "pkg")), c.ok) << c.name;
    }

    EXPECT_FALSE(ms::parse_signature("not base64 at all!"));
    // Three base64 characters carry at most two bytes, far too few for a 32-byte key, so the
    // length alone has to make this fail.
    EXPECT_FALSE(ms::parse_public_key("RWQ"));
}

TEST(Minisign, RefusesASignatureWhoseTrustedCommentWasChanged) {
    auto dir = scratch("minisign-comment");
    MinisignKey key;
    write_file(dir / "pkg", "bytes");
    auto sig = ms::parse_signature(key.sign("bytes"));
    ASSERT_TRUE(sig);
    // The file and its own signature stay untouched here. Minisign has a second signature over the
    // first one plus the trusted comment, and that second one is what no longer matches after this
    // edit.
    sig->trusted_comment = "timestamp:1760000000\tfile:something-else.tar.gz";
    auto pub = ms::parse_public_key(key.public_key_setting());
    ASSERT_TRUE(pub);
    auto st = ms::verify_file(*pub, *sig, dir / "pkg");
    ASSERT_FALSE(st);
    // The error text is checked as well, since a refusal for some other reason would pass the line
    // above without showing that the comment is covered.
    EXPECT_NE(st.error().text().find("trusted comment"), std::string::npos);
}

// ---- manifest and versions -------------------------------------------------

TEST(UpdateManifest, OrdersVersionsAsSemanticVersions) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> want;
    };
    // The numbers are chosen so that comparing as text would fail: 3.10.0 is above 3.9.9 because
    // 10 > 9, and beta.2 is below beta.10 because 2 < 10. A pre-release comes before its release,
    // build data after "+" does not count, and a leading "v" is dropped. Two parts, a leading zero
    // or a plain word give no order at all, which is different from 0 for equal.
    const Case cases[] = {
        {"3.4.0", "3.3.1", 1},
        {"3.3.1", "3.3.1", 0},
        {"3.3.0", "3.3.1", -1},
        {"3.10.0", "3.9.9", 1},
        {"v3.4.0", "3.4.0", 0},
        {"3.4.0-beta.1", "3.4.0", -1},
        {"3.4.0-beta.2", "3.4.0-beta.10", -1},
        {"3.4.0-alpha", "3.4.0-beta", -1},
        {"3.4.0+build.7", "3.4.0", 0},
        {"3.4", "3.3.1", std::nullopt},
        {"3.04.0", "3.3.1", std::nullopt},
        {"latest", "3.3.1", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(um::compare_versions(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

TEST(UpdateManifest, TakesThisPlatformsReleaseAndRefusesIncompleteOnes) {
    auto ok = um::parse(manifest("v3.4.0", "https://releases.example/p.tar.gz", "c2ln"));
    ASSERT_TRUE(ok) << ok.error().display();
    // The leading "v" of the manifest's version is gone after parsing, so later code compares and
    // shows the bare number.
    EXPECT_EQ(ok->version, "3.4.0");
    EXPECT_EQ(ok->url, "https://releases.example/p.tar.gz");
    EXPECT_EQ(ok->notes, "Faster uploads");

    Json no_platform = manifest("3.4.0", "https://x/p", "s");
    no_platform["platforms"] = {{"windows-x86_64", {{"url", "https://x/p"}, {"signature", "s"}}}};
    // Each entry spoils one thing in a manifest that would otherwise be accepted, so a name in the
    // failure message points at the rule that was lost. The http address is refused here already,
    // before a download could begin.
    const std::pair<const char*, Json> bad[] = {
        {"plain http package", manifest("3.4.0", "http://releases.example/p.tar.gz", "c2ln")},
        {"no signature", manifest("3.4.0", "https://releases.example/p.tar.gz", "")},
        {"no version", manifest("soon", "https://releases.example/p.tar.gz", "c2ln")},
        {"other platforms only", no_platform},
        {"not an object", Json::array()},
    };
    for (const auto& [name, m] : bad) EXPECT_FALSE(um::parse(m)) << name;
}

TEST(UpdateManifest, ThePackagesSignatureMustNameTheOfferedVersion) {
    struct Case {
        const char* comment;
        const char* version;
        bool ok;
    };
    const Case cases[] = {
        {"timestamp:1760000000\tfile:veldana_3.4.0_amd64.tar.gz", "3.4.0", true},
        {"timestamp:1760000000\tfile:veldana-3.4.0.tar.gz", "v3.4.0", true},
        {"timestamp:1760000000\tversion:3.4.0\tfile:package.tar.gz", "3.4.0", true},
        {"timestamp:1760000000\tfile:veldana_3.2.0_amd64.tar.gz", "3.4.0", false},
        {"timestamp:1760000000\tversion:3.2.0\tfile:veldana_3.4.0.tar.gz", "3.4.0", false},
        {"timestamp:1760000000\tfile:veldana_13.4.0_amd64.tar.gz", "3.4.0", false},
        {"timestamp:1760000000\tfile:veldana_3.4.0.1_amd64.tar.gz", "3.4.0", false},
        {"timestamp:1760000000\tfile:veldana_3.4.0-rc.1_amd64.tar.gz", "3.4.0", false},
        {"timestamp:1760000000\tfile:package.tar.gz", "3.4.0", false},
        {"", "3.4.0", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(static_cast<bool>(um::signed_for_version(c.comment, c.version)), c.ok) << c.comment;
}

// ---- folder swap -----------------------------------------------------------

class Install : public ::testing::Test {
protected:
    // The "in" folder is made before the snapshot, so before_ holds both "app" and "in" and a
    // package written later does not look like a leftover. old-only.txt is in none of the
    // packages, which lets a test tell a replaced folder from a merged one.
    void SetUp() override {
        root_ = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        app_ = root_ / "app";
        write_file(app_ / "veldana", "old program", 0755);
        write_file(app_ / "old-only.txt", "old");
        std::filesystem::create_directories(root_ / "in");
        before_ = entries_beside(app_);
    }
    std::filesystem::path package(const std::map<std::string, PackageFile>& files) {
        write_file(root_ / "in" / "pkg.tar.gz", make_package(files));
        return root_ / "in" / "pkg.tar.gz";
    }
    std::filesystem::path root_, app_;
    std::set<std::string> before_;
};

TEST_F(Install, SwapsInTheNewFolderWhole) {
    // Links that stay inside the folder are allowed: lib/main points to ../veldana, which from
    // lib/ is the program itself. The refusal test has the counterpart, lib/up with ../../secrets,
    // which climbs one level further and leaves the folder.
    auto pkg = package({{"veldana", {"new program", 0755}},
                        {"lib/libextra.so", {"lib", 0644}},
                        {"current", {"veldana", 0, true}},
                        {"lib/main", {"../veldana", 0, true}}});
    auto st = ui::install_package({app_, "veldana"}, pkg);
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(read_file(app_ / "veldana"), "new program");
    EXPECT_EQ(read_file(app_ / "lib/libextra.so"), "lib");
    EXPECT_TRUE(std::filesystem::is_symlink(app_ / "current"));
    EXPECT_FALSE(std::filesystem::exists(app_ / "old-only.txt")) << "the old folder is replaced, not merged";
    EXPECT_NE(std::filesystem::status(app_ / "veldana").permissions() & std::filesystem::perms::owner_exec,
              std::filesystem::perms::none);
    EXPECT_EQ(entries_beside(app_), before_) << "no staging folder is left";
}

TEST_F(Install, LeavesTheRunningVersionWholeWhenThePackageIsRefused) {
    // Bytes that do not compress, cut off in the middle of the program's data.
    std::string noise(200000, '\0');
    for (auto& c : noise) c = static_cast<char>(randombytes_uniform(256));
    std::string damaged = make_package({{"veldana", {noise, 0755}}});
    // Random bytes keep the archive at about 200,000 bytes, so half of it ends well inside the
    // program's data, after its tar header has been read as good. A run of zeros would shrink to a
    // few hundred bytes and the cut could fall anywhere.
    damaged.resize(damaged.size() / 2);
    // Where the fault is a bad path or link, a good executable is packed as well, so the missing
    // program cannot be the reason for the refusal. In "write through a link" each entry's name
    // looks harmless; it is the link "out" to ".." that would carry out/escape.txt above the
    // folder. Its name sorts before the file's in the map.
    const std::pair<const char*, std::string> cases[] = {
        {"entry above the folder", make_package({{"veldana", {"new", 0755}}, {"../escape.txt", {"x"}}})},
        {"absolute entry", make_package({{"veldana", {"new", 0755}}, {"/tmp/escape.txt", {"x"}}})},
        {"write through a link",
         make_package({{"veldana", {"new", 0755}}, {"out", {"..", 0, true}}, {"out/escape.txt", {"x"}}})},
        {"link to an absolute path",
         make_package({{"veldana", {"new", 0755}}, {"keys", {"/home/studio/.ssh", 0, true}}})},
        {"link above the folder", make_package({{"veldana", {"new", 0755}}, {"lib/up", {"../../secrets", 0, true}}})},
        {"no executable", make_package({{"readme.txt", {"hi"}}})},
        {"program not executable", make_package({{"veldana", {"new", 0644}}})},
        {"damaged archive", damaged},
        {"not an archive", "just text"},
    };
    // The install folder is not rebuilt between cases: each one relies on the case before it
    // having left the old version whole, so the first failure can bring others after it.
    for (const auto& [name, bytes] : cases) {
        write_file(root_ / "in" / "pkg.tar.gz", bytes);
        EXPECT_FALSE(ui::install_package({app_, "veldana"}, root_ / "in" / "pkg.tar.gz")) << name;
        EXPECT_EQ(read_file(app_ / "veldana"), "old program") << name;
        EXPECT_TRUE(std::filesystem::exists(app_ / "old-only.txt")) << name;
        EXPECT_EQ(entries_beside(app_), before_) << name;
        // A package unpacked into a folder directly under root_ would put both ../escape.txt and
        // out/escape.txt at this path.
        EXPECT_FALSE(std::filesystem::exists(root_ / "escape.txt")) << name;
    }
}

// ---- the plugin against an https server ------------------------------------

namespace {

class ChannelPage final : public shell::Page {
public:
    const std::string& window() const override { return window_; }
    void deliver_event(const std::string&, const Json&, const std::vector<std::uint32_t>&) override {}
    void deliver_channel(std::uint32_t, const Json& message, std::optional<std::uint64_t>) override {
        // Messages may arrive on another thread than the test's, so the test takes the same public
        // mutex whenever it reads or clears them. The channel number is ignored: messages of any
        // channel go into the one list, in order of arrival.
        std::lock_guard lock(mutex);
        messages.push_back(message);
    }
    std::mutex mutex;
    std::vector<Json> messages;

private:
    std::string window_ = "main";
};

} // namespace

class UpdaterPlugin : public ::testing::Test {
protected:
    // Both objects are held by pointer so that they last from before the first test's SetUp to
    // after the last test's server is gone; TearDownTestSuite frees them.
    static void SetUpTestSuite() {
        ca_dir_ = new std::filesystem::path(scratch("ca"));
        ca_ = new TestCa(make_ca(*ca_dir_));
    }
    static void TearDownTestSuite() {
        delete ca_;
        delete ca_dir_;
    }

    // The install folder is the one thing put under root_, which is why later checks can compare
    // its surroundings with exactly {"app"}. The same package is served at two paths, with and
    // without a Content-Length.
    void SetUp() override {
        root_ = scratch(::testing::UnitTest::GetInstance()->current_test_info()->name());
        install_ = root_ / "app";
        write_file(install_ / "veldana", "3.3.1 program", 0755);
        server_ = std::make_unique<HttpsServer>(*ca_);
        package_ = make_package({{"veldana", {"3.4.0 program", 0755}}, {"data.bin", {std::string(600000, 'x')}}});
        server_->serve("/pkg.tar.gz", package_);
        server_->serve("/chunked.tar.gz", package_, true);
    }

    // With `trust` false the CA file stays unset, so the server's certificate comes from an
    // authority the updater does not know. The running version is just this text, 3.3.1, and does
    // not change when a package is installed.
    shell::plugins::updater::UpdaterConfig config(std::string endpoint, bool trust = true) const {
        shell::plugins::updater::UpdaterConfig c;
        c.endpoints = {std::move(endpoint)};
        c.pubkey = key_.public_key_setting();
        c.current_version = "3.3.1";
        c.install_dir = install_;
        c.executable = "veldana";
        if (trust) c.ca_file = ca_->ca;
        return c;
    }
    // May be called again within a test: the new app and page then replace the former ones. The
    // page is attached after the app is made because the event hub belongs to the app.
    void start(shell::plugins::updater::UpdaterConfig c) {
        app_ = shell::testing::make_app(nullptr, {shell::plugins::updater::updater_plugin(std::move(c))});
        page_ = std::make_shared<ChannelPage>();
        app_->handle().event_hub()->attach(page_);
    }
    // Tests call this repeatedly on the same path and count on the newest manifest being answered.
    // The signature is passed in, not made here, so that a test can publish a wrong one.
    void publish(const std::string& version, const std::string& path, const std::string& signature) {
        server_->serve("/releases/latest.json", manifest(version, server_->url(path), signature).dump());
    }
    shell::Reply invoke(const std::string& cmd, const Json& args) {
        return shell::testing::call(*app_, cmd, shell::Payload(args));
    }

    static inline std::filesystem::path* ca_dir_ = nullptr;
    static inline TestCa* ca_ = nullptr;
    MinisignKey key_;
    std::filesystem::path root_, install_;
    // Members are destroyed from last to first, so the app goes before the server it may be
    // talking to. Keep server_ declared above app_.
    std::unique_ptr<HttpsServer> server_;
    std::string package_;
    std::unique_ptr<shell::App> app_;
    std::shared_ptr<ChannelPage> page_;
};

TEST_F(UpdaterPlugin, OffersOnlyANewerVersion) {
    start(config(server_->url("/releases/latest.json")));
    // 3.3.1-rc.1 is a pre-release of the running version and so older than it, although its text
    // is longer.
    const std::pair<const char*, bool> cases[] = {
        {"3.4.0", true}, {"3.3.1", false}, {"3.2.9", false}, {"3.3.1-rc.1", false}};
    for (const auto& [version, offered] : cases) {
        publish(version, "/pkg.tar.gz", key_.sign(package_));
        auto r = invoke("plugin:updater|check", Json::object());
        // Finding nothing newer is a success with a null value; an error is kept for a check that
        // could not be made.
        ASSERT_TRUE(r.ok) << r.value;
        if (!offered) {
            EXPECT_TRUE(r.value.is_null()) << version;
            continue;
        }
        EXPECT_EQ(r.value["version"], version);
        EXPECT_EQ(r.value["currentVersion"], "3.3.1");
        EXPECT_EQ(r.value["body"], "Faster uploads");
        EXPECT_TRUE(r.value["rid"].is_number_unsigned());
    }
}

TEST_F(UpdaterPlugin, FailsTheCheckOnARefusedConnectionPlainHttpOrAnUntrustedServer) {
    // A port that was free a moment ago and has no listener now.
    int closed_port = 0;
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        // The port in the zeroed address is 0, which lets the kernel pick a free one; getsockname
        // then reads which it was. The socket never listens and is closed, so a connection to that
        // port is refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        closed_port = ntohs(a.sin_port);
        ::close(fd);
    }
    const std::pair<const char*, shell::plugins::updater::UpdaterConfig> cases[] = {
        {"refused", config("https://127.0.0.1:" + std::to_string(closed_port) + "/releases/latest.json")},
        {"plain http", config("http://127.0.0.1:" + std::to_string(server_->port()) + "/releases/latest.json")},
        {"authority not trusted", config(server_->url("/releases/latest.json"), false)},
    };
    // A valid, newer release is on offer, so a check that got through would succeed and the
    // failures below can only come from the connection.
    publish("3.4.0", "/pkg.tar.gz", key_.sign(package_));
    for (const auto& [name, c] : cases) {
        start(c);
        auto r = invoke("plugin:updater|check", Json::object());
        EXPECT_FALSE(r.ok) << name;
        EXPECT_TRUE(r.value.is_string()) << name << ": " << r.value;
    }
}

TEST_F(UpdaterPlugin, DownloadsWithProgressAndInstalls) {
    start(config(server_->url("/releases/latest.json")));
    for (const auto* path : {"/pkg.tar.gz", "/chunked.tar.gz"}) {
        const bool chunked = std::string(path) == "/chunked.tar.gz";
        // The first round has already installed 3.4.0, so the old program is put back; otherwise
        // the second round's content check would pass without an install. The check still offers
        // 3.4.0 because the configured version stays 3.3.1.
        write_file(install_ / "veldana", "3.3.1 program", 0755);
        publish("3.4.0", path, key_.sign(package_));
        auto found = invoke("plugin:updater|check", Json::object());
        ASSERT_TRUE(found.ok) << found.value;
        {
            // The block frees the lock before the next call. Holding it across
            // download_and_install would block deliver_channel, which needs the same mutex to
            // record progress.
            std::lock_guard lock(page_->mutex);
            page_->messages.clear();
        }
        auto r =
            invoke("plugin:updater|download_and_install", {{"rid", found.value["rid"]}, {"onEvent", "__CHANNEL__:9"}});
        ASSERT_TRUE(r.ok) << path << ": " << r.value;
        EXPECT_EQ(read_file(install_ / "veldana"), "3.4.0 program") << path;

        std::lock_guard lock(page_->mutex);
        auto& m = page_->messages;
        // Four is the least a download can send: Started, one Progress, Finished and the closing
        // message.
        ASSERT_GE(m.size(), 4u) << path;
        EXPECT_EQ(m.front()["message"]["event"], "Started");
        // Without a Content-Length the total is unknown, and the key must then be absent rather
        // than zero or null.
        EXPECT_EQ(m.front()["message"]["data"].contains("contentLength"), !chunked) << path;
        if (!chunked) {
            EXPECT_EQ(m.front()["message"]["data"]["contentLength"], package_.size());
        }
        std::uint64_t received = 0;
        for (std::size_t i = 0; i < m.size(); ++i) {
            EXPECT_EQ(m[i]["index"], i) << "numbered in order";
            // The closing message carries an index and "end" but no "message", hence the test for
            // the key before it is read. It is also why Finished is looked for at the last place
            // but one.
            if (m[i].contains("message") && m[i]["message"]["event"] == "Progress")
                received += m[i]["message"]["data"]["chunkLength"].get<std::uint64_t>();
        }
        EXPECT_EQ(received, package_.size()) << path;
        EXPECT_EQ(m[m.size() - 2]["message"]["event"], "Finished");
        EXPECT_EQ(m.back().value("end", false), true);
    }
    EXPECT_EQ(entries_beside(install_), (std::set<std::string>{"app"})) << "no download or staging file is left";
}

TEST_F(UpdaterPlugin, RefusesABadSignatureAndInstallsNothing) {
    start(config(server_->url("/releases/latest.json")));
    MinisignKey stranger;
    // In the last case the bytes and the key are both right; what gives it away is the trusted
    // comment, which names 3.2.0 while the manifest offers 3.4.0.
    const std::pair<const char*, std::string> cases[] = {
        {"signed by another key", stranger.sign(package_)},
        {"signature of other bytes", key_.sign(package_ + "x")},
        {"not a signature", "bm90IGEgc2lnbmF0dXJl"},
        {"an older release's own signature", key_.sign(package_, true, "veldana_3.2.0_amd64.tar.gz")},
    };
    for (const auto& [name, signature] : cases) {
        publish("3.4.0", "/pkg.tar.gz", signature);
        auto found = invoke("plugin:updater|check", Json::object());
        // The check offers the release even with a bad signature; the refusal is due when
        // download_and_install has the package to compare it with.
        ASSERT_TRUE(found.ok) << name;
        auto r =
            invoke("plugin:updater|download_and_install", {{"rid", found.value["rid"]}, {"onEvent", "__CHANNEL__:3"}});
        EXPECT_FALSE(r.ok) << name;
        EXPECT_EQ(read_file(install_ / "veldana"), "3.3.1 program") << name;
        EXPECT_EQ(entries_beside(install_), (std::set<std::string>{"app"})) << name;
    }
    auto missing = invoke("plugin:updater|download_and_install", {{"rid", 999}, {"onEvent", "__CHANNEL__:3"}});
    EXPECT_FALSE(missing.ok);
}

// ---- install and restart of a real program ---------------------------------

namespace {

// The host program, its output read line by line.
class Host {
public:
    // Starts the program with the pipe's write end as its standard output. The parent closes its
    // own copy of that end after the spawn, since otherwise a read here would never see the end of
    // output once the program is gone.
    Host(const std::filesystem::path& exe, std::vector<std::string> args) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> all{exe.string()};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // argv points into the strings of `all`, so that vector must be complete before this loop;
        // adding to it later could move them. posix_spawn needs the null pointer at the end.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        out_ = fds[0];
    }
    // SIGKILL ends the program even when it hangs, and waitpid collects it so that no zombie
    // process stays behind.
    ~Host() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(out_);
    }
    // The bridge address of the next "Veldana UI:" line, within `limit`.
    std::string next_url(std::chrono::milliseconds limit) {
        // The deadline is set once, so a program that keeps printing other lines cannot stretch
        // the wait beyond `limit`.
        const auto until = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // One read may bring several lines or part of one, so buf_ keeps the rest for the next
            // round or the next call. Other complete lines are dropped. The prefix "Veldana UI: "
            // is 12 characters long, which is where the address starts.
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                auto line = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                if (line.starts_with("Veldana UI: ")) return line.substr(12);
                continue;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
            char chunk[4096];
            auto n = ::read(out_, chunk, sizeof chunk);
            // End of output, a failed read and a timeout all give an empty string, which callers
            // take as "did not start".
            if (n <= 0) return {};
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buf_;
};

shell::Reply bridge_call(const std::string& ui, const std::string& cmd, const Json& args) {
    const auto hash = ui.find("/#token=");
    const auto base = ui.substr(0, hash);
    const auto token = ui.substr(hash + 8);
    http::Client client(http::ClientOptions{}.with_timeout(std::chrono::seconds(60)));
    std::string encoded;
    // Command names hold characters that are escaped in the path: plugin:app|version becomes
    // plugin%3Aapp%7Cversion.
    for (char c : cmd) encoded += (c == '|') ? std::string("%7C") : (c == ':' ? std::string("%3A") : std::string(1, c));
    auto r = client.send(
        http::Request::post(base + "/ipc/" + encoded).header("Authorization", "Bearer " + token).json(args));
    // A failed connection becomes a reply that is not ok, with the error as its value, so tests
    // print it like any refused command. An empty body is read as null, and a body that is not
    // JSON does not throw.
    if (!r) return {false, r.error().display()};
    auto body = r->body.empty() ? Json(nullptr) : Json::parse(r->body, nullptr, false);
    return {r->status == 200, body};
}

} // namespace

TEST_F(UpdaterPlugin, InstallsAndRestartsIntoTheNewVersion) {
    const auto host = veldana::test::binary_dir() / UPDATER_HOST;
    const auto program = read_file(host);
    write_file(install_ / "updater_host", program, 0755);
    write_file(install_ / "version.txt", "3.3.1\n");
    // Both versions hold the same program and differ in version.txt alone, so a changed version
    // answer can only come from the swapped folder.
    const auto new_package = make_package({{"updater_host", {program, 0755}}, {"version.txt", {"3.4.0\n"}}});
    server_->serve("/host.tar.gz", new_package);
    server_->serve("/releases/latest.json",
                   manifest("3.4.0", server_->url("/host.tar.gz"), key_.sign(new_package)).dump());

    // The arguments follow the order the host expects: manifest address, public key, CA file. The
    // host is declared after the server is set up and so is killed before the server stops.
    Host running(install_ / "updater_host",
                 {server_->url("/releases/latest.json"), key_.public_key_setting(), ca_->ca.string()});
    auto ui = running.next_url(std::chrono::seconds(30));
    ASSERT_FALSE(ui.empty()) << "the host did not start";
    EXPECT_EQ(bridge_call(ui, "plugin:app|version", Json::object()).value, "3.3.1");

    auto found = bridge_call(ui, "plugin:updater|check", Json::object());
    ASSERT_TRUE(found.ok) << found.value;
    auto installed = bridge_call(ui, "plugin:updater|download_and_install",
                                 {{"rid", found.value["rid"]}, {"onEvent", "__CHANNEL__:1"}});
    ASSERT_TRUE(installed.ok) << installed.value;
    // The files are new at this point while the old process still runs; it read its version at
    // start and goes on until the restart.
    EXPECT_EQ(read_file(install_ / "version.txt"), "3.4.0\n");
    EXPECT_TRUE(bridge_call(ui, "plugin:process|restart", Json::object()).ok);

    // The second address is read from the same pipe, so the restarted program has to keep the
    // standard output of the first.
    auto again = running.next_url(std::chrono::seconds(30));
    ASSERT_FALSE(again.empty()) << "the program did not start again";
    EXPECT_EQ(bridge_call(again, "plugin:app|version", Json::object()).value, "3.4.0");
    // The restarted program gets the same manifest, but 3.4.0 now equals its own version, so the
    // offer is gone and an update loop cannot arise.
    EXPECT_TRUE(bridge_call(again, "plugin:updater|check", Json::object()).value.is_null())
        << "nothing newer than itself";
}

/*
 * Exercises settings from the process environment through to the finished configuration: required
 * names, defaults, the search for .env files with its ownership and permission rules, and the text
 * parsers. Loading a .env writes into the environment of the process, which all tests here share
 * along with the working directory. The fixture therefore clears both before and after each of its
 * tests. The parser tests at the end pass text directly and need no fixture.
 */
#include "config/config.hpp"
#include "platform/env.hpp"
#include "support/log_capture.hpp"
#include "support/stranger.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>

namespace config = veldana::config;
namespace env = veldana::platform::env;
namespace fs = std::filesystem;

namespace {

// Names cleared around each fixture test. A variable that a test sets or a planted .env defines
// has to be listed here, or its value leaks into the next test, where loading would not overwrite
// it.
const char* const kVariables[] = {"MONGODB_URI",
                                  "MONGODB_DB_NAME",
                                  "R2_ACCOUNT_ID",
                                  "R2_ENDPOINT",
                                  "R2_ACCESS_KEY_ID",
                                  "R2_SECRET_ACCESS_KEY",
                                  "R2_BUCKET_NAME",
                                  "R2_REGION",
                                  "ONNX_DETECTION_MODEL_PATH",
                                  "ONNX_RECOGNITION_MODEL_PATH",
                                  "FACE_SIMILARITY_THRESHOLD",
                                  "MAX_IMAGE_SIZE",
                                  "SUPPORTED_FORMATS",
                                  "DOTENV_A",
                                  "DOTENV_B"};

// Clears the settings and works in a scratch folder (no .env above it), so
// that from_env sees only what a test puts there.
class ConfigEnv : public ::testing::Test {
protected:
    // The process id keeps test processes running at the same time apart, and a folder left by an
    // earlier run with the same id is removed first. The old working directory must be saved
    // before moving into the scratch folder, since TearDown returns to it.
    void SetUp() override {
        for (const char* v : kVariables) env::unset(v);
        scratch_ = fs::temp_directory_path() / ("veldana_config_" + std::to_string(::getpid()));
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
        previous_ = fs::current_path();
        fs::current_path(scratch_);
    }
    // Leaves the scratch folder before deleting it, so that the process is not left with a working
    // directory that no longer exists.
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(scratch_);
        for (const char* v : kVariables) env::unset(v);
    }
    // The smallest set that from_env accepts when R2_ENDPOINT is absent. Optional names stay unset
    // so that their defaults show.
    void required() {
        env::set("R2_ACCOUNT_ID", "acct");
        env::set("R2_ACCESS_KEY_ID", "id");
        env::set("R2_SECRET_ACCESS_KEY", "secret");
        env::set("R2_BUCKET_NAME", "bucket");
    }
    // Creates the parent folders first, because opening a stream does not. Binary mode keeps the
    // bytes exactly as given.
    static void write(const fs::path& p, const std::string& text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }

    fs::path scratch_, previous_;
};

// Adds one setting at a time and expects the error to move on to the next. MAX_IMAGE_SIZE is
// malformed from the start, yet is reported only once no required name is missing.
TEST_F(ConfigEnv, RequiredVariablesFailInOrder) {
    env::set("MAX_IMAGE_SIZE", "bad");
    auto r = config::Config::from_env();
    ASSERT_FALSE(r.ok());
    // display() puts the category in front of the message; text(), used below, gives the message
    // alone.
    EXPECT_EQ(r.error().display(), "Configuration error: R2_ACCOUNT_ID not set");

    env::set("R2_ACCOUNT_ID", "acct");
    r = config::Config::from_env();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "R2_ACCESS_KEY_ID not set");

    env::set("R2_ACCESS_KEY_ID", "id");
    env::set("R2_SECRET_ACCESS_KEY", "s");
    EXPECT_EQ(config::Config::from_env().error().text(), "R2_BUCKET_NAME not set");
    env::set("R2_BUCKET_NAME", "b");
    EXPECT_EQ(config::Config::from_env().error().text(), "Invalid MAX_IMAGE_SIZE value");
    // Both numbers are now malformed, and the threshold's error is the one returned, so it is
    // checked before the image size.
    env::set("FACE_SIMILARITY_THRESHOLD", "0,5");
    EXPECT_EQ(config::Config::from_env().error().text(), "Invalid FACE_SIMILARITY_THRESHOLD value");
}

TEST_F(ConfigEnv, DefaultsAndEndpoint) {
    required();
    auto c = config::Config::from_env();
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c->mongodb_uri, "mongodb://localhost:27017");
    EXPECT_EQ(c->mongodb_db_name, "facial_recognition");
    // Built from the account id "acct", as R2_ENDPOINT is unset.
    EXPECT_EQ(c->r2_endpoint, "https://acct.r2.cloudflarestorage.com");
    EXPECT_FALSE(c->r2_path_style);
    EXPECT_EQ(c->r2_region, "auto");
    EXPECT_EQ(c->onnx_detection_model_path, "./models/face_detection.onnx");
    EXPECT_EQ(c->onnx_recognition_model_path, "./models/face_recognition.onnx");
    EXPECT_FLOAT_EQ(c->face_similarity_threshold, 0.6f);
    EXPECT_EQ(c->max_image_size, 10485760u);
    EXPECT_EQ(c->supported_formats, (std::vector<std::string>{"jpg", "jpeg", "png", "gif", "webp"}));
}

// R2_ACCOUNT_ID stays unset on purpose: with an explicit endpoint it is no longer required. The
// endpoint is kept as written, and path-style addressing is switched on, which the derived
// endpoint leaves off.
TEST_F(ConfigEnv, EndpointSettingReplacesTheAccountId) {
    env::set("R2_ENDPOINT", "http://127.0.0.1:9000");
    env::set("R2_ACCESS_KEY_ID", "id");
    env::set("R2_SECRET_ACCESS_KEY", "s");
    env::set("R2_BUCKET_NAME", "b");
    auto c = config::Config::from_env();
    ASSERT_TRUE(c.ok()) << c.error().display();
    EXPECT_EQ(c->r2_endpoint, "http://127.0.0.1:9000");
    EXPECT_TRUE(c->r2_path_style);
}

TEST_F(ConfigEnv, EnvironmentThenExecutableFolderThenWorkingDirectoryUpwards) {
    env::set("DOTENV_A", "from-process");
    write(scratch_ / "bin" / ".env", "DOTENV_A=exe\nDOTENV_B=exe\n");
    // The working directory's own ".env" is a folder, so the search goes up.
    fs::create_directories(scratch_ / "work" / "deep" / ".env");
    write(scratch_ / "work" / ".env", "DOTENV_B=cwd\nR2_BUCKET_NAME=from-cwd\nMONGODB_URI=\n");
    // The file beside the executable is applied first and gives DOTENV_B "exe"; the later "cwd"
    // cannot replace it. DOTENV_A already came from the process, so neither file changes it.
    // R2_BUCKET_NAME is defined only in work/.env, so it arrives from there.
    config::load_env_files_from(scratch_ / "bin" / "veldana", scratch_ / "work" / "deep");
    EXPECT_EQ(env::var("DOTENV_A"), "from-process");
    EXPECT_EQ(env::var("DOTENV_B"), "exe");
    EXPECT_EQ(env::var("R2_BUCKET_NAME"), "from-cwd");
    // An empty value counts as set.
    EXPECT_EQ(env::var("MONGODB_URI"), "");
}

// A .env is read only when no other user could have written it or swapped it:
// its owner is this user or root, and neither it nor its folder is writable by
// others. The search upwards ends at a folder another user controls. A file
// passed over, there or anywhere, is named in a warning.
TEST_F(ConfigEnv, SettingsFilesOnlyFromFilesNoOtherUserCouldWrite) {
    // The filter must let warnings of the config target through, or the counts below would be 0 in
    // each row.
    auto& logs = log_capture::capture("veldana_lib::storage=debug,veldana_lib::config=warn");
    const auto stranger = veldana::test::stranger();
    // lchown changes a link itself rather than its target. The assertion inside the lambda leaves
    // only the lambda, so a failed change is recorded but the row still runs.
    auto chown_to_stranger = [&](const fs::path& p) {
        ASSERT_EQ(::lchown(p.c_str(), stranger->uid, stranger->gid), 0);
    };
    // One planted layout and its expected outcome. `loaded` and `warned` are separate because a
    // file can also be left unread without a warning, when the search ends before reaching it.
    struct Row {
        const char* what;
        std::function<void(const fs::path& root)> plant; // root holds work/ (the working folder) and bin/
        bool loaded;
        bool warned;
        bool needs_stranger = false;
    };
    // Each refused row breaks one condition, mostly with the rest left in order, so a failure
    // points at the check concerned. needs_stranger marks the rows that must give a file to a
    // second user.
    const Row rows[] = {
        {"this user's own file", [](const fs::path& r) { write(r / "work" / ".env", "DOTENV_A=x\n"); }, true, false},
        {"writable by others",
         [](const fs::path& r) {
             write(r / "work" / ".env", "DOTENV_A=x\n");
             fs::permissions(r / "work" / ".env", fs::perms(0666));
         },
         false, true},
        {"writable by its group",
         [](const fs::path& r) {
             write(r / "work" / ".env", "DOTENV_A=x\n");
             // 0664 denies writing to others but grants it to the group, which is enough for
             // refusal.
             fs::permissions(r / "work" / ".env", fs::perms(0664));
         },
         false, true},
        {"in a folder anyone may write to",
         [](const fs::path& r) {
             write(r / "work" / ".env", "DOTENV_A=x\n");
             // The file's own mode is untouched here. The sticky bit in 01777 does not make the
             // folder acceptable.
             fs::permissions(r / "work", fs::perms(01777));
         },
         false, true},
        {"a link into a folder anyone may write to",
         [](const fs::path& r) {
             write(r / "open" / "real.env", "DOTENV_A=x\n");
             fs::permissions(r / "open", fs::perms(01777));
             fs::create_directories(r / "work");
             // The link sits in an ordinary folder; it is the folder of its target that is open,
             // so the check has to follow the link.
             fs::create_symlink(r / "open" / "real.env", r / "work" / ".env");
         },
         false, true},
        {"beside the executable, writable by others",
         [](const fs::path& r) {
             write(r / "bin" / ".env", "DOTENV_A=x\n");
             // 0646 is the reverse of the group case: others may write, the group may not. It also
             // shows that the executable's folder gets the same check as the working directory.
             fs::permissions(r / "bin" / ".env", fs::perms(0646));
             fs::create_directories(r / "work");
         },
         false, true},
        {"in a shared folder above",
         [](const fs::path& r) {
             // The working folder is shared/work, one level below, so this file is reached by the
             // search going upwards.
             write(r / "shared" / ".env", "DOTENV_A=x\n");
             fs::create_directories(r / "shared" / "work");
             fs::permissions(r / "shared", fs::perms(01777));
         },
         false, true},
        {"above a shared folder",
         [](const fs::path& r) {
             // The file itself is acceptable but lies above the shared folder, where the search
             // ends. It is never looked at, hence no warning either.
             write(r / ".env", "DOTENV_A=x\n");
             fs::create_directories(r / "shared" / "work");
             fs::permissions(r / "shared", fs::perms(01777));
         },
         false, false},
        {"another user's file",
         [&](const fs::path& r) {
             write(r / "work" / ".env", "DOTENV_A=x\n");
             chown_to_stranger(r / "work" / ".env");
         },
         false, true, true},
        {"in another user's folder above",
         [&](const fs::path& r) {
             write(r / "theirs" / ".env", "DOTENV_A=x\n");
             fs::create_directories(r / "theirs" / "work");
             chown_to_stranger(r / "theirs" / ".env");
             // The folder is handed over after its contents, once nothing more has to be created
             // in it.
             chown_to_stranger(r / "theirs");
         },
         false, true, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        if (row.needs_stranger && !stranger) continue; // no second user can be made here
        // Loading never overwrites, and the check below only asks whether the variable exists, so
        // a value from an earlier row would look like a successful load.
        env::unset("DOTENV_A");
        logs.clear();
        const fs::path root = scratch_ / "case";
        // Removes the previous row's files and modes, since a leftover .env or open folder would
        // change this row's result.
        fs::remove_all(root);
        fs::create_directories(root / "bin");
        row.plant(root);
        fs::path work = root / "work";
        // Rows that plant "shared" or "theirs" put their working folder inside it; the others use
        // root/work.
        for (const char* sub : {"shared", "theirs"}) {
            if (fs::exists(root / sub)) work = root / sub / "work";
        }
        config::load_env_files_from(root / "bin" / "veldana", work);
        EXPECT_EQ(env::var("DOTENV_A").has_value(), row.loaded);
        const auto warnings = logs.with_message("passing over a settings file another user could write");
        // Has to be an assertion that stops the test, because the next lines read warnings[0].
        // Exactly one is expected: a file passed over twice would fail as well.
        ASSERT_EQ(warnings.size(), row.warned ? 1u : 0u);
        if (row.warned) {
            EXPECT_NE(warnings[0].fields.at("file").find(".env"), std::string::npos);
        }
    }
}

TEST(ConfigParsers, SimilarityThreshold) {
    struct Case {
        const char* text;
        std::optional<float> want;
    };
    // The whole text must be a number, so a blank at either end or a decimal comma fails. Digits
    // may be missing on one side of the point (".5", "5.") but not on both, and an exponent needs
    // digits. 1e100 exceeds the range of float and gives infinity, not an error.
    for (const auto& c : std::vector<Case>{{"0.6", 0.6f},
                                           {"1e-1", 0.1f},
                                           {"-2", -2.0f},
                                           {".5", 0.5f},
                                           {"5.", 5.0f},
                                           {"+1E+2", 100.0f},
                                           {"1e100", INFINITY},
                                           {" 0.5", std::nullopt},
                                           {"0,5", std::nullopt},
                                           {"", std::nullopt},
                                           {".", std::nullopt},
                                           {"1e", std::nullopt},
                                           {"0x10", std::nullopt},
                                           {"0.5 ", std::nullopt}}) {
        EXPECT_EQ(config::parse_similarity_threshold(c.text), c.want) << c.text;
    }
    // Words are accepted too. NaN compares unequal even to itself, so it could not be a row of the
    // table above.
    EXPECT_TRUE(std::isinf(*config::parse_similarity_threshold("-Infinity")));
    EXPECT_TRUE(std::isnan(*config::parse_similarity_threshold("NaN")));
}

TEST(ConfigParsers, MaxImageSize) {
    struct Case {
        const char* text;
        std::optional<std::uint32_t> want;
    };
    // 4294967295 is the largest 32-bit unsigned value; one more is refused instead of wrapping to
    // 0. A plus sign is allowed only with digits after it, while a minus sign, blanks and unit
    // suffixes are refused.
    for (const auto& c : std::vector<Case>{{"+100", 100u},
                                           {"0", 0u},
                                           {"4294967295", 4294967295u},
                                           {"4294967296", std::nullopt},
                                           {"-1", std::nullopt},
                                           {"10MB", std::nullopt},
                                           {"+", std::nullopt},
                                           {" 1", std::nullopt},
                                           {"", std::nullopt}}) {
        EXPECT_EQ(config::parse_max_image_size(c.text), c.want) << c.text;
    }
}

TEST(ConfigParsers, SupportedFormatsKeepEmptyPieces) {
    // Three commas make four pieces. Each is trimmed and lower-cased, and the two empty ones at
    // the end are kept.
    EXPECT_EQ(config::split_supported_formats(" JPG , Png,,"), (std::vector<std::string>{"jpg", "png", "", ""}));
    // Empty text is one empty piece, not an empty list.
    EXPECT_EQ(config::split_supported_formats(""), (std::vector<std::string>{""}));
    // Unicode lower-casing, not only ASCII.
    EXPECT_EQ(config::split_supported_formats("\u00C9X\u2003"), (std::vector<std::string>{"\u00E9x"}));
}

} // namespace

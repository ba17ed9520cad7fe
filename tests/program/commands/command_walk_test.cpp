#include "commands/command_table.hpp"
#include "support/process_fixture.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <thread>

// Every command of the table, called through the browser bridge of the real
// executable with arguments of the right kinds: none may be missing its body, and
// every answer of a call that succeeds has the shape the table declares for it,
// which the page's answer types are written from.
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using veldana::commands::ArgKind;
using veldana::commands::ArgSpec;
using veldana::commands::CommandSpec;

constexpr const char* kToken = "command-walk-token-0123456789abcdef0123";
constexpr const char* kPassword = "command-walk-password";

// A value the argument decoder takes for `spec`; texts that name something
// are given something that exists where that is cheap.
Json value_for(const ArgSpec& spec, const std::map<std::string, std::string>& texts) {
    switch (spec.kind) {
    case ArgKind::Text: {
        auto it = texts.find(std::string(spec.key));
        return it != texts.end() ? it->second : std::string("walk");
    }
    case ArgKind::Number: return 0.5;
    case ArgKind::Whole: return std::clamp<std::int64_t>(1, spec.min, spec.max);
    case ArgKind::Flag: return false;
    case ArgKind::Texts: return Json::array();
    case ArgKind::Bytes: return Json::array({137, 80, 78, 71});
    case ArgKind::Object: return Json::object();
    case ArgKind::DateTime: return "2031-01-01T00:00:00Z";
    }
    return nullptr;
}

// What each wipe, sign-out and shutdown would take from the calls after it comes last.
int order_of(std::string_view name) {
    if (name == "login") return 0;
    if (name.starts_with("clear_") || name.starts_with("reset_") || name == "change_password") return 2;
    if (name == "logout" || name == "clear_persisted_session") return 3;
    return 1;
}

TEST(CommandWalk, EveryCommandOfTheTableHasItsBody) {
    Scratch scratch("command-walk");
    const fs::path folder = scratch.root() / "photos";
    fs::create_directories(folder);
    Scratch::write(folder / "note.txt", "not a photo");

    std::vector<const CommandSpec*> specs;
    for (const auto& spec : veldana::commands::command_table()) specs.push_back(&spec);
    std::stable_sort(specs.begin(), specs.end(),
                     [](const CommandSpec* a, const CommandSpec* b) { return order_of(a->name) < order_of(b->name); });

    std::vector<std::string> missing, undecoded;
    std::size_t called = 0, answered = 0;
    std::vector<std::string> misshapen;
    auto walk = [&]() -> bool {
        // The bridge's port is in the log once it listens.
        std::smatch m;
        int port = 0;
        for (const auto& line : log_lines(scratch)) {
            static const std::regex listening(R"(browser bridge listening port=(\d+))");
            if (std::regex_search(line, m, listening)) port = std::stoi(m[1]);
        }
        if (port == 0) return false;
        httplib::Client http("127.0.0.1", port);
        http.set_read_timeout(60, 0);
        http.set_bearer_token_auth(kToken);
        auto answer_of = [&](std::string_view name, const Json& args) -> std::pair<int, std::string> {
            auto res = http.Post("/ipc/" + std::string(name), args.dump(), "application/json");
            if (!res) return {0, std::string("no answer: ") + httplib::to_string(res.error())};
            return {res->status, res->body};
        };
        auto call = [&](std::string_view name, const Json& args) { return answer_of(name, args).second; };

        std::map<std::string, std::string> texts = {
            {"username", "kestrane"},
            {"password", kPassword},
            {"oldPassword", kPassword},
            {"newPassword", kPassword},
            {"kind", "upload"},
            {"orientation", "portrait"},
            {"imageType", "image/png"},
            {"date", "2026-12-16"},
            {"query", "walk"},
            {"folderPath", folder.string()},
            {"path", folder.string()},
            {"imagePath", (folder / "note.txt").string()},
            {"filename", "logo.png"},
            {"imageData", "iVBORw0KGgo="},
            {"studioName", "Walk Studio"},
        };
        (void)call("login", Json{{"username", "kestrane"}, {"password", kPassword}});
        const auto created =
            Json::parse(call("create_event", Json{{"name", "Walk"}, {"date", "2026-12-16"}}), nullptr, false);
        if (created.is_object() && created.contains("id")) texts["eventId"] = created["id"].get<std::string>();

        for (const CommandSpec* spec : specs) {
            Json args = Json::object();
            for (const auto& a : spec->args) {
                if (!a.optional) args[std::string(a.key)] = value_for(a, texts);
            }
            const auto [status, answer] = answer_of(spec->name, args);
            ++called;
            if (status == 200) {
                ++answered;
                const Json value = Json::parse(answer, nullptr, false);
                if (auto off = veldana::commands::shape_mismatch(value, *spec->answer))
                    misshapen.push_back(std::string(spec->name) + ": " + *off);
            }
            if (answer.find("not implemented yet") != std::string::npos)
                missing.push_back(std::string(spec->name) + ": " + answer);
            // A request record is read by the command's own reader: its refusal is an answer of the body.
            const bool own_reader = std::any_of(spec->args.begin(), spec->args.end(),
                                                [](const ArgSpec& a) { return a.kind == ArgKind::Object; });
            if (!own_reader && answer.find("invalid args") != std::string::npos)
                undecoded.push_back(std::string(spec->name) + ": " + answer);
        }
        return true;
    };

    RunOptions options;
    options.timeout = std::chrono::minutes(3);
    options.terminate_when = walk;
    auto r = run_veldana(scratch, options.with_env({{"MONGODB_URI", "embedded:"},
                                                    {"R2_ENDPOINT", "http://127.0.0.1:1"},
                                                    {"R2_ACCESS_KEY_ID", "id"},
                                                    {"R2_SECRET_ACCESS_KEY", "secret"},
                                                    {"R2_BUCKET_NAME", "bucket"},
                                                    {"DEFAULT_USER_PASSWORD", kPassword},
                                                    {"VELDANA_UI", "browser"},
                                                    {"VELDANA_BRIDGE_TOKEN", kToken}}));
    EXPECT_EQ(called, veldana::commands::command_table().size()) << r.out << r.err;
    EXPECT_TRUE(missing.empty()) << "not built: " << testing::PrintToString(missing);
    EXPECT_TRUE(undecoded.empty()) << "arguments the walk got wrong: " << testing::PrintToString(undecoded);
    EXPECT_TRUE(misshapen.empty()) << "answers off their declared shape: " << testing::PrintToString(misshapen);
    // Most commands succeed on a fresh store with no object store or sidecar behind it; their answers are checked.
    EXPECT_GT(answered, called / 2) << answered << " of " << called << " answered";
}

} // namespace

/*
 * Checks the command table and the way a named call travels through it: the name is looked up, the
 * payload is decoded into the declared arguments, and a body returns a value or an error that
 * comes back as a `Reply`. The first dispatch test uses an app made without a registry, so what it
 * mostly observes is decoding and its error texts. The later ones fill a `Registry` with small
 * bodies, hand it to `make_app`, and observe how states, arguments, returned errors and exceptions
 * reach the reply. Date-time parsing is tested directly, without an app.
 */
#include "support/shell_fixture.hpp"

#include <gtest/gtest.h>

#include <set>

namespace veldana::commands {
namespace {

using shell::Json;
using shell::Reply;
using shell::testing::call;
using shell::testing::make_app;

// Pins the size of the table and the bounds of its name lengths, so adding, removing or renaming a
// command may require new numbers here.
TEST(CommandTable, HoldsTheEightyCommandsOnce) {
    auto table = command_table();
    EXPECT_EQ(table.size(), 80u);
    // A set drops duplicates, so 80 entries in the table together with 80 names in the set means
    // that no name occurs twice.
    std::set<std::string_view> names;
    // The starting values lie outside the expected range of 5 to 29, so the first name replaces
    // both.
    std::size_t shortest = 100, longest = 0;
    for (const auto& c : table) {
        names.insert(c.name);
        shortest = std::min(shortest, c.name.size());
        longest = std::max(longest, c.name.size());
        // Addresses are compared, not contents: the lookup has to return the table's own entry,
        // and an equal copy would fail. This also relies on `table` viewing the same storage
        // rather than holding a copy of it.
        EXPECT_EQ(find_command(c.name), &c) << c.name;
    }
    EXPECT_EQ(names.size(), 80u);
    // "greet" has 5 characters and "enqueue_event_face_processing" has 29, so these two names sit
    // exactly on the bounds.
    EXPECT_EQ(shortest, 5u);
    EXPECT_EQ(longest, 29u);
}

// Builds the reply of a command that has no body. In the cases below it doubles as proof that
// decoding succeeded, because a bad argument would have produced an "invalid args" text instead.
std::string unavailable(std::string_view command) {
    return Json{{"kind", "unavailable"},
                {"message", "Service unavailable: not implemented yet: " + std::string(command)}}
        .dump();
}

// One row of the table-driven test below. The payload holds either JSON or raw bytes, and
// `expected` is compared as serialized text.
struct Case {
    // Printed when a check fails, which is the only way to tell from the output which row it was.
    const char* what;
    std::string command;
    shell::Payload payload;
    bool ok;
    std::string expected; // JSON text of the value
};

// Wraps plain text as a JSON string, so that `dump()` adds the outer quotes and the escapes. A
// message containing "10" in quotes thus becomes \"10\" within the expected text, just as in the
// reply.
Json s(const std::string& text) { return Json(text); }

// Rows that go wrong in one argument show that the error names that argument, the command and the
// expected type. With several missing, the first declared one is reported: `rename_event_folder`
// given only `eventId` complains about `oldName`.
TEST(Dispatch, AnswersEachInvocationWithTheExactText) {
    auto app = make_app();
    // A raw payload has no keys to look up. It is refused as soon as a command needs an argument,
    // yet accepted by `get_all_events`, which takes none.
    const std::vector<std::uint8_t> bytes = {1, 2, 3};
    const std::vector<Case> cases = {
        {"unknown name", "no_such_command", Json::object(), false, s("Command no_such_command not found").dump()},
        {"letter case differs", "Get_events", Json::object(), false, s("Command Get_events not found").dump()},
        {"trailing space", "get_events ", Json::object(), false, s("Command get_events  not found").dump()},
        {"trailing newline", "get_events\n", Json::object(), false, s("Command get_events\n not found").dump()},
        {"empty arguments run with nothing given", "get_events", Json::object(), false, unavailable("get_events")},
        {"null for optional", "get_events", Json::parse(R"({"limit":null,"skip":null})"), false,
         unavailable("get_events")},
        {"text for a whole number", "get_events", Json::parse(R"({"limit":"10"})"), false,
         s("invalid args `limit` for command `get_events`: invalid type: string \"10\", expected i64").dump()},
        {"fraction for a whole number", "get_events", Json::parse(R"({"limit":1.5})"), false,
         s("invalid args `limit` for command `get_events`: invalid type: floating point `1.5`, expected i64").dump()},
        {"negative skip", "get_events", Json::parse(R"({"skip":-3})"), false,
         s("invalid args `skip` for command `get_events`: invalid value: integer `-3`, expected u64").dump()},
        {"missing required key before any guard", "get_event", Json::object(), false,
         s("invalid args `eventId` for command `get_event`: command get_event missing required key eventId").dump()},
        {"null for required", "get_event", Json::parse(R"({"eventId":null})"), false,
         s("invalid args `eventId` for command `get_event`: invalid type: null, expected a string").dump()},
        {"extra keys are ignored", "get_event", Json::parse(R"({"eventId":"abc","other":[1,2]})"), false,
         unavailable("get_event")},
        {"bytes payload for a command with arguments", "get_event", bytes, false,
         s("invalid args `eventId` for command `get_event`: command get_event expected a value for key eventId but "
           "the IPC call used a bytes payload")
             .dump()},
        {"bytes payload for a command without arguments", "get_all_events", bytes, false,
         unavailable("get_all_events")},
        {"required flag missing", "detect_faces_in_event", Json::parse(R"({"eventId":"e"})"), false,
         s("invalid args `forceReprocess` for command `detect_faces_in_event`: command detect_faces_in_event missing "
           "required key forceReprocess")
             .dump()},
        {"optional flag missing", "enqueue_event_face_processing", Json::parse(R"({"eventId":"e"})"), false,
         unavailable("enqueue_event_face_processing")},
        {"negative concurrency", "set_concurrency", Json::parse(R"({"kind":"upload","n":-1})"), false,
         s("invalid args `n` for command `set_concurrency`: invalid value: integer `-1`, expected u64").dump()},
        {"first bad argument in declaration order", "rename_event_folder", Json::parse(R"({"eventId":"e"})"), false,
         s("invalid args `oldName` for command `rename_event_folder`: command rename_event_folder missing required "
           "key oldName")
             .dump()},
        {"quality above 255", "enqueue_upload",
         Json::parse(
             R"({"eventId":"e","filePath":"/a.jpg","fileHash":null,"batchId":null,"folderName":null,"compressionQuality":300})"),
         false,
         s("invalid args `compressionQuality` for command `enqueue_upload`: invalid value: integer `300`, expected u8")
             .dump()},
        {"byte above 255", "upload_studio_logo", Json::parse(R"({"imageBytes":[1,256],"filename":"a.png"})"), false,
         s("invalid args `imageBytes` for command `upload_studio_logo`: invalid value: integer `256`, expected u8")
             .dump()},
        {"list with a number", "add_photos_to_event", Json::parse(R"({"eventId":"e","photoIds":["a",7]})"), false,
         s("invalid args `photoIds` for command `add_photos_to_event`: invalid type: integer `7`, expected a string")
             .dump()},
        // A request record may come as a map or a sequence; its command's reader decides.
        {"record left to its reader", "update_event", Json::parse(R"({"eventId":"e","request":[]})"), false,
         R"({"kind":"unavailable","message":"Service unavailable: not implemented yet: update_event"})"},
        // A required record sent as null is no empty record.
        {"null for a required record", "update_event", Json::parse(R"({"eventId":"e","request":null})"), false,
         s("invalid args `request` for command `update_event`: invalid type: null, expected a map").dump()},
        {"null for the new user", "create_user", Json::parse(R"({"req":null})"), false,
         s("invalid args `req` for command `create_user`: invalid type: null, expected a map").dump()},
        {"date-time that does not parse", "set_event_expiry", Json::parse(R"({"eventId":"e","expiresAt":"tomorrow"})"),
         false, s("invalid args `expiresAt` for command `set_event_expiry`: input contains invalid characters").dump()},
        {"date-time that parses", "set_event_expiry",
         Json::parse(R"({"eventId":"e","expiresAt":"2025-03-05T10:00:00.250+05:30"})"), false,
         unavailable("set_event_expiry")},
        {"greet", "greet", Json::parse(R"({"name":"Ana"})"), true,
         s("Hello, Ana! You've been greeted by the Veldana back end.").dump()},
        {"greet without a name", "greet", Json::object(), false,
         s("invalid args `name` for command `greet`: command greet missing required key name").dump()},
        {"greet with bytes", "greet", bytes, false,
         s("invalid args `name` for command `greet`: command greet expected a value for key name but the IPC call "
           "used a bytes payload")
             .dump()},
    };
    // The checks are EXPECT rather than ASSERT, so one failing row does not hide the rows after
    // it.
    for (const auto& c : cases) {
        Reply r = call(*app, c.command, c.payload);
        EXPECT_EQ(r.ok, c.ok) << c.what;
        // Comparing the dumped text makes key order and escaping part of the contract, which
        // comparing parsed values might not.
        EXPECT_EQ(r.value.dump(), c.expected) << c.what;
    }
}

// `parse_rfc3339` returns an empty optional on success and the error text otherwise, hence
// ASSERT_FALSE for the inputs that must parse.
TEST(Dispatch, ParsesRfc3339Instants) {
    DateTimeArg dt;
    ASSERT_FALSE(parse_rfc3339("1970-01-02T00:00:01Z", dt));
    // One day and one second after the epoch: (86400 + 1) * 1000 milliseconds.
    EXPECT_EQ(dt.epoch_ms, 86401000);
    ASSERT_FALSE(parse_rfc3339("2025-03-05T10:00:00.250+05:30", dt));
    // The offset is subtracted: 10:00:00.250 at +05:30 is 04:30:00.250 UTC, and the fraction
    // survives as the final 250.
    EXPECT_EQ(dt.epoch_ms, 1741149000250);
    // 2025 is not a leap year, so the text is well formed but the day does not exist.
    // `value_or("")` turns an unexpected success into an ordinary mismatch.
    EXPECT_EQ(parse_rfc3339("2025-02-29T00:00:00Z", dt).value_or(""), "input is out of range");
    // The offset is mandatory: a time without one is an error and is not taken as UTC.
    EXPECT_EQ(parse_rfc3339("2025-03-05T10:00:00", dt).value_or(""), "premature end of input");
    EXPECT_EQ(parse_rfc3339("2025-03-05T10:00:00Zx", dt).value_or(""), "trailing input");
    // "UTC" in any letter case stands for the offset, after a "T", "t" or a space.
    for (const char* utc : {"1970-01-02T00:00:01UTC", "1970-01-02 00:00:01utc", "1970-01-02t00:00:01.000uTc"}) {
        ASSERT_FALSE(parse_rfc3339(utc, dt)) << utc;
        EXPECT_EQ(dt.epoch_ms, 86401000) << utc;
    }
    // "UT" is not a complete offset, so the characters themselves are rejected. "UTCZ" starts with
    // a complete one, and the leftover "Z" is reported instead.
    EXPECT_EQ(parse_rfc3339("1970-01-02T00:00:01UT", dt).value_or(""), "input contains invalid characters");
    EXPECT_EQ(parse_rfc3339("1970-01-02T00:00:01UTCZ", dt).value_or(""), "trailing input");
}

// A managed state for the bodies below; `id` reveals which registered instance a body was given.
struct Server {
    int id;
};
// Carries no data, since states are found by their type and the bodies only need one to be
// present.
struct Db {};

// Follows bound bodies from registration to reply: first without their states, then with them, for
// both values and errors.
TEST(Dispatch, BoundBodiesTakeStatesThenArgumentsAndSettleTheirPromise) {
    auto registry = std::make_shared<Registry>();
    const Server* seen_by_stats = nullptr;
    const Server* seen_by_clear = nullptr;
    // The extra parentheses keep the macro from splitting its argument at the comma in `<Db,
    // Server>`. The body captures the local pointers by reference and sets them only when the
    // command is called.
    ASSERT_TRUE((registry->bind<Db, Server>("get_qdrant_stats", [&](Db&, Server& s, Call&) -> Outcome {
        seen_by_stats = &s;
        return Json{{"points_count", s.id}};
    })));
    ASSERT_TRUE((registry->bind<Db, Server>("clear_qdrant_data", [&](Db&, Server& s, Call&) -> Outcome {
        seen_by_clear = &s;
        return AppError::unknown("Python server is not running; cannot reach Qdrant");
    })));
    // Both parameters have the same type, so one managed `Db` serves them both.
    ASSERT_TRUE((registry->bind<Db, Db>(
        "get_event", [](Db&, Db&, Call& call) -> Outcome { return Json(call.args().text("eventId")); })));
    ASSERT_TRUE(registry->add("get_events", [](Call& call) -> Outcome {
        Json out = Json::object();
        // Both branches are wrapped in `Json` because the conditional needs a common type; an
        // absent limit becomes null.
        out["limit"] = call.args().opt_whole("limit") ? Json(*call.args().opt_whole("limit")) : Json(nullptr);
        return out;
    }));
    // Registration faults: unknown names, a second body, a wrong number of states.
    EXPECT_FALSE(registry->add("no_such_command", [](Call&) -> Outcome { return Json(nullptr); }));
    // The refused body must not replace the first one: the last check of this test still gets the
    // limit back from the original.
    EXPECT_FALSE(registry->add("get_events", [](Call&) -> Outcome { return Json(nullptr); }));
    EXPECT_FALSE(registry->bind<Db>("get_photos", [](Db&, Call&) -> Outcome { return Json(nullptr); }));

    auto app = make_app(registry);
    // Without the managed states the call fails before its arguments are read.
    Reply missing = call(*app, "get_event", "{}");
    // The payload lacks `eventId` too, yet the error speaks of the state, which shows the order of
    // the two checks.
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.value, Json("state not managed for field `db` on command `get_event`. You must call "
                                  "`.manage()` before using this command"));

    // `manage` reports whether the value was taken. A second `Server` is refused, so the one with
    // id 7 stays, as `points_count` confirms below.
    EXPECT_TRUE(app->handle().manage(Db{}));
    EXPECT_TRUE(app->handle().manage(Server{7}));
    EXPECT_FALSE(app->handle().manage(Server{8})) << "the first registration wins";

    Reply stats = call(*app, "get_qdrant_stats", "{}");
    EXPECT_TRUE(stats.ok);
    EXPECT_EQ(stats.value, Json::parse(R"({"points_count":7})"));
    Reply clear = call(*app, "clear_qdrant_data", "{}");
    // An `AppError` returned by a body makes the reply not ok, and its value is an object with a
    // kind and a prefixed message rather than a bare string.
    EXPECT_FALSE(clear.ok);
    EXPECT_EQ(clear.value.dump(),
              R"({"kind":"unknown","message":"Unknown error: Python server is not running; cannot reach Qdrant"})");
    // Equal addresses show that both commands, and the handle itself, refer to one shared
    // instance; a copy made per call would break this.
    EXPECT_EQ(seen_by_stats, seen_by_clear);
    EXPECT_EQ(seen_by_stats, app->handle().state<Server>().get());

    EXPECT_EQ(call(*app, "get_event", R"({"eventId":"e1"})").value, Json("e1"));
    // The same empty call as before the states were managed now gets past them and fails on its
    // argument.
    EXPECT_EQ(call(*app, "get_event", "{}").value,
              Json("invalid args `eventId` for command `get_event`: command get_event missing required key eventId"));
    EXPECT_EQ(call(*app, "get_events", R"({"limit":3})").value, Json::parse(R"({"limit":3})"));
}

// An exception leaving a body must become a reply of the same form as a returned unknown error,
// with the exception's text after the prefix, instead of escaping through `call`.
TEST(Dispatch, ABodyThatThrowsStillAnswers) {
    auto registry = std::make_shared<Registry>();
    // The explicit return type is required: a lambda that only throws would otherwise be deduced
    // to return void.
    ASSERT_TRUE(registry->add("queue_status", [](Call&) -> Outcome { throw std::runtime_error("boom"); }));
    auto app = make_app(registry);
    Reply r = call(*app, "queue_status", "{}");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value.dump(), R"({"kind":"unknown","message":"Unknown error: boom"})");
}

} // namespace
} // namespace veldana::commands

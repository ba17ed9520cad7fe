/*
 * Checks shape_mismatch by giving it JSON answers and comparing the path and reason it returns
 * with the expected text, where no result means a match. One valid answer is the base, and each
 * faulty row changes a single member of a copy, so the message can only come from that change. A
 * last test walks the command table, so a command added without an answer shape fails here.
 */
#include "commands/answer_shape.hpp"
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

// The check the contract suite applies to every answer (command_walk_test): an answer that
// departs from its declared shape in any way the page would see is named with its path.
namespace veldana::commands {
namespace {

using Json = nlohmann::ordered_json;
namespace a = shape;

// Holds one member of each sort: required, array, nullable, optional and map. A nullable member
// may be null but must be present, whereas an optional one may be left out.
ShapeRef event_like() {
    return a::named("Event", a::object({{"id", a::text()},
                                        {"tags", a::array(a::text())},
                                        {"cover", a::nullable(a::text())},
                                        a::opt("note", a::text()),
                                        {"counts", a::map(a::number())}}));
}

TEST(AnswerShape, NamesWhereAnAnswerDepartsFromItsShape) {
    const Json good = Json::parse(R"({"id":"e1","tags":["a"],"cover":null,"counts":{"photos":3}})");
    struct Row {
        const char* what;
        Json value;
        const char* off; // empty: matches
    };
    auto with = [&](const char* key, Json v) {
        Json out = good;
        out[key] = std::move(v);
        return out;
    };
    auto without = [&](const char* key) {
        Json out = good;
        out.erase(key);
        return out;
    };
    // The rename breaks two rules, a missing cover and an undeclared cover_url, but only the
    // missing member is reported.
    Json renamed = without("cover");
    renamed["cover_url"] = nullptr;
    const Row rows[] = {
        {"as declared", good, ""},
        {"an optional member given", with("note", "n"), ""},
        {"a nullable member given", with("cover", "c.jpg"), ""},
        {"a member renamed", renamed, "$.cover: missing"},
        {"a member of another type", with("id", 7), "$.id: expected a string, got 7"},
        {"null where none is declared", with("id", nullptr), "$.id: expected a string, got null"},
        {"an undeclared member", with("extra", 1), "$.extra: not declared"},
        {"an array item off", with("tags", Json::array({"a", 2})), "$.tags[1]: expected a string, got 2"},
        {"a map value off", with("counts", Json{{"photos", "3"}}), R"($.counts.photos: expected a number, got "3")"},
        {"not an object", Json::array(), "$: expected an object, got []"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const auto off = shape_mismatch(row.value, *event_like());
        EXPECT_EQ(off.value_or(""), row.off);
    }
}

// The undeclared "more" passes here, though a closed object refuses "extra" above; a declared id
// of the wrong type still fails.
TEST(AnswerShape, AnOpenObjectTakesMoreMembersButChecksItsOwn) {
    const ShapeRef open = a::open_object({{"id", a::text()}});
    EXPECT_FALSE(shape_mismatch(Json{{"id", "x"}, {"more", 1}}, *open));
    EXPECT_EQ(shape_mismatch(Json{{"id", 1}}, *open).value_or(""), "$.id: expected a string, got 1");
}

TEST(AnswerShape, EveryCommandDeclaresItsAnswer) {
    for (const CommandSpec& c : command_table()) EXPECT_TRUE(c.answer) << c.name;
}

} // namespace
} // namespace veldana::commands

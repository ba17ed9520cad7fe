/*
 * Tests the .env reader at three levels: one line parsed into a blank, an entry or an error; a
 * whole text applied to an environment; and files on disk. A map stands in for the process
 * environment, so nothing leaks between tests. References look in that environment first and then
 * in the table of earlier lines, which is why the parser takes both.
 */
#include "config/dotenv.hpp"
#include "env_fixture.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace dotenv = veldana::config::dotenv;

namespace {

// One line of input with the expected outcome; `key` also selects which of the three result kinds
// the test demands.
struct LineCase {
    const char* line;
    // nullptr key: blank or comment; "!" key: syntax error.
    const char* key;
    // Compared only when an entry is expected; nullptr in the other rows.
    const char* value;
};

// Lets GoogleTest show the failing line as text when it prints the parameter.
std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << '"' << c.line << '"'; }

class ParseLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ParseLine, YieldsKeyAndValueOrError) {
    const auto& c = GetParam();
    MapEnv env;
    env.vars["HOME"] = "/home/u";
    // A table entry may have no value: EMPTY is known to the file but expands to nothing, so
    // [$EMPTY] gives [].
    dotenv::FileTable table{{"EARLIER", std::string("from-file")}, {"EMPTY", std::nullopt}};
    auto result = dotenv::parse_line(c.line, env, table);
    if (!c.key) {
        EXPECT_TRUE(std::holds_alternative<dotenv::Blank>(result));
    } else if (std::string(c.key) == "!") {
        EXPECT_TRUE(std::holds_alternative<dotenv::SyntaxError>(result));
    } else {
        auto* e = std::get_if<dotenv::Entry>(&result);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->key, c.key);
        EXPECT_EQ(e->value, c.value);
    }
}

// References are the least obvious rows. A bare name stops at an underscore, so $HOME_X is /home/u
// followed by _X, while ${HOME_X} takes the whole name and finds nothing. In "$HOME" within double
// quotes, the closing quote ends the name and is copied as text, so the quotes stay open and the
// line fails; braces avoid that. Likewise the blank in $HOME x is copied rather than ending the
// value. The letter é belongs to the name, so $HOMEé is an unknown variable.
INSTANTIATE_TEST_SUITE_P(
    Grammar, ParseLine,
    ::testing::Values(
        // blank lines and comments
        LineCase{"", nullptr, nullptr}, LineCase{"   \t ", nullptr, nullptr}, LineCase{"  # note", nullptr, nullptr},
        // keys
        LineCase{"A=1", "A", "1"}, LineCase{"_a.b9=x", "_a.b9", "x"}, LineCase{"  K  =  v  ", "K", "v"},
        LineCase{"9A=1", "!", nullptr}, LineCase{"A-B=1", "!", nullptr}, LineCase{"A", "!", nullptr},
        LineCase{"A B=1", "!", nullptr},
        // empty values
        LineCase{"A=", "A", ""}, LineCase{"A=   ", "A", ""}, LineCase{"A= # c", "A", ""},
        // unquoted values, blanks and comments
        LineCase{"A=b c", "!", nullptr}, LineCase{"A=b #c", "A", "b"}, LineCase{"A=b\t # c", "A", "b"},
        LineCase{"A=b#c", "A", "b#c"},
        // quotes
        LineCase{"A=\"  in side \"", "A", "  in side "}, LineCase{"A='$HOME \\n'", "A", "$HOME \\n"},
        LineCase{"A=\"x\"'y'z", "A", "xyz"}, LineCase{"A=\"open", "!", nullptr}, LineCase{"A='open", "!", nullptr},
        LineCase{"A=\"x\" y", "!", nullptr},
        // escapes
        LineCase{"A=\"a\\nb\"", "A", "a\nb"}, LineCase{"A=\"a\\tb\"", "!", nullptr}, LineCase{"A=a\\ b", "A", "a b"},
        LineCase{"A=\\$HOME", "A", "$HOME"}, LineCase{"A=\"\\\"q\\\\\"", "A", "\"q\\"},
        // references: environment first, then earlier lines of the file, then nothing
        LineCase{"A=$HOME", "A", "/home/u"}, LineCase{"A=${HOME}/x", "A", "/home/u/x"},
        LineCase{"A=$EARLIER", "A", "from-file"}, LineCase{"A=[$EMPTY]", "A", "[]"}, LineCase{"A=$NOPE", "A", ""},
        LineCase{"A=$HOME_X", "A", "/home/u_X"}, LineCase{"A=${HOME_X}", "A", ""},
        LineCase{"A=$HOME$HOME", "A", "/home/u/home/u"},
        // the character ending a bare reference is copied without its meaning
        LineCase{"A=\"$HOME\"", "!", nullptr}, LineCase{"A=\"${HOME}\"", "A", "/home/u"},
        LineCase{"A=$HOME x", "A", "/home/u x"}, LineCase{"A=$HOME'x", "A", "/home/u'x"},
        LineCase{"A=${HOME", "!", nullptr}, LineCase{"A=x$", "A", "x"},
        // export prefix
        LineCase{"export K=v", "K", "v"}, LineCase{"export=v", "export", "v"}, LineCase{"export K", "!", nullptr},
        LineCase{"export", "!", nullptr},
        // Unicode: white space is trimmed by class, names of references by class
        LineCase{"A=v\u3000", "A", "v"}, LineCase{"A=$HOMEé", "A", ""},
        LineCase{"\xEF\xBB\xBF"
                 "A=1",
                 "!", nullptr}));

TEST(LoadText, NeverOverwritesAndStopsAtTheFirstBadLine) {
    MapEnv env;
    env.vars["KEEP"] = "original";
    auto lines = dotenv::load_text("KEEP=file\nA=1\r\nB=two words\nC=3\n", env);
    // The count covers lines accepted before the bad one: KEEP=file counts although its value is
    // not applied, and A=1 is the second. C=3 is well formed but comes after the error.
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(env.vars["KEEP"], "original");
    // The carriage return of the CRLF ending is not part of the value.
    EXPECT_EQ(env.vars["A"], "1");
    EXPECT_FALSE(env.vars.count("B"));
    EXPECT_FALSE(env.vars.count("C"));
}

TEST(LoadText, FirstDefinitionWinsAndLaterReferencesSeeIt) {
    MapEnv env;
    dotenv::load_text("K=first\nK=second\nR=$K\nE=\nF=[$E]", env);
    EXPECT_EQ(env.vars["K"], "first");
    // The environment answers the reference before the file's table does.
    EXPECT_EQ(env.vars["R"], "first");
    EXPECT_EQ(env.vars["E"], "");
    EXPECT_EQ(env.vars["F"], "[]");
}

TEST(LoadText, ByteOrderMarkInvalidUtf8AndNulStopLoading) {
    {
        MapEnv env;
        // The mark is not skipped; it makes the first line a syntax error, and L=w is never
        // reached.
        EXPECT_EQ(dotenv::load_text("\xEF\xBB\xBFK=v\nL=w\n", env), 0u);
        EXPECT_TRUE(env.vars.empty());
    }
    {
        MapEnv env;
        // C3 opens a two-byte sequence that 28 cannot complete, so loading ends after A.
        EXPECT_EQ(dotenv::load_text("A=1\nB=\xC3\x28\nC=3\n", env), 1u);
        EXPECT_FALSE(env.vars.count("C"));
    }
    {
        MapEnv env;
        // The length is passed explicitly because the string would otherwise end at the NUL: 4
        // bytes for A, 6 for B and 4 for C make 14.
        EXPECT_EQ(dotenv::load_text(std::string("A=1\nB=x\0y\nC=3\n", 14), env), 1u);
        EXPECT_FALSE(env.vars.count("B"));
    }
}

TEST(LoadText, ValuesCannotGrowWithoutBound) {
    // Each line doubles the previous value; the reader must stop once a value
    // passes its limit instead of exhausting memory.
    std::string text = "A0=" + std::string(1000, 'x') + "\n";
    // A0 has 1000 bytes and An would have 1000 times 2^n, so A39 would need over 500 terabytes.
    for (int i = 1; i < 40; ++i)
        text += "A" + std::to_string(i) + "=$A" + std::to_string(i - 1) + "$A" + std::to_string(i - 1) + "\n";
    MapEnv env;
    auto lines = dotenv::load_text(text, env);
    // The text has 40 lines; fewer loaded means the reader stopped early.
    EXPECT_LT(lines, 40u);
    for (const auto& [k, v] : env.vars) EXPECT_LE(v.size(), dotenv::kMaxValueBytes) << k;
}

TEST(LoadFile, ReadsTheLastLineWithoutLineFeedAndIgnoresAFolder) {
    const veldana::test::ScratchDir scratch("veldana-dotenv-");
    const std::filesystem::path& dir = scratch.dir;
    std::filesystem::create_directories(dir / "folder.env");
    { std::ofstream(dir / "a.env", std::ios::binary) << "A=1\r\nB='x y'"; }
    MapEnv env;
    // The block above closes the stream, so the bytes are written out before this read.
    dotenv::load_file(dir / "a.env", env);
    // A folder and a missing file add no variables and raise no error, so the map holds just what
    // a.env defined.
    dotenv::load_file(dir / "folder.env", env);
    dotenv::load_file(dir / "missing.env", env);
    EXPECT_EQ(env.vars, (std::map<std::string, std::string>{{"A", "1"}, {"B", "x y"}}));
}

} // namespace

/*
 * Covers logging from the choice of lines to the bytes on disk. Filter decides by level and
 * target, format_line lays out one line, DailyFile appends it to the file of its UTC day, and
 * NonBlockingWriter takes over such a file and writes queued lines to it. Times are passed in
 * where a date matters, so the midnight change is tested without waiting for it.
 */
#include "logging/filter.hpp"
#include "logging/format.hpp"
#include "logging/writer.hpp"
#include "support/files.hpp"
#include "support/scratch.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace logging = veldana::logging;
using veldana::log::Level;
namespace fs = std::filesystem;

namespace {

// Builds a time point from UTC calendar fields, independent of the machine's time zone.
logging::Clock::time_point at(int y, unsigned m, unsigned d, int h, int min, int s, int micros = 0) {
    using namespace std::chrono;
    return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s) + microseconds(micros);
}

TEST(LogFilter, DefaultsByLongestPrefix) {
    auto f = logging::Filter::defaults();
    // The target has no rule of its own here and takes its level from the "veldana_lib" prefix.
    EXPECT_TRUE(f.enabled(Level::Debug, "veldana_lib::storage::thumbnail"));
    EXPECT_FALSE(f.enabled(Level::Trace, "veldana_lib"));
    EXPECT_TRUE(f.enabled(Level::Info, "python_server"));
    EXPECT_FALSE(f.enabled(Level::Debug, "python_server"));
    EXPECT_FALSE(f.enabled(Level::Info, "curl"));
    EXPECT_TRUE(f.enabled(Level::Info, "mongoc::cluster"));
    // Even errors are dropped for a target that the defaults silence or do not mention.
    EXPECT_FALSE(f.enabled(Level::Error, "panic"));
    EXPECT_FALSE(f.enabled(Level::Error, "something_else"));
}

TEST(LogFilter, VariableReplacesTheDefaultsOrFallsBackWhole) {
    auto f = logging::Filter::from_variable("veldana_lib=warn, veldana_lib::db=TRACE,panic=error");
    // Neither the space after a comma nor the case of a level matters, and the longer prefix wins:
    // auth stays at warn while db::store gets trace.
    EXPECT_FALSE(f.enabled(Level::Info, "veldana_lib::auth"));
    EXPECT_TRUE(f.enabled(Level::Trace, "veldana_lib::db::store"));
    EXPECT_TRUE(f.enabled(Level::Error, "panic"));
    EXPECT_FALSE(f.enabled(Level::Error, "python_server")); // replaced, not merged

    // One invalid directive discards the whole variable, valid ones included.
    auto fallback = logging::Filter::from_variable("panic=error,veldana_lib=loud");
    EXPECT_FALSE(fallback.enabled(Level::Error, "panic"));
    EXPECT_TRUE(fallback.enabled(Level::Debug, "veldana_lib"));

    // Set but empty: nothing at all.
    auto none = logging::Filter::from_variable("");
    EXPECT_FALSE(none.enabled(Level::Error, "veldana_lib"));
    // An unset variable gives the defaults, unlike the empty one above.
    EXPECT_TRUE(logging::Filter::from_variable(std::nullopt).enabled(Level::Debug, "veldana_lib"));

    // A bare level covers every target; a bare target all its levels; off silences.
    auto mixed = logging::Filter::from_variable("warn,veldana_lib,veldana_lib::http=off,,");
    // The empty directives left by the trailing commas are skipped and do not make the variable
    // invalid.
    EXPECT_TRUE(mixed.enabled(Level::Warn, "anything"));
    EXPECT_FALSE(mixed.enabled(Level::Info, "anything"));
    EXPECT_TRUE(mixed.enabled(Level::Trace, "veldana_lib::auth"));
    EXPECT_FALSE(mixed.enabled(Level::Error, "veldana_lib::http::client"));
    for (const char* bad : {"a=b=c", "=info", "a b=info", "x[span]=info"})
        EXPECT_FALSE(logging::Filter::parse(bad).has_value()) << bad;
}

TEST(LogFormat, LineLayout) {
    auto t = at(2026, 12, 14, 17, 52, 33, 123456);
    // The 10 is the width of the thread name column, so "main" is padded on the left with six
    // spaces.
    std::string file = logging::format_line(t, Level::Info, "main", 10, "veldana_lib", "message text",
                                            {{"count", 3}, {"ok", true}, {"path", "/x y"}, {"ratio", 0.5}});
    EXPECT_EQ(file, "2026-12-14T17:52:33.123456Z  INFO       main veldana_lib: message text count=3 ok=true "
                    "path=/x y ratio=0.5\n");
    // With no thread name and a width of zero the column disappears, and an empty field list
    // leaves no trailing space.
    std::string out = logging::format_line(t, Level::Warn, {}, 0, "t", "m", {});
    EXPECT_EQ(out, "2026-12-14T17:52:33.123456Z  WARN t: m\n");
    // Level names fill five characters, which is why the shorter INFO and WARN follow two spaces
    // in the lines above.
    EXPECT_EQ(logging::level_column(Level::Trace), "TRACE");
    EXPECT_EQ(logging::level_column(Level::Error), "ERROR");
    EXPECT_EQ(logging::daily_file_name(at(2026, 1, 2, 23, 59, 59)), "main.log.2026-01-02");
}

using veldana::test::read_file;

TEST(DailyFile, AppendsAndRotatesAtUtcMidnight) {
    const veldana::test::ScratchDir scratch("veldana-daily-file-test-");
    const fs::path& dir = scratch.dir;
    { std::ofstream(dir / "main.log.2026-12-14") << "earlier start\n"; }
    // The day's file already exists with one line, and opening it must append and not truncate.
    auto file = logging::DailyFile::open(dir, at(2026, 12, 14, 23, 59, 0));
    ASSERT_TRUE(file.ok());
    // The time passed with the line selects the file, so this last microsecond still belongs to
    // the 14th and the next write to the 15th.
    file.value()->write("before midnight\n", at(2026, 12, 14, 23, 59, 59, 999999));
    file.value()->write("after midnight\n", at(2026, 12, 15, 0, 0, 0));
    EXPECT_EQ(read_file(dir / "main.log.2026-12-14"), "earlier start\nbefore midnight\n");
    EXPECT_EQ(read_file(dir / "main.log.2026-12-15"), "after midnight\n");
    // A missing folder is reported as an error and is not created.
    EXPECT_FALSE(logging::DailyFile::open(dir / "missing").ok());
}

TEST(NonBlockingWriter, WritesEveryLineBeforeShutdownEnds) {
    const veldana::test::ScratchDir scratch("veldana-writer-test-");
    const fs::path& dir = scratch.dir;
    auto file = logging::DailyFile::open(dir);
    ASSERT_TRUE(file.ok());
    // Read now, because the next step moves the file into the writer.
    fs::path path = file.value()->current_path();
    auto writer = logging::NonBlockingWriter::start(std::move(file).value());
    ASSERT_TRUE(writer.ok());
    for (int i = 0; i < 5000; ++i) writer.value()->push("line " + std::to_string(i) + "\n");
    // Queued lines must be on disk when this returns, since the file is read right after it.
    writer.value()->shutdown();
    writer.value()->push("after shutdown\n");
    std::string text = read_file(path);
    // A full queue may drop lines, so written and dropped are added up. The 5,000 lines plus the
    // one pushed after shutdown, which counts as dropped, make 5,001.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n') + writer.value()->dropped(), 5001);
    EXPECT_EQ(text.find("after shutdown"), std::string::npos);
    EXPECT_NE(text.find("line 4999\n"), std::string::npos);
}

} // namespace

/*
 * Gathers platform facts, paths, log tails, configuration and probe results into one text file,
 * then ends the process with an exit code. run_diagnose collects environment secrets, creates the
 * file, hands both to write_report and closes the file before printing its path. write_report
 * works on its own copy of the redactor and teaches it the values in config.json before the
 * section writers copy any line. A source that cannot be read becomes a note in parentheses within
 * its section, while a failed write to the report is passed up and ends the run.
 */
#include "diagnose/report.hpp"

#include "diagnose/probes.hpp"
#include "platform/env.hpp"
#include "platform/paths.hpp"
#include "platform/utf8.hpp"

#include <mongoc/mongoc.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <fstream>
#include <memory>
#include <sstream>

namespace veldana::diagnose {

namespace fs = std::filesystem;

namespace {

#if defined(__x86_64__)
// Fixed when the program is compiled, so the report names the architecture of the binary rather
// than asking the running machine.
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// Linux file names are arbitrary bytes, so paths pass through here before they join the report
// text. The result is for reading only; files are opened by their original path.
std::string display(const fs::path& p) { return platform::utf8::lossy(p.string()); }

// Copies the strerror text into a string at once, since a later call may reuse its buffer. Error 2
// gives "No such file or directory (os error 2)".
std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Same form as os_error_text, so that stdio and filesystem failures look alike in the report.
std::string error_text(const std::error_code& ec) {
    return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

// Floors to whole seconds first because to_time_t may round or truncate. localtime_r fills the
// caller's own struct, where localtime would share one between threads.
std::tm local(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
    std::tm tm{};
    localtime_r(&secs, &tm);
    return tm;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// Keeps the last `n` items pushed.
class Tail {
public:
    explicit Tail(std::size_t n) : n_(n) {}
    // Adds first and trims after, so the size never stays above n_: with 100 kept, pushing the
    // 101st line drops the first.
    void push(std::string s) {
        lines_.push_back(std::move(s));
        if (lines_.size() > n_) lines_.pop_front();
    }
    const std::deque<std::string>& lines() const { return lines_; }

private:
    std::size_t n_;
    std::deque<std::string> lines_;
};

// Notes an unreadable folder or file in the report and carries on; only a failed report write is
// returned as an error.
Status write_log_tails(ReportFile& report, const Redactor& redactor, const fs::path& log_dir) {
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (ec) return report.write("(could not list " + display(log_dir) + ": " + error_text(ec) + ")\n");
    std::vector<fs::path> files;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        // Uses its own error code, so an entry whose type cannot be read is skipped without ending
        // the listing.
        if (it->is_regular_file(type_ec) && !type_ec) files.push_back(it->path());
    }
    // Directory order is unspecified; sorting by the native bytes gives the sections a stable
    // order.
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    if (files.empty()) return report.write("(no log files found in " + display(log_dir) + ")\n");

    for (const auto& file : files) {
        VELDANA_TRY(report.write("\n--- " + display(file) + " (last 100 lines) ---\n"));
        auto read = read_text_lines(file);
        if (!read) {
            VELDANA_TRY(report.write("(failed to read: " + read.error() + ")\n"));
            continue;
        }
        auto& lines = *read;
        // The comparison keeps the unsigned subtraction from wrapping on short files. With 250
        // lines it starts at index 150, with 40 lines at 0.
        std::size_t from = lines.size() > kTailLines ? lines.size() - kTailLines : 0;
        for (std::size_t i = from; i < lines.size(); ++i) VELDANA_TRY(report.write(redactor.scrub(lines[i]) + "\n"));
    }
    return ok_status();
}

// Filters before it counts: each file contributes its last 100 matching lines, however far apart
// they lie, not the matches among its last 100 lines. A folder that cannot be listed ends in the
// same note as one without matching names.
Status write_sidecar_lines(ReportFile& report, const Redactor& redactor, const fs::path& log_dir) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(log_dir, ec);
    if (!ec) {
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            std::string name = it->path().filename().string();
            // rfind from position 0 is a prefix test: "main.log.1" passes and "old-main.log" does
            // not.
            if (platform::utf8::is_valid(name) && name.rfind("main.log", 0) == 0) entries.push_back(it->path());
        }
    }
    if (entries.empty()) return report.write("(no main.log* found)\n");

    for (const auto& entry : entries) {
        VELDANA_TRY(report.write("\n--- " + display(entry) + " (python_server lines, last 100) ---\n"));
        auto read = read_text_lines(entry);
        if (!read) {
            VELDANA_TRY(report.write("(failed to read: " + read.error() + ")\n"));
            continue;
        }
        auto& lines = *read;
        Tail kept(kTailLines);
        // Matching lines are moved out of the vector that was read, so it must not be used for
        // text after this loop.
        for (auto& line : lines)
            if (line.find("python_server") != std::string::npos) kept.push(std::move(line));
        if (kept.lines().empty()) {
            VELDANA_TRY(report.write("(no python_server entries)\n"));
            continue;
        }
        for (const auto& line : kept.lines()) VELDANA_TRY(report.write(redactor.scrub(line) + "\n"));
    }
    return ok_status();
}

// The config section; `redactor` learns the masked values first, so that a
// secret repeated under an innocent name is masked too.
Status write_config(ReportFile& report, Redactor& redactor, const fs::path& app_data_dir) {
    fs::path path = app_data_dir / "config.json";
    VELDANA_TRY(report.write("config_path: " + display(path) + "\n"));
    std::error_code ec;
    (void)fs::status(path, ec);
    if (ec) return report.write("(config.json does not exist)\n");

    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return report.write("(failed to read: " + os_error_text(errno) + ")\n");
    std::string text;
    char buf[65536];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
        text.append(buf, n);
        // A short read means end of file or an error, and ferror tells them apart. A file of
        // exactly 65536 bytes fills the first read and ends on a second one of 0 bytes.
        if (n < sizeof buf) {
            if (std::ferror(file.get())) return report.write("(failed to read: " + os_error_text(errno) + ")\n");
            break;
        }
    }
    if (!platform::utf8::is_valid(text)) return report.write("(failed to read: stream did not contain valid UTF-8)\n");

    // With exceptions turned off, a syntax error comes back as a discarded value, tested next.
    auto value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return report.write("(config.json is not valid JSON; skipped)\n");
    // The order matters: redact_secrets overwrites the values with "***", so collecting afterwards
    // would learn nothing. The scrub then masks the same texts where they recur under other names.
    // What is learnt here also stays in the caller's redactor for the connectivity section.
    redactor.collect_from(value);
    redact_secrets(value);
    redactor.scrub(value);
    // The replace handler substitutes invalid UTF-8 in strings, where the default one would throw.
    return report.write(value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n");
}

// An unset variable leaves no line at all, not an empty label.
void write_optional_env(std::string& out, const char* label, const char* name) {
    if (auto v = platform::env::var(name)) out += std::string(label) + ": " + *v + "\n";
}

// A second report in the same second, or a name another user took first, gets the next free one.
Expected<ReportFile, int> create_report(std::chrono::system_clock::time_point started, fs::path& path) {
    // Bounded at 100 names, after which the last EEXIST is returned. Other errors return at once,
    // as another name would not cure them. `path` is set on each attempt, so on success it names
    // the file that was created.
    for (int n = 1;; ++n) {
        path =
            platform::paths::temp_dir() / (n == 1 ? report_file_name(started) : numbered_report_file_name(started, n));
        auto report = ReportFile::create(path);
        if (report || report.error() != EEXIST || n == 100) return report;
    }
}

} // namespace

// The expanded name has 36 characters for a four-digit year, well within the buffer.
std::string report_file_name(std::chrono::system_clock::time_point t) {
    std::tm tm = local(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "veldana-diagnose-%Y%m%d-%H%M%S.txt", &tm);
    return buf;
}

std::string numbered_report_file_name(std::chrono::system_clock::time_point t, int n) {
    std::string name = report_file_name(t);
    // The 4 is the length of ".txt", so for n = 2 the name ends in "-2.txt". It must change if the
    // extension does.
    return name.insert(name.size() - 4, "-" + std::to_string(n));
}

std::string rfc3339_local(std::chrono::system_clock::time_point t) {
    std::tm tm = local(t);
    char date[32];
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = date;
    // Flooring keeps the fraction non-negative even before the epoch: -0.25 s becomes second -1
    // plus 750000000 ns, written ".750".
    auto secs = std::chrono::floor<std::chrono::seconds>(t);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    if (nanos != 0) {
        char frac[32];
        // Takes the shortest of three widths that loses nothing: 250000000 ns gives ".250",
        // 1500000 ns gives ".001500", and 1 ns gives ".000000001".
        if (nanos % 1000000 == 0)
            std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(nanos / 1000000));
        else if (nanos % 1000 == 0)
            std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(nanos / 1000));
        else
            std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
        out += frac;
    }
    // tm_gmtoff is in seconds east of UTC. The sign is written separately because an offset such
    // as -30 minutes has zero hours and would lose it; -12600 s is -210 minutes and prints
    // "-03:30".
    long offset = tm.tm_gmtoff / 60;
    char zone[32];
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', std::labs(offset) / 60,
                  std::labs(offset) % 60);
    return out + zone;
}

// Loads the whole file and splits it by bytes, which is sound because a line feed byte never
// occurs inside a multi-byte UTF-8 character. A line may span two reads, since `line` is carried
// over between them.
Expected<std::vector<std::string>, std::string> read_text_lines(const fs::path& path) {
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file) return os_error_text(errno);
    std::vector<std::string> lines;
    std::string line;
    // Stores the line gathered so far, or returns false on invalid UTF-8 and leaves the earlier
    // lines as the result. The clear gives the moved-from string a known empty state for the next
    // line.
    auto finish = [&]() {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!platform::utf8::is_valid(line)) return false;
        lines.push_back(std::move(line));
        line.clear();
        return true;
    };
    char buf[65536];
    for (;;) {
        std::size_t n = std::fread(buf, 1, sizeof buf, file.get());
        for (std::size_t i = 0; i < n; ++i) {
            if (buf[i] == '\n') {
                if (!finish()) return lines;
            } else {
                line += buf[i];
            }
        }
        if (n < sizeof buf) break; // end of file, or a read error, which ends the lines too
    }
    // Keeps a last line without a line feed; a file that ends in one gains no extra empty line.
    if (!line.empty()) finish();
    return lines;
}

Status write_report(ReportFile& report, const Redactor& base_redactor) {
    // The copy leaves the caller's redactor as it was; the values learnt from config.json live
    // only as long as this call.
    Redactor redactor = base_redactor;
    auto app_data = platform::paths::app_data_dir();
    auto logs = platform::paths::log_dir();

    std::string head;
    head += "Veldana diagnose report\n";
    head += "generated: " + rfc3339_local(std::chrono::system_clock::now()) + "\n";
    head += std::string(60, '=') + "\n";
    head += "\n[app]\n";
    head += std::string("version: ") + kAppVersion + "\n";
    head += "name: veldana\n";
    head += "\n[os]\n";
    head += "family: unix\n";
    head += "os: linux\n";
    head += std::string("arch: ") + kArch + "\n";
    write_optional_env(head, "OS env", "OS");
    write_optional_env(head, "processor_arch", "PROCESSOR_ARCHITECTURE");
    write_optional_env(head, "computername", "COMPUTERNAME");
    head += "\n[paths]\n";
    head += "app_data_dir: " + display(app_data) + "\n";
    head += "log_dir: " + display(logs) + "\n";
    head += "queue_dir: " + display(app_data / "queues") + "\n";
    head += "branding_dir: " + display(app_data / "branding") + "\n";
    VELDANA_TRY(report.write(head));

    // The masked values of config.json are learnt before any log line is
    // copied, so that they are masked there as well.
    {
        std::error_code ec;
        fs::path path = app_data / "config.json";
        std::ifstream in(path, std::ios::binary);
        // Opening a directory as a stream can succeed on Linux, hence the extra test. Failures
        // stay silent here because write_config reads the file again and reports the reason.
        if (in && !fs::is_directory(path, ec)) {
            std::stringstream ss;
            ss << in.rdbuf();
            auto value = nlohmann::ordered_json::parse(ss.str(), nullptr, false);
            if (!value.is_discarded()) redactor.collect_from(value);
        }
    }

    VELDANA_TRY(report.write("\n[logs]\n"));
    VELDANA_TRY(write_log_tails(report, redactor, logs));
    VELDANA_TRY(report.write("\n[python_sidecar_tail]\n"));
    VELDANA_TRY(write_sidecar_lines(report, redactor, logs));
    VELDANA_TRY(report.write("\n[config]\n"));
    VELDANA_TRY(write_config(report, redactor, app_data));
    VELDANA_TRY(report.write("\n[connectivity]\n"));
    VELDANA_TRY(probe_connectivity(report, redactor));
    return ok_status();
}

void run_diagnose() {
    // Without this, writing to a closed pipe or socket would kill the process instead of returning
    // an error.
    std::signal(SIGPIPE, SIG_IGN);
    // libmongoc would otherwise write its own lines to standard error.
    mongoc_log_set_handler(nullptr, nullptr);
    // Used for the file name only; the "generated" line reads the clock again.
    auto started = std::chrono::system_clock::now();
    fs::path path;

    Redactor redactor;
    redactor.collect_from_environment();

    // Does not return, so the code after each check can rely on success. _Exit flushes no stdio
    // buffers, which is why the message is flushed first.
    auto fail = [](const AppError& e) {
        std::string msg = "diagnose: failed to write report: " + e.text() + "\n";
        std::fputs(msg.c_str(), stderr);
        std::fflush(stderr);
        // Probe threads may still be blocked in a client call; end without unwinding.
        std::_Exit(2);
    };

    auto report = create_report(started, path);
    if (!report) fail(AppError::io_errno(report.error()));
    if (auto st = write_report(report.value(), redactor); !st) fail(st.error());
    // _Exit runs no destructors, so the file is closed by hand, and the path is printed only once
    // that has succeeded.
    if (auto st = report.value().close(); !st) fail(st.error());

    std::string out = display(path) + "\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace veldana::diagnose

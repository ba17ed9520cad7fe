#pragma once

#include "diagnose/redact.hpp"
#include "diagnose/report_file.hpp"
#include "error/expected.hpp"

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The plain-text diagnostic report of "--diagnose": platform, folders, log
// tails, the sidecar's log lines, config.json with its secrets masked, and the
// connectivity probes. It loads no .env file and sets up no logging.
namespace veldana::diagnose {

inline constexpr const char* kAppVersion = "3.3.1";
inline constexpr std::size_t kTailLines = 100;

// Writes the report to {temp}/veldana-diagnose-{%Y%m%d-%H%M%S}.txt, a new file of
// the user's alone (numbered "-2", "-3", … when that name is taken), prints its
// path and exits 0; on the first failed write prints
// "diagnose: failed to write report: {}" to standard error and exits 2.
[[noreturn]] void run_diagnose();

// "veldana-diagnose-{%Y%m%d-%H%M%S}.txt" in local time.
std::string report_file_name(std::chrono::system_clock::time_point t);
// The same name with "-{n}" before its extension, for when that name is taken.
std::string numbered_report_file_name(std::chrono::system_clock::time_point t, int n);
// RFC 3339 in local time with a "+hh:mm" offset and 0, 3, 6 or 9 fraction digits.
std::string rfc3339_local(std::chrono::system_clock::time_point t);

// The lines of a text file up to its end or its first line that is not valid
// UTF-8; the line feed and a carriage return before it are removed. False when
// the file cannot be opened: then the system's text for why.
Expected<std::vector<std::string>, std::string> read_text_lines(const std::filesystem::path& path);

// Every section of the report after the file is open.
Status write_report(ReportFile& report, const Redactor& redactor);

} // namespace veldana::diagnose

#pragma once

#include "diagnose/redact.hpp"
#include "diagnose/report_file.hpp"

#include <chrono>
#include <string>

// The [connectivity] section of the diagnostic report: can the MongoDB server
// and the Qdrant store be reached, using only the process environment.
namespace veldana::diagnose {

inline constexpr std::chrono::seconds kProbeLimit{5};

// The outcome texts of the "mongodb: {}" and "qdrant: {}" lines.
std::string probe_mongodb(std::chrono::milliseconds limit = kProbeLimit);
std::string probe_qdrant(std::chrono::milliseconds limit = kProbeLimit);
// QDRANT_URL, else QDRANT_HOST verbatim, else "http://localhost:6333"; trailing
// "/" trimmed, then one "/" appended.
std::string qdrant_probe_url();

// Runs both probes, one after the other, and writes their lines (scrubbed).
// Only a write failure is returned.
Status probe_connectivity(ReportFile& report, const Redactor& redactor);

} // namespace veldana::diagnose

#pragma once

#include "error/result.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

// The release manifest the updater fetches (its form is in the README) and the
// version order that decides whether it offers something newer.
namespace veldana::shell::plugins::update_manifest {

// The manifest's platform key of this build.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Release {
    std::string version;   // as written, without a leading "v"
    std::string url;       // https address of the package
    std::string signature; // base64 of the package's minisign signature file
    std::string notes;
    std::string pub_date;
    nlohmann::json raw;
};

// The release for `platform`; a validation error names what is missing.
Result<Release> parse(const nlohmann::json& manifest, std::string_view platform = kPlatform);

// Semantic-version order (pre-releases before their release, build metadata
// ignored); none when either text is not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// Whether a package's signed trusted comment names `version`: its "version:"
// field as that version, or, without one, the signed file name holding it whole
// ("veldana_3.4.0_amd64.tar.gz"). The manifest is not signed, so only this
// tells which release the signed bytes are; a validation error otherwise.
Status signed_for_version(std::string_view trusted_comment, std::string_view version);

} // namespace veldana::shell::plugins::update_manifest

#pragma once
// The release manifest that the update endpoints serve, and the choice of its platform entry.
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/shell/update/semver.hpp"

namespace kivo::shell {

struct PlatformEntry {
  std::string url;
  std::string signature;  // the whole minisign signature file as Base64
};

struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as given
  // With `platforms` absent, `single` holds the top-level url and signature.
  std::optional<std::map<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> single;
  json::Value raw;
};

// Error: the value is not a release manifest (its text says why).
std::expected<ReleaseManifest, std::string> parse_release_manifest(const json::Value& value);

// The entry for the first of `keys` that the manifest has; without `platforms`, the top-level one.
std::optional<PlatformEntry> select_platform(const ReleaseManifest& manifest,
                                             const std::vector<std::string>& keys);

// "windows-x86_64-<installer kind>", then "windows-x86_64".
std::vector<std::string> platform_keys(std::string_view installer_kind);

bool is_rfc3339_date_time(std::string_view text);

}  // namespace kivo::shell

/*
 * Validates the JSON of a release manifest, turns it into a ReleaseManifest and picks the download
 * entry for an installer kind. A manifest has one of two shapes: a `platforms` object with an
 * entry per key, or one url and signature at the top level, and the parser fills either platforms
 * or single accordingly. select_platform reads whichever is set, trying keys in the order
 * platform_keys lists them. Parsing stops at the first invalid field and returns a message instead
 * of a partial result.
 */
#include "kivo/shell/update/release_manifest.hpp"

namespace kivo::shell {
namespace {

using Result = std::expected<ReleaseManifest, std::string>;

std::unexpected<std::string> invalid(std::string why) {
  return std::unexpected("the release manifest is not valid: " + std::move(why));
}

// An optional text member: absent or null gives none; another type is an error.
std::expected<std::optional<std::string>, std::string> optional_text(const json::Value& object,
                                                                     const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(std::string("`") + key + "` is not a string");
  return std::optional<std::string>(it->get<std::string>());
}

bool is_absolute_url(std::string_view url) {
  const std::size_t colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return false;
  }
  return colon + 3 < url.size();
}

std::expected<PlatformEntry, std::string> read_entry(const json::Value& object,
                                                     const std::string& where) {
  if (!object.is_object()) return std::unexpected(where + " is not an object");
  auto url = optional_text(object, "url");
  auto sig = optional_text(object, "signature");
  // Both results must be known to hold a value before the inner optionals are looked at, as
  // dereferencing a failed std::expected is undefined.
  if (!url) return std::unexpected(where + ": " + url.error());
  if (!sig) return std::unexpected(where + ": " + sig.error());
  if (!*url) return std::unexpected(where + " has no `url`");
  if (!*sig) return std::unexpected(where + " has no `signature`");
  if (!is_absolute_url(**url)) return std::unexpected(where + ": `url` is not an absolute URL");
  return PlatformEntry{std::move(**url), std::move(**sig)};
}

// A range that runs past the end gives false, so callers can probe an offset without checking the
// length first.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Does no checking of its own: digits must have passed for the same range, or the sum is
// meaningless or reads out of bounds.
int number(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

}  // namespace

// Tests the fixed positions first, then the value ranges, then the optional fraction and the
// required zone. "2024-02-29T23:59:60Z" passes: 2024 is a leap year, so February has 29 days, and
// second 60 is allowed for leap seconds.
bool is_rfc3339_date_time(std::string_view s) {
  // YYYY-MM-DD "T" hh:mm:ss [.fraction] ("Z" / ("+" / "-") hh:mm)
  if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2)) {
    return false;
  }
  const int year = number(s, 0, 4), month = number(s, 5, 2), day = number(s, 8, 2);
  const int hour = number(s, 11, 2), minute = number(s, 14, 2), second = number(s, 17, 2);
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int days = kDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (day < 1 || day > days || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // Requiring exactly six characters from the sign onwards rejects trailing text and also keeps
    // s[i + 3] in range.
    return i + 6 == s.size() && digits(s, i + 1, 2) && s[i + 3] == ':' && digits(s, i + 4, 2) &&
           number(s, i + 1, 2) <= 23 && number(s, i + 4, 2) <= 59;
  }
  return false;
}

Result parse_release_manifest(const json::Value& value) {
  if (!value.is_object()) return invalid("not a JSON object");
  ReleaseManifest m;
  m.raw = value;

  // `name` is read only when `version` is absent; a `version` that is null or of another type is
  // an error and does not fall back.
  const json::Value* version = nullptr;
  if (auto it = value.find("version"); it != value.end()) {
    version = &*it;
  } else if (auto alt = value.find("name"); alt != value.end()) {
    version = &*alt;
  }
  if (!version) return invalid("missing `version`");
  if (!version->is_string()) return invalid("`version` is not a string");
  std::string_view version_text = version->get_ref<const std::string&>();
  // Releases are often tagged "v1.2.3".
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto parsed = parse_semver(version_text);
  if (!parsed) return invalid("`version`: " + parsed.error());
  m.version = std::move(*parsed);

  auto notes = optional_text(value, "notes");
  if (!notes) return invalid(notes.error());
  m.notes = std::move(*notes);
  auto date = optional_text(value, "pub_date");
  if (!date) return invalid(date.error());
  if (*date && !is_rfc3339_date_time(**date)) return invalid("`pub_date` is not an RFC 3339 date");
  m.pub_date = std::move(*date);

  auto platforms = value.find("platforms");
  // A null `platforms` counts as absent and leads to the top-level entry. An empty object gives an
  // empty map, in which select_platform finds nothing.
  if (platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid("`platforms` is not an object");
    std::map<std::string, PlatformEntry> entries;
    for (auto it = platforms->begin(); it != platforms->end(); ++it) {
      // Entries for other platforms are checked as well, so one bad entry rejects the whole
      // manifest.
      auto entry = read_entry(it.value(), "platform `" + it.key() + "`");
      if (!entry) return invalid(entry.error());
      entries.emplace(it.key(), std::move(*entry));
    }
    m.platforms = std::move(entries);
  } else {
    auto entry = read_entry(value, "the manifest");
    if (!entry) return invalid(entry.error());
    m.single = std::move(*entry);
  }
  return m;
}

std::optional<PlatformEntry> select_platform(const ReleaseManifest& manifest,
                                             const std::vector<std::string>& keys) {
  // In the single-entry shape the keys play no part: the one entry answers for whatever is asked.
  if (!manifest.platforms) return manifest.single;
  for (const auto& key : keys) {
    if (auto it = manifest.platforms->find(key); it != manifest.platforms->end()) return it->second;
  }
  return std::nullopt;
}

std::vector<std::string> platform_keys(std::string_view installer_kind) {
  // The order matters because select_platform takes the first hit: for the kind "msi",
  // windows-x86_64-msi wins over the general windows-x86_64.
  return {"windows-x86_64-" + std::string(installer_kind), "windows-x86_64"};
}

}  // namespace kivo::shell

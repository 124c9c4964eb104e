/*
 * Prepares the split redirect policy and writes it as the byte record the driver takes. Paths are
 * parsed by Windows rules with plain string code, so nothing here touches the file system.
 * build_redirect_policy comes first and gives a policy with sorted, distinct applications but no
 * process ids; collect_root_pids then fills those in, and encode_split_driver_policy_record lays
 * the result out. Failures return as CodedError values, and the size limits are tested again on
 * encoding.
 */
#include "split/split.hpp"

#include <algorithm>
#include <set>

#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

bool is_separator(char c) {
  return c == '\\' || c == '/';
}
bool is_ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A Windows path taken apart: its prefix (a drive, or the server and share of a UNC, device or
// verbatim path), whether a root separator follows, and the names after it.
struct WindowsPath {
  // The prefix is an owned copy because a UNC prefix is rebuilt, but the names are views into the
  // parsed text, so that text must outlive this struct.
  std::string prefix;
  bool rooted = false;
  std::vector<std::string_view> names;
};

// Runs of separators count as one, and leading or trailing ones add nothing: "a//b\" gives "a" and
// "b". No name is ever empty, and text made only of separators gives an empty list.
std::vector<std::string_view> split_names(std::string_view text) {
  std::vector<std::string_view> names;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_separator(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_separator(text[i])) ++i;
    if (i > start) names.push_back(text.substr(start, i - start));
  }
  return names;
}

WindowsPath parse_windows_path(std::string_view path) {
  WindowsPath parsed;
  if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
    // \\server\share, \\.\device, \\?\C: — the first two names belong to the prefix.
    std::vector<std::string_view> names = split_names(path.substr(2));
    // The prefix is rebuilt with backslashes, so "//srv/share/x" and "\\srv\share\x" both give the
    // prefix "\\srv\share" and the one name "x". With fewer than two names the prefix holds just
    // what is there.
    parsed.prefix = "\\\\";
    std::size_t taken = std::min<std::size_t>(2, names.size());
    for (std::size_t i = 0; i < taken; ++i) {
      if (i > 0) parsed.prefix += '\\';
      parsed.prefix += names[i];
    }
    parsed.rooted = true;
    parsed.names.assign(names.begin() + static_cast<std::ptrdiff_t>(taken), names.end());
    return parsed;
  }
  std::string_view rest = path;
  if (rest.size() >= 2 && is_ascii_letter(rest[0]) && rest[1] == ':') {
    parsed.prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  // Tested after the drive is cut off, which keeps "C:app.exe" (relative to the drive's current
  // folder) apart from "C:\app.exe".
  parsed.rooted = !rest.empty() && is_separator(rest.front());
  parsed.names = split_names(rest);
  return parsed;
}

// Judges the shape of the path only: "C:\" and "\\srv\share" fail for want of a name, and
// "C:\Apps\.." fails on its last name. Neither the extension nor the file's existence is looked
// at.
bool names_an_executable(std::string_view path) {
  if (path.empty()) return false;
  WindowsPath parsed = parse_windows_path(path);
  if (parsed.names.empty()) return false;  // a bare root, drive or share
  std::string_view last = parsed.names.back();
  return last != "." && last != "..";
}

struct PathOrder {
  bool operator()(const std::string& a, const std::string& b) const {
    return windows_path_less(a, b);
  }
};

// Writes low byte first, so 443 (0x01BB) becomes BB 01. The vector is not grown; the caller must
// have sized it to hold both bytes.
void put_u16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
  out[at] = static_cast<std::uint8_t>(v & 0xff);
  out[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put_u32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

CodedError too_many_rules() {
  return {"SPLIT_REDIRECT_TOO_MANY_RULES", "split redirect policy exceeds 64 applications"};
}
CodedError too_many_roots() {
  return {"SPLIT_REDIRECT_TOO_MANY_ROOT_PIDS", "split redirect policy exceeds 64 running roots"};
}

}  // namespace

// Compares name by name, not as raw text: "C:\a\z" sorts before "C:\a-b\c" because "a" is less
// than "a-b", although '-' is less than '\'. Kind and number of separators don't matter, but
// letter case does, in the drive too.
bool windows_path_less(std::string_view a, std::string_view b) {
  WindowsPath pa = parse_windows_path(a);
  WindowsPath pb = parse_windows_path(b);
  if (pa.prefix != pb.prefix) return pa.prefix < pb.prefix;
  if (pa.rooted != pb.rooted) return !pa.rooted;
  return std::lexicographical_compare(pa.names.begin(), pa.names.end(), pb.names.begin(),
                                      pb.names.end());
}

// "C:x" is refused because it depends on the drive's current folder, and "\x" because it depends
// on the current drive. For the double separator form, the third character must begin a name.
bool is_windows_absolute_path(std::string_view path) {
  if (path.size() >= 3 && is_ascii_letter(path[0]) && path[1] == ':' && is_separator(path[2])) {
    return true;
  }
  return path.size() >= 3 && is_separator(path[0]) && is_separator(path[1]) &&
         !is_separator(path[2]);
}

// One bad path refuses the whole list. The set drops repeated paths and fixes the order, which
// later decides each application's index in the driver record.
std::expected<SplitRedirectPolicy, CodedError> build_redirect_policy(
    std::vector<std::string> applications, std::uint32_t service_pid, std::uint16_t listener_port) {
  if (listener_port == 0) {
    return std::unexpected(CodedError{"SPLIT_REDIRECT_INVALID_PORT",
                                      "the transparent TCP proxy port must be non-zero"});
  }
  std::set<std::string, PathOrder> sorted;
  for (auto& path : applications) {
    if (!names_an_executable(path)) {
      return std::unexpected(CodedError{"SPLIT_REDIRECT_INVALID_APP",
                                        "redirected application path must name an executable"});
    }
    sorted.insert(std::move(path));  // an equal spelling met earlier stays
  }
  if (sorted.empty()) {
    return std::unexpected(
        CodedError{"SPLIT_REDIRECT_EMPTY_POLICY", "split redirect policy has no applications"});
  }
  // Counted after duplicates are gone, so many spellings of one path use up a single place.
  if (sorted.size() > kSplitMaxApplications) return std::unexpected(too_many_rules());
  SplitRedirectPolicy policy;
  policy.applications.assign(sorted.begin(), sorted.end());
  policy.servicePid = service_pid;
  policy.listenerPort = listener_port;
  return policy;
}

std::expected<SplitRedirectPolicy, CodedError> collect_root_pids(SplitRedirectPolicy policy,
                                                                 std::vector<std::uint32_t> pids) {
  // std::unique removes only neighbouring repeats, so the sort must come first: 7, 3, 7 becomes 3,
  // 7, 7 and then 3, 7.
  std::sort(pids.begin(), pids.end());
  pids.erase(std::unique(pids.begin(), pids.end()), pids.end());
  if (pids.size() > kSplitMaxRootPids) return std::unexpected(too_many_roots());
  policy.rootPids = std::move(pids);
  return policy;
}

std::expected<std::vector<std::uint8_t>, CodedError> encode_split_driver_policy_record(
    const SplitRedirectPolicy& policy) {
  // The counts guard the fixed slots of the record, whoever built the policy.
  if (policy.applications.empty()) {
    return std::unexpected(
        CodedError{"SPLIT_REDIRECT_EMPTY_POLICY", "split redirect policy has no applications"});
  }
  if (policy.applications.size() > kSplitMaxApplications) return std::unexpected(too_many_rules());
  if (policy.rootPids.size() > kSplitMaxRootPids) return std::unexpected(too_many_roots());

  const std::size_t count = policy.applications.size();
  // Sized once for the header and all entries and filled with zeros, so root slots beyond the
  // count stay zero and the writes below need no growth.
  std::vector<std::uint8_t> record(kSplitPolicyHeaderSize + kSplitApplicationEntrySize * count, 0);
  put_u32(record, 0, kSplitPolicyVersion);
  put_u32(record, 4, policy.servicePid);
  put_u16(record, 8, policy.listenerPort);
  put_u16(record, 10, 0);
  put_u32(record, 12, static_cast<std::uint32_t>(count));
  put_u32(record, 16, static_cast<std::uint32_t>(policy.rootPids.size()));
  for (std::size_t i = 0; i < policy.rootPids.size(); ++i) {
    put_u32(record, 20 + 4 * i, policy.rootPids[i]);
  }
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t entry = kSplitPolicyHeaderSize + kSplitApplicationEntrySize * k;
    std::u16string units = platform::utf8_to_utf16(policy.applications[k]);
    // The length is in UTF-16 units, where a character outside the basic plane takes two. One unit
    // is held back so that a terminating NUL always fits.
    if (units.size() > kSplitImagePathUnits - 1) {
      return std::unexpected(CodedError{"SPLIT_REDIRECT_PATH_TOO_LONG",
                                        "redirected application path exceeds driver capacity"});
    }
    put_u32(record, entry + 0, static_cast<std::uint32_t>(k));
    put_u32(record, entry + 4, 1);  // appFlags
    for (std::size_t u = 0; u < units.size(); ++u) {
      put_u16(record, entry + 8 + 2 * u, static_cast<std::uint16_t>(units[u]));
    }
    // The NUL units and appReserved are the zeros the record started with.
  }
  return record;
}

}  // namespace kivo::service

/*
 * Parses, orders and prints semantic versions. parse_semver cuts the text from the right, first
 * the build metadata, then the pre-release, and last the three numbers, checking each piece as it
 * goes. Comparison runs the other way, from the numbers to the pre-release to the build metadata.
 * The identifier lists are stored without their dots, which text() puts back, so a parsed version
 * prints as it was read.
 */
#include "kivo/shell/update/semver.hpp"

#include <algorithm>
#include <limits>

namespace kivo::shell {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Accepts "0" but not "01", so that each number has just one spelling.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected("invalid " + std::string(what) + " number");
  if (s.size() > 1 && s[0] == '0') {
    return std::unexpected("invalid leading zero in " + std::string(what) + " number");
  }
  std::uint64_t v = 0;
  for (char c : s) {
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. The maximum is
    // 18446744073709551615: with v at 1844674407370955161 a final 5 still fits, while for 6 the
    // limit drops to 1844674407370955160 and the number is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) {
      return std::unexpected(std::string(what) + " number is too large");
    }
    v = v * 10 + d;
  }
  return v;
}

std::expected<std::vector<std::string>, std::string> parse_identifiers(std::string_view s,
                                                                       bool pre_release) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    const std::string_view id =
        s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty identifier fails here too, which catches "1.0.0-", "1.0.0-a..b" and a trailing dot.
    if (!is_identifier(id)) {
      return std::unexpected(pre_release ? "invalid pre-release identifier"
                                         : "invalid build metadata identifier");
    }
    // The ban covers purely numeric pre-release identifiers: "01a" passes as alphanumeric, and
    // build metadata may hold "01".
    if (pre_release && is_digits(id) && id.size() > 1 && id[0] == '0') {
      return std::unexpected("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

// Numeric identifiers compare by value and sort before alphanumeric ones; alphanumeric ones compare
// byte for byte; a shorter list that is a prefix of a longer one sorts first.
std::strong_ordering compare_identifiers(const std::vector<std::string>& a,
                                         const std::vector<std::string>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    const bool an = is_digits(a[i]);
    const bool bn = is_digits(b[i]);
    if (an && bn) {
      // Without leading zeros the longer number is the greater one.
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
      if (auto c = a[i].compare(b[i]) <=> 0; c != 0) return c;
    } else if (an != bn) {
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i].compare(b[i]) <=> 0; c != 0) {
      return c;
    }
  }
  return a.size() <=> b.size();
}

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // 1.0.0 ranks above 1.0.0-rc. This has to be settled here, because compare_identifiers would
  // sort the empty list first.
  if (a.pre.empty() != b.pre.empty()) {
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  if (auto c = compare_identifiers(a.pre, b.pre); c != 0) return c;
  // Build metadata breaks the remaining tie, so 1.0.0 sorts before 1.0.0+1 and Updater::check
  // would offer the latter as newer.
  return compare_identifiers(a.build, b.build);
}

std::string SemVer::text() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("empty string, expected a semver version"));
  SemVer v;
  std::string_view rest = text;
  // The '+' must be split off before the '-' is looked for, because build identifiers may contain
  // dashes: in "1.2.3+a-b" the dash belongs to the build metadata.
  const std::size_t plus = rest.find('+');
  if (plus != std::string_view::npos) {
    auto build = parse_identifiers(rest.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    v.build = std::move(*build);
    rest = rest.substr(0, plus);
  }
  // Only the first dash separates; later ones stay in the identifier, so "1.0.0-x-y" gives the
  // single identifier "x-y".
  const std::size_t dash = rest.find('-');
  if (dash != std::string_view::npos) {
    auto pre = parse_identifiers(rest.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    v.pre = std::move(*pre);
    rest = rest.substr(0, dash);
  }
  const std::size_t d1 = rest.find('.');
  const std::size_t d2 = d1 == std::string_view::npos ? d1 : rest.find('.', d1 + 1);
  if (d1 == std::string_view::npos || d2 == std::string_view::npos ||
      rest.find('.', d2 + 1) != std::string_view::npos) {
    return std::unexpected(std::string("expected MAJOR.MINOR.PATCH"));
  }
  auto major = parse_number(rest.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(rest.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(rest.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

}  // namespace kivo::shell

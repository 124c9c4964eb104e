// The client identification headers and the Windows version they carry.
#include "kivo/tunnel/client_headers.hpp"

#include <charconv>

#include "kivo/platform/paths.hpp"

namespace kivo::client {
namespace {

constexpr std::string_view kCurrentVersionKey = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

// Type and size are both checked before the number is read, so a value of another kind gives none
// instead of a meaningless number.
std::optional<std::uint32_t> dword_value(platform::RegistryKey& key, std::string_view name) {
  auto v = key.value(name);
  if (!v || v->type != platform::RegistryType::Dword || v->size != 4) return std::nullopt;
  return v->dword;
}

// An unsigned 32-bit decimal number: an optional "+", then digits only.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // std::from_chars accepts no plus sign, so one is removed by hand; "++5" still fails on the
  // second.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Parsing stops at the first non-digit without an error, so the end must be checked too: that
  // refuses "22631a", while `ec` refuses 4294967296 as too large.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> client_platform_headers(
    const std::optional<std::string>& os_version) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"X-Client-Platform", "windows"},
      {"X-Client-App-Version", std::string(kClientAppVersion)},
      {"X-Client-Distribution-Channel", "direct"},
  };
  // Trimming only decides whether the text is blank.
  if (os_version && !platform::trim(*os_version).empty()) {
    headers.emplace_back("X-Client-OS-Version", *os_version);
  }
  return headers;
}

std::optional<std::string> windows_os_version(const TunnelContext& ctx) {
  auto key = ctx.registry.open(platform::RegistryRoot::LocalMachine, kCurrentVersionKey);
  if (!key) return std::nullopt;
  const auto major = dword_value(*key, "CurrentMajorVersionNumber");
  const auto minor = dword_value(*key, "CurrentMinorVersionNumber");
  std::optional<std::string> build_text;
  if (auto v = key->value("CurrentBuildNumber");
      v && v->type == platform::RegistryType::String && v->size > 0) {
    // Copied into an own string because `v` ends with this if statement.
    build_text = std::string(platform::trim(v->text));
  }
  key.reset();
  if (!major || !minor || !build_text) return std::nullopt;
  const auto build = parse_u32(*build_text);
  if (!build || *build == 0) return std::nullopt;
  // The build is printed from the parsed number, so "+22631" and "022631" both come out as 22631.
  // With major 10 and minor 0 the result is "10.0.22631".
  return std::to_string(*major) + "." + std::to_string(*minor) + "." + std::to_string(*build);
}

}  // namespace kivo::client

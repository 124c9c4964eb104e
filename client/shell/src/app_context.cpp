/*
 * Builds the fixed description of the application: package, window, bundle, updater, permissions
 * and page assets. The helpers below look up a window in that description by label and form the
 * address its page is loaded from. The only step that can fail is parsing the built-in version,
 * which comes before anything else is filled in.
 */
#include "kivo/shell/app_context.hpp"

#include "kivo/platform/base64.hpp"
#include "kivo/shell/build_settings.hpp"

namespace kivo::shell {
namespace {

// Hex text to bytes; the generated asset table carries the script's digest as hex.
std::string hex_bytes(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
  };
  std::string out;
  // Testing i + 1 keeps an empty string from underflowing and drops an odd last digit: "4a6F"
  // gives the bytes 0x4a 0x6f, "4a6" only 0x4a. A character that is no hex digit counts as 0.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(nibble(hex[i]) << 4 | nibble(hex[i + 1]));
  }
  return out;
}

}  // namespace

std::expected<AppContext, std::string> build_app_context() {
  auto version = parse_semver(build_settings::kVersion);
  if (!version)
    return std::unexpected("the program's version is no semantic version: " + version.error());

  AppContext c;
  c.identifier = "ru.vantiro.kivovpn";
  c.package = PackageInfo{"Kivo VPN", *version, "Kivo VPN", "Kivo VPN Windows client",
                          "kivo-vpn-windows-client"};

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Kivo VPN";
  main.width = 1180;
  main.height = 760;
  main.min_width = 960;
  main.min_height = 640;
  c.windows.push_back(std::move(main));

  c.bundle.icons = {"icons/icon.ico", "icons/icon.png"};
  c.bundle.resources = {"bin/xray", "bin/tuic", "bin/hysteria", "bin/kivo-tunnel-service"};
  c.bundle.webview_install_mode = "downloadBootstrapper (silent)";
  c.bundle.frontend_dist = "../dist";
  c.bundle.dev_url = "http://localhost:1420";

  c.updater.endpoints = {std::string(build_settings::kUpdateEndpoint1),
                         std::string(build_settings::kUpdateEndpoint2)};
  c.updater.pubkey = std::string(build_settings::kUpdatePublicKey);
  c.updater.install_mode = "passive";
  c.installer_kind = std::string(build_settings::kInstallerKind);

  c.permissions = build_permission_set(build_settings::kTelegramLinkHost);
  // The context keeps a pointer to the table, not a copy, so the table must outlive it.
  c.assets = &built_page_assets();
  // A Content-Security-Policy hash source is the base64 of the raw digest, not of its hex text: 64
  // hex digits become 32 bytes, then 44 base64 characters. Without a digest no source is added.
  if (!c.assets->script_sha256_hex.empty()) {
    c.script_hash_sources.push_back(
        "'sha256-" + platform::base64_encode(hex_bytes(c.assets->script_sha256_hex)) + "'");
  }
  c.icon = WindowIcon{16, 16, default_window_icon_rgba()};
  return c;
}

// Returns the first window with the label, or null. The pointer goes into context.windows, so it
// is valid only while that vector is alive and unchanged.
const WindowConfig* find_window(const AppContext& context, std::string_view label) {
  for (const auto& w : context.windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Leading slashes are stripped before one is added, so "index.html" and "/index.html" give the
// same address.
std::string page_address(const WindowConfig& window) {
  std::string_view url = window.url;
  while (url.starts_with('/')) url.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

}  // namespace kivo::shell

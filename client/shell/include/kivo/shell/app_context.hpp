#pragma once
// The program's fixed configuration: identity, window, installer settings, update settings, page
// permissions and the page assets. Built once at start-up; there is no configuration file.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/shell/assets.hpp"
#include "kivo/shell/permissions.hpp"
#include "kivo/shell/update/semver.hpp"
#include "kivo/shell/update/updater.hpp"

namespace kivo::shell {

struct PackageInfo {
  std::string name;  // the product name
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the page assets
  std::string title;
  int width = 0;
  int height = 0;
  std::optional<int> min_width;
  std::optional<int> min_height;
  bool resizable = true;
};

// Carried for the installer, which is outside this program.
struct BundleSettings {
  std::vector<std::string> icons;
  std::vector<std::string> resources;  // programs installed beside the client
  std::string webview_install_mode;
  std::string frontend_dist;
  std::string dev_url;
};

// The default window icon: 16 x 16 pixels, 8-bit RGBA, rows from the top.
struct WindowIcon {
  int width = 16;
  int height = 16;
  std::string_view rgba;
};

struct AppContext {
  std::string identifier;
  PackageInfo package;
  std::vector<WindowConfig> windows;
  BundleSettings bundle;
  UpdaterSettings updater;
  std::string installer_kind;  // the kind of installer that installs this build
  PermissionSet permissions;
  std::optional<std::string> content_security_policy;  // none: the page is served without one
  std::vector<std::string> script_hash_sources;        // for every page, unused without a policy
  const AssetTable* assets = nullptr;
  WindowIcon icon;
};

// The fixed configuration of this build. Error only when the built-in version text is no semantic
// version.
std::expected<AppContext, std::string> build_app_context();

// The window of that label, if the configuration has one.
const WindowConfig* find_window(const AppContext& context, std::string_view label);

// The shell's own scheme; the page's origin is "kivo://localhost".
inline constexpr std::string_view kAppScheme = "kivo";
inline constexpr std::string_view kAppOrigin = "kivo://localhost";

// The address at which a window's page is served ("index.html" -> "kivo://localhost/index.html").
std::string page_address(const WindowConfig& window);

// The 16 x 16 default window icon of this build.
std::string_view default_window_icon_rgba();

}  // namespace kivo::shell

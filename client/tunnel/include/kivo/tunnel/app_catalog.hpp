#pragma once
// The catalogue of applications shown for split tunnelling: the programs behind the visible
// windows (running) and those registered under the Uninstall and App Paths keys, one entry per
// application identity.
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/platform/registry.hpp"
#include "kivo/tunnel/app_state.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// One application found on the computer.
struct AppCatalogCandidate {
  std::string path;
  std::string name;
  bool running = false;
  bool operator==(const AppCatalogCandidate&) const = default;
};

// One entry of the catalogue the front end shows.
struct AppCatalogEntry {
  std::string appPath;
  std::string appName;
  bool isRunning = false;
  bool vpnEnabled = false;
  bool operator==(const AppCatalogEntry&) const = default;
};

// The compact JSON array of entries, in catalogue order.
std::string app_catalog_to_json(const std::vector<AppCatalogEntry>& entries);

// The visible windows' programs (running), then the Uninstall entries, then the App Paths entries,
// of HKCU, HKLM and HKLM's WOW6432Node each. "APP_CATALOG_WINDOW_ENUM_FAILED" "Could not enumerate
// visible application windows" only when the window enumeration fails. Takes no lock.
std::expected<std::vector<AppCatalogCandidate>, AppError> collect_app_catalog_candidates(
    const TunnelContext& ctx);
// One entry per identity (the first candidate's name; a running candidate's path and flag win),
// in identity order with the running entries first; `vpnEnabled` false.
std::vector<AppCatalogEntry> merge_app_catalog(const std::vector<AppCatalogCandidate>& candidates);
// Under the lock: the collected candidates plus one per stored rule, merged, with `vpnEnabled`
// where an enabled "throughVpn" rule has the entry's identity. Saves nothing.
std::expected<std::vector<AppCatalogEntry>, AppError> merge_catalog_into_state(
    AppState& state, std::vector<AppCatalogCandidate> candidates);
// Under the lock: every rule of the application's identity gets the display name, the mode
// ("throughVpn" when enabled, else "direct") and `enabled` true; a rule for the path is appended
// when none has it (ASCII case aside). Saves; answers the whole rule list.
std::expected<std::vector<SplitTunnelRule>, AppError> set_app_catalog_rule(
    const TunnelContext& ctx, AppState& state, std::string_view app_path, bool enabled);

// The application identity: "chatgpt", "store:{package}:{file}", "desktop:{clean name}:{file}" or
// "desktop-exe:{stem}".
std::string app_catalog_id(std::string_view path, std::string_view name);
// The loose name key: lower case, the last "\\" part, ".exe" and ".root" ends and the words
// " desktop" and " application" removed, only ASCII letters and digits kept.
std::string app_match_key(std::string_view name);
// "ChatGPT" for the identity "chatgpt", else the given name.
std::string app_catalog_display_name(std::string_view path, std::string_view name);
// The program's file name without its last extension; "Application" when there is none.
std::string app_name_from_path(std::string_view path);
// Whether a path may enter the catalogue: an existing ".exe" file outside the Windows system
// folders that is not the client's own program.
bool is_catalog_candidate_path(std::string_view path);

// The three places a registry source is searched: HKCU and HKLM with the key path, and HKLM with
// "SOFTWARE\\WOW6432Node\\" and the key path without its leading "SOFTWARE\\".
std::vector<std::pair<platform::RegistryRoot, std::string>> app_catalog_registry_roots(
    std::string_view key_path);
// Subkey names at index 0, 1, ... up to 10,000 of them, until there are no more; an index that
// fails is skipped.
std::vector<std::string> registry_subkey_names(platform::RegistryKey& key);
// A REG_SZ or REG_EXPAND_SZ value (not expanded) that is not empty; none otherwise.
std::optional<std::string> read_registry_string(platform::RegistryKey& key, std::string_view name);
// The candidate of one visible window's process: none for id 0, an id already seen (each process
// is looked at once), a process whose program cannot be had or a path the catalogue refuses.
std::optional<AppCatalogCandidate> enum_visible_window_app(const TunnelContext& ctx,
                                                           std::uint32_t pid,
                                                           std::set<std::uint32_t>& seen);

}  // namespace kivo::client

template <>
struct kivo::json::RecordTraits<kivo::client::AppCatalogEntry> {
  using R = kivo::client::AppCatalogEntry;
  static constexpr std::string_view name = "AppCatalogEntry";
  static constexpr auto fields = std::make_tuple(kivo::json::field("appPath", &R::appPath),
                                                 kivo::json::field("appName", &R::appName),
                                                 kivo::json::field("isRunning", &R::isRunning),
                                                 kivo::json::field("vpnEnabled", &R::vpnEnabled));
};

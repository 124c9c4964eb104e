#pragma once
// Records of the client's small local files: the partner attribution manifest and the snapshot of
// the user's Windows proxy values taken before the local proxy changed them.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kivo/json/json.hpp"

namespace kivo::client {

// Read only: the client never writes this file.
struct InstallManifest {
  std::string token;
  bool operator==(const InstallManifest&) const = default;
};

// Each value exactly as read from the registry; none means the value did not exist and is to be
// deleted again on restore.
struct WindowsProxySnapshot {
  std::optional<std::string> proxyEnable;
  std::optional<std::string> proxyServer;
  std::optional<std::string> proxyOverride;
  bool operator==(const WindowsProxySnapshot&) const = default;
};

std::expected<InstallManifest, std::string> parse_install_manifest(std::string_view text);
std::expected<WindowsProxySnapshot, std::string> parse_windows_proxy_snapshot(
    std::string_view text);
// The snapshot file's form (two-space indent, no final line break).
std::string windows_proxy_snapshot_to_json(const WindowsProxySnapshot& snapshot);

}  // namespace kivo::client

template <>
struct kivo::json::RecordTraits<kivo::client::InstallManifest> {
  using R = kivo::client::InstallManifest;
  static constexpr std::string_view name = "InstallManifest";
  static constexpr auto fields = std::make_tuple(kivo::json::field("token", &R::token));
};

template <>
struct kivo::json::RecordTraits<kivo::client::WindowsProxySnapshot> {
  using R = kivo::client::WindowsProxySnapshot;
  static constexpr std::string_view name = "WindowsProxySnapshot";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("proxyEnable", &R::proxyEnable),
                      kivo::json::field("proxyServer", &R::proxyServer),
                      kivo::json::field("proxyOverride", &R::proxyOverride));
};

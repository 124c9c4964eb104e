#pragma once
// The Xray TUN configuration, the proxy outbounds, and writing any engine configuration with an
// access list of SYSTEM and Administrators only.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "kivo/json/json.hpp"
#include "kivo/service/records.hpp"

namespace kivo::service {

inline constexpr std::string_view kXrayTunConfigFile = "product-xray-tun.json";
inline constexpr std::uint16_t kProbeInboundPort = 18089;
inline constexpr std::uint16_t kTuicSocksPort = 18108;
inline constexpr std::uint16_t kHysteriaSocksPort = 18109;

// The whole TUN configuration for a request; cannot fail.
json::Value build_xray_tun_config(const ProductTunnelRequest& request,
                                  const std::filesystem::path& runtime,
                                  std::string_view session_name);

// SOCKS to the local TUIC or Hysteria2 engine for those transports, else VLESS with REALITY.
json::Value build_proxy_outbound(const ProductTunnelRequest& request);
json::Value build_socks_outbound(std::uint16_t port);

// product-xray-tun.json in the runtime folder.
std::expected<void, std::string> write_xray_tun_config(const std::filesystem::path& runtime,
                                                       const json::Value& config);
// Pretty JSON, written whole, readable by SYSTEM and Administrators alone.
std::expected<void, std::string> write_engine_config(const std::filesystem::path& path,
                                                     const json::Value& config,
                                                     std::string_view label);

std::expected<void, std::string> validate_xray_tun_config(const json::Value& config);

// config.server.host when it is a string.
std::expected<std::string, std::string> config_server_host(const ProductTunnelRequest& request);

// The value at a path of object keys; null when a key or an object on the way is missing.
const json::Value& config_at(const json::Value& config, std::string_view parent,
                             std::string_view key);
const json::Value& config_at(const json::Value& config, std::string_view key);

}  // namespace kivo::service

#pragma once
// The transparent split tunnel: a local SOCKS5 engine for the transport, the loopback listener,
// and the split driver's policy for the applications of the request's "throughVpn" rules.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/platform/redirect_context.hpp"
#include "kivo/platform/service_manager.hpp"
#include "kivo/platform/split_device.hpp"
#include "kivo/service/context.hpp"
#include "kivo/service/records.hpp"

namespace kivo::service {

inline constexpr std::uint16_t kSplitXraySocksPort = 18082;

// What a split start reaches beyond the service context.
struct SplitContext {
  const ServiceContext& service;
  platform::SplitDriverDevice& device;
  platform::ServiceManager& services;
  platform::RedirectContextSource& redirects;
  // Opens the filtering engine, removes the service's WFP objects and closes it again. Error: the
  // open failure's message.
  std::function<std::expected<void, std::string>()> remove_wfp_objects;
  std::uint32_t service_pid = 0;
};

// The system's driver device, service manager, redirect contexts, WFP and process id.
SplitContext system_split_context(const ServiceContext& service);

// Status "connected" with the start message, or the failure text. A start that fails after the
// driver took the policy clears it again and stops what it started.
std::expected<TunnelStatus, std::string> start_transparent_split(
    const SplitContext& ctx, const ProductTunnelRequest& request);
std::expected<TunnelStatus, std::string> start_transparent_split(
    const ServiceContext& ctx, const ProductTunnelRequest& request);

// 18109 for HYSTERIA2, 18108 for TUIC, else 18082 (the split Xray engine); transport trimmed and
// in any letter case.
std::uint16_t local_split_socks_port(std::string_view transport);

// The appPath of each rule that is enabled (JSON true) with mode "throughVpn", verbatim and in
// order.
std::vector<std::string> split_rule_paths(const json::Value& split_tunnel_policy);

// The split Xray configuration: a SOCKS inbound on 18082 for the relay, the probe inbound, and the
// proxy outbound of the request.
json::Value build_split_xray_config(const ProductTunnelRequest& request,
                                    const std::filesystem::path& runtime);

// PowerShell's list of running processes (ProcessId, ExecutablePath); empty when it fails.
std::vector<json::Value> query_running_processes(const ServiceContext& ctx);

// Ids of the listed processes whose image path equals a rule path, ASCII letter case aside.
std::vector<std::uint32_t> tracked_process_ids(const std::vector<json::Value>& processes,
                                               const std::vector<std::string>& rule_paths);

}  // namespace kivo::service

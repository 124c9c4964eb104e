#pragma once
// The client's persisted state and the records inside it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/model/enums.hpp"

namespace kivo::client {

struct TransportSelection {
  SelectionMode mode = SelectionMode::Auto;
  std::optional<Transport> transport;
  bool operator==(const TransportSelection&) const = default;
};

struct NodeSelection {
  SelectionMode mode = SelectionMode::Auto;
  std::optional<std::string> nodeName;
  bool operator==(const NodeSelection&) const = default;
};

struct SplitTunnelRule {
  std::string id;
  std::string appPath;
  std::string appName;
  SplitTunnelMode mode = SplitTunnelMode::ThroughVpn;
  bool enabled = false;
  bool operator==(const SplitTunnelRule&) const = default;
};

// The applications of a split-mode connect as the tunnel service receives them.
struct SplitTunnelPolicy {
  std::vector<SplitTunnelRule> rules;
  bool operator==(const SplitTunnelPolicy&) const = default;
};

struct ClientCache {
  std::string deviceId;
  std::optional<std::string> token;
  std::optional<std::string> subscription;
  std::optional<std::string> subscriptionEndsAt;
  TransportSelection selectedTransport;
  NodeSelection selectedNode;
  std::optional<kivo::json::Value> vpnConfig;
  std::optional<Transport> vpnConfigTransport;
  std::optional<Transport> connectedTransport;
  std::optional<std::string> connectedNode;
  TunnelMode tunnelMode = TunnelMode::Full;
  std::vector<SplitTunnelRule> splitTunnelRules;
  bool catalogMigrated = false;
  // Whole seconds since 1970-01-01 UTC, in decimal.
  std::optional<std::string> lastSessionCheckAt;
  ConnectionStatus connectionStatus = ConnectionStatus::Idle;
  std::optional<std::string> lastError;
  bool operator==(const ClientCache&) const = default;
};

// A state file's content, any leading byte-order marks already removed.
std::expected<ClientCache, std::string> parse_client_cache(std::string_view text);
// The state file's form (two-space indent, no final line break).
std::string write_client_cache_pretty(const ClientCache& cache);
// The compact form the page receives.
std::string client_cache_to_json(const ClientCache& cache);

// The compact array of rules that the rule commands answer with.
std::string split_rules_to_json(const std::vector<SplitTunnelRule>& rules);
std::expected<SplitTunnelRule, std::string> parse_split_tunnel_rule(std::string_view text);

}  // namespace kivo::client

template <>
struct kivo::json::RecordTraits<kivo::client::TransportSelection> {
  using R = kivo::client::TransportSelection;
  static constexpr std::string_view name = "TransportSelection";
  static constexpr auto fields = std::make_tuple(kivo::json::field("mode", &R::mode),
                                                 kivo::json::field("transport", &R::transport));
};

template <>
struct kivo::json::RecordTraits<kivo::client::NodeSelection> {
  using R = kivo::client::NodeSelection;
  static constexpr std::string_view name = "NodeSelection";
  static constexpr auto fields = std::make_tuple(kivo::json::field("mode", &R::mode),
                                                 kivo::json::field("nodeName", &R::nodeName));
};

template <>
struct kivo::json::RecordTraits<kivo::client::SplitTunnelRule> {
  using R = kivo::client::SplitTunnelRule;
  static constexpr std::string_view name = "SplitTunnelRule";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("id", &R::id), kivo::json::field("appPath", &R::appPath),
      kivo::json::field("appName", &R::appName), kivo::json::field("mode", &R::mode),
      kivo::json::field("enabled", &R::enabled));
};

template <>
struct kivo::json::RecordTraits<kivo::client::SplitTunnelPolicy> {
  using R = kivo::client::SplitTunnelPolicy;
  static constexpr std::string_view name = "SplitTunnelPolicy";
  static constexpr auto fields = std::make_tuple(kivo::json::field("rules", &R::rules));
};

// The fields with a default (including the optional ones that default to none) are the ones an
// array form may leave out at its end; the plain optional ones must still be present there.
template <>
struct kivo::json::RecordTraits<kivo::client::ClientCache> {
  using R = kivo::client::ClientCache;
  static constexpr std::string_view name = "ClientCache";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("deviceId", &R::deviceId), kivo::json::field("token", &R::token),
      kivo::json::defaulted("subscription", &R::subscription),
      kivo::json::defaulted("subscriptionEndsAt", &R::subscriptionEndsAt),
      kivo::json::field("selectedTransport", &R::selectedTransport),
      kivo::json::field("selectedNode", &R::selectedNode),
      kivo::json::field("vpnConfig", &R::vpnConfig),
      kivo::json::field("vpnConfigTransport", &R::vpnConfigTransport),
      kivo::json::defaulted("connectedTransport", &R::connectedTransport),
      kivo::json::defaulted("connectedNode", &R::connectedNode),
      kivo::json::defaulted("tunnelMode", &R::tunnelMode, kivo::client::TunnelMode::Full),
      kivo::json::field("splitTunnelRules", &R::splitTunnelRules),
      kivo::json::defaulted("catalogMigrated", &R::catalogMigrated, false),
      kivo::json::field("lastSessionCheckAt", &R::lastSessionCheckAt),
      kivo::json::field("connectionStatus", &R::connectionStatus),
      kivo::json::field("lastError", &R::lastError));
};

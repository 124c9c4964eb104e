#pragma once
// The client's side of the three forms it exchanges with the tunnel service: the status record,
// the pipe request and the connect request file.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kivo/json/json.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/model/enums.hpp"

namespace kivo::client {

struct TunnelStatus {
  ConnectionStatus status = ConnectionStatus::Idle;
  std::optional<std::string> message;
  // The service's status reply says the session was connected by another local user
  // ("connectedByOtherUser": true after the two keys). Read only; never written, so every text the
  // client makes of a status keeps its two keys.
  bool connectedByOtherUser = false;
  bool operator==(const TunnelStatus&) const = default;
};

// One pipe message; `requestPath` is set for "connect" only.
struct ServiceIpcRequest {
  ServiceCommand command = ServiceCommand::Status;
  std::optional<std::string> requestPath;
  bool operator==(const ServiceIpcRequest&) const = default;
};

// The content of the connect request file.
struct ProductTunnelRequest {
  TunnelMode tunnelMode = TunnelMode::Full;
  Transport transport = Transport::Xray;
  kivo::json::Value config;
  SplitTunnelPolicy splitTunnelPolicy;
  bool operator==(const ProductTunnelRequest&) const = default;
};

// A pipe reply, the service program's printed line or a status file's content.
std::expected<TunnelStatus, std::string> parse_tunnel_status(std::string_view text);
std::string tunnel_status_to_json(const TunnelStatus& status);
// Exactly one pipe message: compact, with no terminator.
std::string serialize_service_request(const ServiceIpcRequest& request);
// The request file's form (two-space indent, no final line break).
std::string product_tunnel_request_to_json(const ProductTunnelRequest& request);

}  // namespace kivo::client

template <>
struct kivo::json::RecordTraits<kivo::client::TunnelStatus> {
  using R = kivo::client::TunnelStatus;
  static constexpr std::string_view name = "TunnelStatus";
  static constexpr auto fields = std::make_tuple(kivo::json::field("status", &R::status),
                                                 kivo::json::field("message", &R::message));
};

template <>
struct kivo::json::RecordTraits<kivo::client::ServiceIpcRequest> {
  using R = kivo::client::ServiceIpcRequest;
  static constexpr std::string_view name = "ServiceIpcRequest";
  static constexpr auto fields = std::make_tuple(kivo::json::field("command", &R::command),
                                                 kivo::json::field("requestPath", &R::requestPath));
};

template <>
struct kivo::json::RecordTraits<kivo::client::ProductTunnelRequest> {
  using R = kivo::client::ProductTunnelRequest;
  static constexpr std::string_view name = "ProductTunnelRequest";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("tunnelMode", &R::tunnelMode),
      kivo::json::field("transport", &R::transport), kivo::json::field("config", &R::config),
      kivo::json::field("splitTunnelPolicy", &R::splitTunnelPolicy));
};

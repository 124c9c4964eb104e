#pragma once
// The records that cross the service's boundary: the status of every operation, the pipe request
// and the connect request file.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kivo/json/json.hpp"

namespace kivo::service {

// The only states the service reports.

enum class TunnelState { Idle, Connected, Error };

struct TunnelStatus {
  TunnelState status = TunnelState::Idle;
  std::optional<std::string> message;
  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

// The command of a pipe request (the service's own copy; the client keeps another).
enum class ServiceCommand { Connect, Disconnect, Status };

struct ServiceIpcRequest {
  ServiceCommand command = ServiceCommand::Status;
  std::optional<std::string> requestPath;
};

// The connect request file as the client writes it. `config` and `splitTunnelPolicy` stay generic:
// the engine configurations and the split tunnel read only the keys they need.
struct ProductTunnelRequest {
  std::string tunnelMode;
  std::string transport;
  json::Value config;
  json::Value splitTunnelPolicy;
};

inline TunnelStatus make_status(TunnelState state, std::string message) {
  return TunnelStatus{state, std::move(message)};
}

}  // namespace kivo::service

template <>
struct kivo::json::EnumTraits<kivo::service::TunnelState> {
  static constexpr std::array<std::string_view, 3> names{"idle", "connected", "error"};
};

template <>
struct kivo::json::EnumTraits<kivo::service::ServiceCommand> {
  static constexpr std::array<std::string_view, 3> names{"connect", "disconnect", "status"};
};

template <>
struct kivo::json::RecordTraits<kivo::service::TunnelStatus> {
  static constexpr std::string_view name = "TunnelStatus";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("status", &kivo::service::TunnelStatus::status),
                      kivo::json::field("message", &kivo::service::TunnelStatus::message));
};

template <>
struct kivo::json::RecordTraits<kivo::service::ServiceIpcRequest> {
  static constexpr std::string_view name = "ServiceIpcRequest";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("command", &kivo::service::ServiceIpcRequest::command),
      kivo::json::field("requestPath", &kivo::service::ServiceIpcRequest::requestPath));
};

template <>
struct kivo::json::RecordTraits<kivo::service::ProductTunnelRequest> {
  static constexpr std::string_view name = "ProductTunnelRequest";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("tunnelMode", &kivo::service::ProductTunnelRequest::tunnelMode),
      kivo::json::field("transport", &kivo::service::ProductTunnelRequest::transport),
      kivo::json::field("config", &kivo::service::ProductTunnelRequest::config),
      kivo::json::field("splitTunnelPolicy",
                        &kivo::service::ProductTunnelRequest::splitTunnelPolicy));
};

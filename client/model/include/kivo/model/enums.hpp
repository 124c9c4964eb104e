/*
 * Ties each enumerator to its JSON text by position: the enumerator's value is the index of its
 * text in the matching `names` array. The enumerators and their texts must therefore be changed
 * together and kept in the same order. Texts are matched with their case, so `xray` is not a
 * Transport.
 */
#pragma once
// The client's enumerations, with their exact JSON texts in declaration order.
#include <array>
#include <expected>
#include <string>
#include <string_view>

#include "kivo/json/json.hpp"

namespace kivo::client {

enum class Transport { Wg, Xray, Tuic, Hysteria2 };
enum class ConnectionStatus {
  Idle,
  Authenticating,
  FetchingConfig,
  Connecting,
  Connected,
  Disconnecting,
  Error,
  Expired
};
enum class TunnelMode { Full, Split };
enum class SelectionMode { Auto, Manual };
enum class SplitTunnelMode { ThroughVpn, Direct };
enum class ServiceCommand { Connect, Disconnect, Status };

// The transport for one of its texts exactly, else the "unknown variant" reading error.
std::expected<Transport, std::string> transport_from_name(std::string_view name);
// The transport's text as a JSON string.
json::Value transport_to_json(Transport transport);

}  // namespace kivo::client

template <>
struct kivo::json::EnumTraits<kivo::client::Transport> {
  // Transport::Tuic has the value 2, and names[2] is TUIC.
  static constexpr std::array<std::string_view, 4> names{"WG", "XRAY", "TUIC", "HYSTERIA2"};
};
template <>
struct kivo::json::EnumTraits<kivo::client::ConnectionStatus> {
  // When a status is added, a ninth text without a larger size does not compile, but a larger size
  // without its text leaves an empty name.
  static constexpr std::array<std::string_view, 8> names{
      "idle",      "authenticating", "fetching_config", "connecting",
      "connected", "disconnecting",  "error",           "expired"};
};
template <>
struct kivo::json::EnumTraits<kivo::client::TunnelMode> {
  // The state file stores these texts for `tunnelMode`, so renaming one makes files saved with the
  // old text unreadable.
  static constexpr std::array<std::string_view, 2> names{"full", "split"};
};
template <>
struct kivo::json::EnumTraits<kivo::client::SelectionMode> {
  static constexpr std::array<std::string_view, 2> names{"auto", "manual"};
};
template <>
struct kivo::json::EnumTraits<kivo::client::SplitTunnelMode> {
  static constexpr std::array<std::string_view, 2> names{"throughVpn", "direct"};
};
template <>
struct kivo::json::EnumTraits<kivo::client::ServiceCommand> {
  static constexpr std::array<std::string_view, 3> names{"connect", "disconnect", "status"};
};

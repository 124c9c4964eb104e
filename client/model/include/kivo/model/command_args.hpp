#pragma once
// The arguments that the page passes to the commands: the two records that exist only as
// arguments, and the readers that take one argument out of a call before a command runs.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/model/client_cache.hpp"
#include "kivo/model/enums.hpp"

namespace kivo::client {

// The argument `filter` of list_connections.
struct ConnectionFilter {
  std::optional<Transport> transport;
  std::optional<std::string> node;
  bool includeUnhealthy = false;
  bool operator==(const ConnectionFilter&) const = default;
};

// The argument `input` of send_problem_report.
struct ProblemReportInput {
  std::string platform;
  std::string appVersion;
  std::optional<Transport> transport;
  std::optional<std::string> node;
  std::string stage;
  std::string message;
  kivo::json::Value diagnostics;  // any JSON, null included
  bool operator==(const ProblemReportInput&) const = default;
};

// A call whose payload is a byte body rather than JSON; it carries no named arguments.
struct RawPayload {
  std::vector<std::uint8_t> bytes;
};

// What the page sent with one call: normally an object of named arguments.
using CommandPayload = std::variant<kivo::json::Value, RawPayload>;

// Refusal texts of the argument readers; each names the command and the argument's key.
std::string missing_argument_text(std::string_view command, std::string_view key);
std::string raw_payload_text(std::string_view command, std::string_view key);
std::string invalid_argument_text(std::string_view command, std::string_view key,
                                  std::string_view reading_error);

// Takes the argument `key` out of a call to `command` and reads it as a T; the error is the text
// with which the call is refused before the command runs.
template <class T>
std::expected<T, std::string> read_argument(std::string_view command, std::string_view key,
                                            const CommandPayload& payload) {
  const auto* args = std::get_if<kivo::json::Value>(&payload);
  if (args == nullptr) return std::unexpected(raw_payload_text(command, key));
  if (!args->is_object()) return std::unexpected(missing_argument_text(command, key));
  const auto found = args->find(std::string(key));
  if (found == args->end()) return std::unexpected(missing_argument_text(command, key));
  auto value = kivo::json::read_value<T>(*found);
  if (!value) return std::unexpected(invalid_argument_text(command, key, value.error()));
  return value;
}

std::expected<std::string, std::string> text_argument(std::string_view command,
                                                      std::string_view key,
                                                      const CommandPayload& payload);
std::expected<bool, std::string> bool_argument(std::string_view command, std::string_view key,
                                               const CommandPayload& payload);
std::expected<TunnelMode, std::string> tunnel_mode_argument(std::string_view command,
                                                            std::string_view key,
                                                            const CommandPayload& payload);
std::expected<SplitTunnelMode, std::string> split_tunnel_mode_argument(
    std::string_view command, std::string_view key, const CommandPayload& payload);
std::expected<TransportSelection, std::string> parse_transport_selection_argument(
    std::string_view command, std::string_view key, const CommandPayload& payload);
std::expected<NodeSelection, std::string> parse_node_selection_argument(
    std::string_view command, std::string_view key, const CommandPayload& payload);
std::expected<ConnectionFilter, std::string> parse_connection_filter(std::string_view command,
                                                                     std::string_view key,
                                                                     const CommandPayload& payload);
std::expected<SplitTunnelRule, std::string> parse_split_tunnel_rule_argument(
    std::string_view command, std::string_view key, const CommandPayload& payload);
std::expected<ProblemReportInput, std::string> parse_problem_report_input(
    std::string_view command, std::string_view key, const CommandPayload& payload);

}  // namespace kivo::client

template <>
struct kivo::json::RecordTraits<kivo::client::ConnectionFilter> {
  using R = kivo::client::ConnectionFilter;
  static constexpr std::string_view name = "ConnectionFilter";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("transport", &R::transport), kivo::json::field("node", &R::node),
      kivo::json::field("includeUnhealthy", &R::includeUnhealthy));
};

template <>
struct kivo::json::RecordTraits<kivo::client::ProblemReportInput> {
  using R = kivo::client::ProblemReportInput;
  static constexpr std::string_view name = "ProblemReportInput";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("platform", &R::platform), kivo::json::field("appVersion", &R::appVersion),
      kivo::json::field("transport", &R::transport), kivo::json::field("node", &R::node),
      kivo::json::field("stage", &R::stage), kivo::json::field("message", &R::message),
      kivo::json::field("diagnostics", &R::diagnostics));
};

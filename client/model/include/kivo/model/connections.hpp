/*
 * Declares the records for one answer listing available connections, with a table of JSON keys for
 * each. A body is read into AvailableConnectionsResponse, whose items each hold a node, and the
 * text for the page is written from that record alone. A key with no field here therefore does not
 * reach the page, and a new field needs its entry in the matching RecordTraits to be written.
 */
#pragma once
// The back end's list of available connections, passed on to the page unchanged.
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

struct ConnectionNode {
  std::string name;
  std::optional<std::string> displayName;
  std::optional<std::string> countryCode;
  std::optional<std::string> city;
  // Whole numbers only: an i64 field refuses a floating-point number such as 12.0, even though its
  // value is integral.
  std::optional<std::int64_t> score;
  bool operator==(const ConnectionNode&) const = default;
};

struct ConnectionItem {
  ConnectionNode node;
  Transport transport = Transport::Xray;
  // Registered below as a plain field, not a defaulted one, so this initial false does not stand
  // in for a missing key.
  bool healthy = false;
  std::optional<std::int64_t> latencyMs;
  std::optional<std::string> failureReason;
  std::optional<kivo::json::Value> endpoint;
  std::optional<kivo::json::Value> details;
  bool operator==(const ConnectionItem&) const = default;
};

struct AvailableConnectionsResponse {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  std::vector<ConnectionItem> items;
  std::optional<kivo::json::Value> meta;
  bool operator==(const AvailableConnectionsResponse&) const = default;
};

// The result holds either a whole response or one error text, so a caller never gets a partial
// list.
std::expected<AvailableConnectionsResponse, std::string> parse_available_connections(
    std::string_view body);
std::string available_connections_to_json(const AvailableConnectionsResponse& response);

}  // namespace kivo::client

template <>
struct kivo::json::RecordTraits<kivo::client::ConnectionNode> {
  using R = kivo::client::ConnectionNode;
  static constexpr std::string_view name = "ConnectionNode";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("name", &R::name), kivo::json::field("displayName", &R::displayName),
      kivo::json::field("countryCode", &R::countryCode), kivo::json::field("city", &R::city),
      kivo::json::field("score", &R::score));
};

template <>
struct kivo::json::RecordTraits<kivo::client::ConnectionItem> {
  using R = kivo::client::ConnectionItem;
  static constexpr std::string_view name = "ConnectionItem";
  // The tuple's order is the order of the written keys and of the elements in an array form, which
  // must then carry all seven.
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("node", &R::node), kivo::json::field("transport", &R::transport),
      kivo::json::field("healthy", &R::healthy), kivo::json::field("latencyMs", &R::latencyMs),
      kivo::json::field("failureReason", &R::failureReason),
      kivo::json::field("endpoint", &R::endpoint), kivo::json::field("details", &R::details));
};

template <>
struct kivo::json::RecordTraits<kivo::client::AvailableConnectionsResponse> {
  using R = kivo::client::AvailableConnectionsResponse;
  static constexpr std::string_view name = "AvailableConnectionsResponse";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("ok", &R::ok), kivo::json::field("reason", &R::reason),
                      kivo::json::field("error", &R::error), kivo::json::field("items", &R::items),
                      kivo::json::field("meta", &R::meta));
};

/*
 * Describes one answer with proxies as three nested records, a response, its items and the node of
 * each item, with a table of JSON keys for each. parse_telegram_proxies fills the records from a
 * body and telegram_proxies_to_json writes them out again. Only what has a field here survives
 * that round trip.
 */
#pragma once
// The back end's list of Telegram MTProto proxies, passed on to the page unchanged and in order.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "kivo/json/json.hpp"

namespace kivo::client {

// Stricter than the connection list's node: every key is required.
struct TelegramProxyNode {
  std::string name;
  // A null is refused as well as a missing key, because these are plain strings; in ConnectionNode
  // a null `displayName` reads as none.
  std::string displayName;
  std::string countryCode;
  std::string city;
  bool operator==(const TelegramProxyNode&) const = default;
};

// `port` and `link` are shown and opened by the page, which does its own checks on them.
struct TelegramProxyItem {
  TelegramProxyNode node;
  std::string server;
  // No port range is enforced by this type: 70000 fits and is passed on as it is.
  std::int64_t port = 0;
  std::optional<std::string> checkedAt;
  std::string link;
  bool operator==(const TelegramProxyItem&) const = default;
};

struct TelegramProxyResponse {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  std::vector<TelegramProxyItem> items;
  // Free-form JSON kept whole, except that its object keys come out sorted: z before a in the body
  // is written as a before z.
  std::optional<kivo::json::Value> meta;
  bool operator==(const TelegramProxyResponse&) const = default;
};

std::expected<TelegramProxyResponse, std::string> parse_telegram_proxies(std::string_view body);
std::string telegram_proxies_to_json(const TelegramProxyResponse& response);

}  // namespace kivo::client

template <>
struct kivo::json::RecordTraits<kivo::client::TelegramProxyNode> {
  using R = kivo::client::TelegramProxyNode;
  static constexpr std::string_view name = "TelegramProxyNode";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("name", &R::name), kivo::json::field("displayName", &R::displayName),
      kivo::json::field("countryCode", &R::countryCode), kivo::json::field("city", &R::city));
};

template <>
struct kivo::json::RecordTraits<kivo::client::TelegramProxyItem> {
  using R = kivo::client::TelegramProxyItem;
  static constexpr std::string_view name = "TelegramProxyItem";
  // This order fixes the order of the written keys, whatever order the body had.
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("node", &R::node), kivo::json::field("server", &R::server),
      kivo::json::field("port", &R::port), kivo::json::field("checkedAt", &R::checkedAt),
      kivo::json::field("link", &R::link));
};

template <>
struct kivo::json::RecordTraits<kivo::client::TelegramProxyResponse> {
  using R = kivo::client::TelegramProxyResponse;
  static constexpr std::string_view name = "TelegramProxyResponse";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("ok", &R::ok), kivo::json::field("reason", &R::reason),
                      kivo::json::field("error", &R::error), kivo::json::field("items", &R::items),
                      kivo::json::field("meta", &R::meta));
};

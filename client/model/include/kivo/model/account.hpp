/*
 * Declares plain records for the answers and, for each one, a RecordTraits table that ties JSON
 * names to members. The readers and writers work through these tables, so a new member needs both
 * a declaration and a table entry to take part in JSON. Apart from `ok`, the answers' members are
 * optional, and callers must test one before using its value.
 */
#pragma once
// The back end's answers to device authentication, the session check, the account-token request,
// the configuration request and code redemption.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "kivo/json/json.hpp"
#include "kivo/model/enums.hpp"

namespace kivo::client {

// No member is required, so a user may be known only in part. The two identifiers differ in type:
// `id` is an integer, `telegramId` a text.
struct User {
  std::optional<std::int64_t> id;
  std::optional<std::string> telegramId;
  std::optional<std::string> username;
  std::optional<std::string> languageCode;
  std::optional<std::string> subscription;
  // Kept as text; nothing here checks that it is a date.
  std::optional<std::string> subscriptionEndsAt;
  std::optional<Transport> transport;
  bool operator==(const User&) const = default;
};

struct AuthResponse {
  // Starts as false, so a default-made answer does not pass for a success.
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  // Optional whatever `ok` says: the type does not tie the two together, so test it even after a
  // success.
  std::optional<std::string> token;
  std::optional<User> user;
  // Held as a JSON value without a fixed shape, so members unknown to this code are kept. An empty
  // optional and a value holding JSON null are two different states, and comparison tells them
  // apart.
  std::optional<kivo::json::Value> meta;
  bool operator==(const AuthResponse&) const = default;
};

struct ConfigResponse {
  bool ok = false;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  std::optional<Transport> transport;
  // The type does not tie the configuration to `transport` or to `ok`, so a caller must check for
  // each one it needs.
  std::optional<kivo::json::Value> config;
  std::optional<kivo::json::Value> meta;
  bool operator==(const ConfigResponse&) const = default;
};

// The fields between `ok` and `reason` are only passed on to the page.
struct RedeemResponse {
  bool ok = false;
  std::optional<std::string> kind;
  std::optional<std::string> subscription;
  std::optional<std::string> subscriptionEndsAt;
  // A whole number, while `duration` below is a text.
  std::optional<std::int64_t> addedDays;
  std::optional<std::string> duration;
  std::optional<std::string> codeSuffix;
  std::optional<std::string> reason;
  std::optional<std::string> error;
  bool operator==(const RedeemResponse&) const = default;
};

// Each reader takes a whole response body.
std::expected<AuthResponse, std::string> parse_auth_response(std::string_view body);
// A failure comes back as an error text, and the record is then absent.
std::expected<ConfigResponse, std::string> parse_config_response(std::string_view body);
std::expected<RedeemResponse, std::string> parse_redeem_response(std::string_view body);
std::string auth_response_to_json(const AuthResponse& response);
std::string config_response_to_json(const ConfigResponse& response);
std::string redeem_response_to_json(const RedeemResponse& response);

}  // namespace kivo::client

// The specialisation stands outside kivo::client because a template can only be specialised in a
// namespace that encloses it. It must be seen before the first use of the traits for this type, so
// it belongs in the header with the record.
template <>
struct kivo::json::RecordTraits<kivo::client::User> {
  using R = kivo::client::User;
  static constexpr std::string_view name = "User";
  // The quoted names are the JSON keys and the pointers are the members, so renaming a member
  // leaves the JSON alone as long as its quoted name stays.
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("id", &R::id), kivo::json::field("telegramId", &R::telegramId),
      kivo::json::field("username", &R::username),
      kivo::json::field("languageCode", &R::languageCode),
      kivo::json::field("subscription", &R::subscription),
      kivo::json::field("subscriptionEndsAt", &R::subscriptionEndsAt),
      kivo::json::field("transport", &R::transport));
};

// The `user` entry holds a nested record, which is read and written through the User table above.
template <>
struct kivo::json::RecordTraits<kivo::client::AuthResponse> {
  using R = kivo::client::AuthResponse;
  static constexpr std::string_view name = "AuthResponse";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("ok", &R::ok), kivo::json::field("reason", &R::reason),
                      kivo::json::field("error", &R::error), kivo::json::field("token", &R::token),
                      kivo::json::field("user", &R::user), kivo::json::field("meta", &R::meta));
};

template <>
struct kivo::json::RecordTraits<kivo::client::ConfigResponse> {
  using R = kivo::client::ConfigResponse;
  static constexpr std::string_view name = "ConfigResponse";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("ok", &R::ok), kivo::json::field("reason", &R::reason),
      kivo::json::field("error", &R::error), kivo::json::field("transport", &R::transport),
      kivo::json::field("config", &R::config), kivo::json::field("meta", &R::meta));
};

// The entries follow the order of the struct, which makes a forgotten member easy to spot.
template <>
struct kivo::json::RecordTraits<kivo::client::RedeemResponse> {
  using R = kivo::client::RedeemResponse;
  static constexpr std::string_view name = "RedeemResponse";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("ok", &R::ok), kivo::json::field("kind", &R::kind),
      kivo::json::field("subscription", &R::subscription),
      kivo::json::field("subscriptionEndsAt", &R::subscriptionEndsAt),
      kivo::json::field("addedDays", &R::addedDays), kivo::json::field("duration", &R::duration),
      kivo::json::field("codeSuffix", &R::codeSuffix), kivo::json::field("reason", &R::reason),
      kivo::json::field("error", &R::error));
};

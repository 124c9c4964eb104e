/*
 * Reads back-end response bodies into records and writes records as compact JSON; the field names
 * come from the RecordTraits tables in the header.
 */
#include "kivo/model/account.hpp"

namespace kivo::client {

// A body that cannot be read gives an error text, which is distinct from a readable answer whose
// `ok` is false.
std::expected<AuthResponse, std::string> parse_auth_response(std::string_view body) {
  return kivo::json::read_bytes<AuthResponse>(body);
}

std::expected<ConfigResponse, std::string> parse_config_response(std::string_view body) {
  return kivo::json::read_bytes<ConfigResponse>(body);
}

std::expected<RedeemResponse, std::string> parse_redeem_response(std::string_view body) {
  return kivo::json::read_bytes<RedeemResponse>(body);
}

std::string auth_response_to_json(const AuthResponse& response) {
  return kivo::json::write_compact(response);
}

std::string config_response_to_json(const ConfigResponse& response) {
  return kivo::json::write_compact(response);
}

std::string redeem_response_to_json(const RedeemResponse& response) {
  return kivo::json::write_compact(response);
}

}  // namespace kivo::client

/*
 * Reads a proxy answer into its record with read_bytes and writes it back as compact JSON, using
 * the header's key tables.
 */
#include "kivo/model/telegram_proxies.hpp"

namespace kivo::client {

std::expected<TelegramProxyResponse, std::string> parse_telegram_proxies(std::string_view body) {
  return kivo::json::read_bytes<TelegramProxyResponse>(body);
}

std::string telegram_proxies_to_json(const TelegramProxyResponse& response) {
  return kivo::json::write_compact(response);
}

}  // namespace kivo::client

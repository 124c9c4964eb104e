/*
 * Reads the client cache and single split tunnel rules from JSON text, and writes the cache,
 * pretty or compact, and whole rule lists.
 */
#include "kivo/model/client_cache.hpp"

namespace kivo::client {

// Unreadable text gives an error text and no partly filled cache.
std::expected<ClientCache, std::string> parse_client_cache(std::string_view text) {
  return kivo::json::read_text<ClientCache>(text);
}

std::string write_client_cache_pretty(const ClientCache& cache) {
  return kivo::json::write_pretty(cache);
}

std::string client_cache_to_json(const ClientCache& cache) {
  return kivo::json::write_compact(cache);
}

std::string split_rules_to_json(const std::vector<SplitTunnelRule>& rules) {
  return kivo::json::write_compact(rules);
}

std::expected<SplitTunnelRule, std::string> parse_split_tunnel_rule(std::string_view text) {
  return kivo::json::read_text<SplitTunnelRule>(text);
}

}  // namespace kivo::client

/*
 * Reads the available connections from a response body, with an error text on failure, and writes
 * them back as compact JSON.
 */
#include "kivo/model/connections.hpp"

namespace kivo::client {

std::expected<AvailableConnectionsResponse, std::string> parse_available_connections(
    std::string_view body) {
  return kivo::json::read_bytes<AvailableConnectionsResponse>(body);
}

std::string available_connections_to_json(const AvailableConnectionsResponse& response) {
  return kivo::json::write_compact(response);
}

}  // namespace kivo::client

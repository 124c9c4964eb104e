#include "kivo/model/tunnel_service.hpp"

namespace kivo::client {

std::expected<TunnelStatus, std::string> parse_tunnel_status(std::string_view text) {
  return kivo::json::read_text<TunnelStatus>(text);
}

std::string tunnel_status_to_json(const TunnelStatus& status) {
  return kivo::json::write_compact(status);
}

std::string serialize_service_request(const ServiceIpcRequest& request) {
  return kivo::json::write_compact(request);
}

std::string product_tunnel_request_to_json(const ProductTunnelRequest& request) {
  return kivo::json::write_pretty(request);
}

}  // namespace kivo::client

#include "kivo/model/tunnel_service.hpp"

namespace kivo::client {
namespace {

// The one key of a status reply beyond the record's two; every other key is skipped.
struct SessionOwnerMark {
  bool connectedByOtherUser = false;
};

}  // namespace
}  // namespace kivo::client

template <>
struct kivo::json::RecordTraits<kivo::client::SessionOwnerMark> {
  using R = kivo::client::SessionOwnerMark;
  static constexpr std::string_view name = "TunnelStatus";
  static constexpr auto fields =
      std::make_tuple(kivo::json::defaulted("connectedByOtherUser", &R::connectedByOtherUser));
};

namespace kivo::client {

std::expected<TunnelStatus, std::string> parse_tunnel_status(std::string_view text) {
  auto status = kivo::json::read_text<TunnelStatus>(text);
  if (!status) return status;
  // The array form and a mark of another type say nothing of the session's owner.
  if (auto mark = kivo::json::read_text<SessionOwnerMark>(text)) {
    status->connectedByOtherUser = mark->connectedByOtherUser;
  }
  return status;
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

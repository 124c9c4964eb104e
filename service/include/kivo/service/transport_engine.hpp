#pragma once
// The TUIC and Hysteria2 clients that serve Xray (or the split relay) as a local SOCKS5 upstream.
#include <expected>
#include <string>

#include "kivo/json/json.hpp"
#include "kivo/service/context.hpp"
#include "kivo/service/records.hpp"

namespace kivo::service {

inline constexpr std::string_view kTuicConfigFile = "product-tuic.json";
inline constexpr std::string_view kHysteriaConfigFile = "product-hysteria.json";

json::Value build_tuic_config(const json::Value& config);
json::Value build_hysteria_config(const json::Value& config);

// XRAY: nothing to start. TUIC, HYSTERIA2 (any letter case): writes the configuration, starts the
// engine, writes its pid file and waits for its local SOCKS5 port. Anything else is refused.
std::expected<void, std::string> start_transport_engine(const ServiceContext& ctx,
                                                        const ProductTunnelRequest& request);

}  // namespace kivo::service

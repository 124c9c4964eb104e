/*
 * Builds, checks and stores the JSON configuration that Xray runs with in full tunnel mode.
 * build_xray_tun_config joins the routing rules, the TUN and probe inbounds and the outbounds,
 * taking the "proxy" outbound from build_proxy_outbound: VLESS directly, or SOCKS to a local
 * engine. Values come from the connection configuration through config_at, which yields null for
 * anything absent, so building goes on even with an incomplete configuration. Validation looks
 * only at the tun-in inbound and its routing; the server host is checked separately by
 * config_server_host.
 */
#include "engines/engines.hpp"

#include "common/common.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/secure_files.hpp"

namespace kivo::service {
namespace {

using json::Value;

// config_at returns references, so a missing key needs a null that outlives the call.
const Value& null_value() {
  static const Value null;
  return null;
}

// Copied from the connection configuration when the key is there, null otherwise.
Value copied(const Value& config, std::string_view parent, std::string_view key) {
  return config_at(config, parent, key);
}

// The fallbacks differ by field. "fp" is replaced by chrome only when the key is absent, so an
// explicit null stays null; "flow" is replaced whenever it is not a string, so null or 7 gives the
// default but "" is kept. The copied fields have no fallback and become null.
Value vless_outbound(const Value& config) {
  const Value& flow = config_at(config, "flow");
  const Value& server = config_at(config, "server");
  Value fingerprint = "chrome";
  if (server.is_object() && server.contains("fp")) fingerprint = server["fp"];
  Value user = {
      {"encryption", "none"},
      {"flow", flow.is_string() ? flow : Value("xtls-rprx-vision")},
      {"id", copied(config, "user", "uuid")},
  };
  Value vnext = {
      {"address", copied(config, "server", "host")},
      {"port", copied(config, "server", "port")},
      {"users", Value::array({user})},
  };
  Value reality = {
      {"fingerprint", fingerprint},
      {"publicKey", copied(config, "server", "realityPublicKey")},
      {"serverName", copied(config, "server", "sni")},
      {"shortId", copied(config, "server", "shortId")},
      {"spiderX", "/"},
  };
  return Value{
      {"protocol", "vless"},
      {"settings", {{"vnext", Value::array({vnext})}}},
      {"streamSettings",
       {{"network", "tcp"}, {"realitySettings", reality}, {"security", "reality"}}},
      {"tag", "proxy"},
  };
}

// Takes the match by value and completes it: a match on inboundTag ["probe-in"] with "proxy"
// becomes that same match plus outboundTag "proxy" and type "field".
Value rule(Value match, std::string_view outbound) {
  match["outboundTag"] = outbound;
  match["type"] = "field";
  return match;
}

Value tags(std::string_view tag) {
  return Value::array({tag});
}

}  // namespace

// The reference points into config or to the shared null, so config must outlive it. A config that
// is no object is treated like one without the key.
const Value& config_at(const Value& config, std::string_view key) {
  if (!config.is_object()) return null_value();
  auto it = config.find(key);
  return it == config.end() ? null_value() : *it;
}

// A missing parent gives null, which is not an object, so the second lookup gives null too and
// callers need only test the final value.
const Value& config_at(const Value& config, std::string_view parent, std::string_view key) {
  return config_at(config_at(config, parent), key);
}

// Has the same "proxy" tag as the VLESS outbound, so the routing rules are the same whichever
// transport is used.
Value build_socks_outbound(std::uint16_t port) {
  Value server = {{"address", "127.0.0.1"}, {"port", port}};
  return Value{
      {"protocol", "socks"},
      {"settings", {{"servers", Value::array({server})}}},
      {"tag", "proxy"},
  };
}

Value build_proxy_outbound(const ProductTunnelRequest& request, const EnginePorts& ports) {
  const auto transport = ascii_upper(request.transport);
  if (transport == "HYSTERIA2") return build_socks_outbound(ports.hysteria);
  if (transport == "TUIC") return build_socks_outbound(ports.tuic);
  // Every other name lands here, not only XRAY. A name such as WG still gets a complete
  // configuration; it is launch_transport_engine that refuses it.
  return vless_outbound(request.config);
}

Value build_xray_tun_config(const ProductTunnelRequest& request,
                            const std::filesystem::path& runtime, std::string_view session_name,
                            const EnginePorts& ports) {
  // Xray takes the first rule that matches, so the order matters. Probe traffic goes to the proxy
  // even for the control-plane host; other traffic to that host goes direct. For tun-in, port 53
  // and UDP 443 must come before the general rule, which would otherwise take them.
  Value rules = Value::array();
  rules.push_back(rule({{"inboundTag", tags("probe-in")}}, "proxy"));
  rules.push_back(rule({{"domain", Value::array({settings::control_plane_host})}}, "direct"));
  // Xray gives the resolver's own queries the tag of the DNS server entry below, so both places
  // must use the same tag.
  rules.push_back(rule({{"inboundTag", tags("kivo-doh")}}, "proxy"));
  rules.push_back(
      rule({{"inboundTag", tags("tun-in")}, {"network", "tcp,udp"}, {"port", 53}}, "dns-out"));
  // QUIC cannot be carried over the VLESS stream; refusing it makes applications fall back to TCP.
  if (request.transport.size() == 4 && platform::ascii_lower(request.transport) == "xray") {
    rules.push_back(
        rule({{"inboundTag", tags("tun-in")}, {"network", "udp"}, {"port", 443}}, "block"));
  }
  rules.push_back(rule({{"inboundTag", tags("tun-in")}}, "proxy"));

  // configure_full_tunnel finds the interface through netsh by its session name, so it must be
  // given the same name as this inbound.
  Value tun_in = {
      {"protocol", "tun"},
      {"settings",
       {
           {"dns",
            Value::array({settings::primary_dns_resolver, settings::secondary_dns_resolver})},
           {"gateway", Value::array({settings::tunnel_gateway_prefix})},
           {"mtu", 1500},
           {"name", session_name},
           {"userLevel", 0},
       }},
      {"tag", "tun-in"},
  };
  Value probe_in = {
      {"listen", "127.0.0.1"},       {"port", ports.probe}, {"protocol", "http"},
      {"settings", Value::object()}, {"tag", "probe-in"},
  };
  Value doh = {
      {"address", "https://" + std::string(settings::primary_dns_resolver) + "/dns-query"},
      {"tag", "kivo-doh"},
  };
  // The proxy outbound comes first because Xray uses the first outbound for traffic that no rule
  // matches. The tags here must agree with those named in the rules.
  return Value{
      {"dns", {{"queryStrategy", "UseIPv4"}, {"servers", Value::array({doh})}}},
      {"inbounds", Value::array({tun_in, probe_in})},
      {"log",
       {
           {"access", platform::path_to_utf8(runtime / kXrayAccessLog)},
           {"error", platform::path_to_utf8(runtime / kXrayErrorLog)},
           {"loglevel", "info"},
       }},
      {"outbounds", Value::array({
                        build_proxy_outbound(request, ports),
                        {{"protocol", "freedom"}, {"tag", "direct"}},
                        {{"protocol", "dns"}, {"settings", Value::object()}, {"tag", "dns-out"}},
                        {{"protocol", "blackhole"}, {"tag", "block"}},
                    })},
      {"routing", {{"domainStrategy", "IPIfNonMatch"}, {"rules", rules}}},
  };
}

std::expected<void, std::string> write_engine_config(const platform::Directory& runtime,
                                                     std::string_view name, const Value& config,
                                                     std::string_view label) {
  // The writer replaces invalid UTF-8 rather than failing, so producing the text cannot fail.
  if (auto written = runtime.write_private_atomic(name, json::dump_pretty(config)); !written) {
    return std::unexpected("could not write " + std::string(label) + " config: " + written.error());
  }
  return {};
}

std::expected<void, std::string> write_xray_tun_config(const platform::Directory& runtime,
                                                       const Value& config) {
  return write_engine_config(runtime, kXrayTunConfigFile, config, "Xray TUN");
}

// Checks in a fixed order and reports the first thing missing: the inbound, the rules array, then
// a rule for tun-in. Where that rule leads is not looked at.
std::expected<void, std::string> validate_xray_tun_config(const Value& config) {
  const Value& inbounds = config_at(config, "inbounds");
  bool has_tun_in = false;
  if (inbounds.is_array()) {
    for (const auto& inbound : inbounds) {
      if (config_at(inbound, "tag") == "tun-in") {
        // The first inbound tagged tun-in decides, even if a later one with the same tag has the
        // right protocol.
        has_tun_in = config_at(inbound, "protocol") == "tun";
        break;
      }
    }
  }
  if (!has_tun_in) {
    return std::unexpected(std::string("generated Xray TUN config is missing tun-in inbound"));
  }
  const Value& rules = config_at(config, "routing", "rules");
  if (!rules.is_array()) {
    return std::unexpected(std::string("generated Xray TUN config is missing routing rules"));
  }
  for (const auto& r : rules) {
    const Value& inbound_tag = config_at(r, "inboundTag");
    // Rules that match on something else, such as the domain rule, have no inboundTag and are
    // passed over.
    if (!inbound_tag.is_array()) continue;
    for (const auto& tag : inbound_tag) {
      if (tag == "tun-in") return {};
    }
  }
  return std::unexpected(std::string("generated Xray TUN config is missing tun-in routing rule"));
}

std::expected<std::string, std::string> config_server_host(const ProductTunnelRequest& request) {
  const Value& host = config_at(request.config, "server", "host");
  if (!host.is_string()) {
    return std::unexpected(
        std::string("could not configure full tunnel: config server host is missing"));
  }
  return host.get<std::string>();
}

}  // namespace kivo::service

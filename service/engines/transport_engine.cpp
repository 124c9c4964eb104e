/*
 * Starts the local proxy process that carries a TUIC or Hysteria2 connection. The connection
 * configuration is turned into the engine's own JSON, and then the port check, the config file,
 * the launch, the pid file and the wait for the SOCKS port follow in that order, ending at the
 * first failure. XRAY needs no such process and counts as success with a null handle. The ports
 * come from EnginePorts, which build_proxy_outbound also uses, so Xray dials the port the engine
 * listens on.
 */
#include "engines/engines.hpp"

#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

using json::Value;

struct ServerAddress {
  std::string host;  // server.host when it is a string, else empty
  std::string text;  // host + ":" + port, no brackets
};

// The port counts only as a non-negative JSON integer. With a default of 443, a port of 8443 gives
// "host:8443", while the string "8443", a negative number or a missing key gives "host:443".
ServerAddress server_address(const Value& config, std::int64_t default_port) {
  const Value& host = config_at(config, "server", "host");
  const Value& port = config_at(config, "server", "port");
  ServerAddress out;
  out.host = host.is_string() ? host.get<std::string>() : std::string();
  std::string port_text = std::to_string(default_port);
  // A number can be held as unsigned or as signed, so both kinds are tried; reading the unsigned
  // kind as 64-bit unsigned keeps large values from turning negative.
  if (port.is_number_unsigned()) {
    port_text = std::to_string(port.get<std::uint64_t>());
  } else if (port.is_number_integer() && port.get<std::int64_t>() >= 0) {
    port_text = std::to_string(port.get<std::int64_t>());
  }
  out.text = out.host + ":" + port_text;
  return out;
}

// Only the type decides: an empty string is still a string and is kept.
Value string_or(const Value& value, const std::string& fallback) {
  return value.is_string() ? value : Value(fallback);
}

// Certificate checking is switched off by a real JSON true alone; 1 or "true" count as false.
Value bool_or_false(const Value& value) {
  return value.is_boolean() ? value : Value(false);
}

}  // namespace

Value build_tuic_config(const Value& config, const EnginePorts& ports) {
  auto address = server_address(config, 443);
  const Value& server = config_at(config, "server");
  Value alpn = Value::array({"h3"});
  // Whatever stands under "alpn" is passed on, null included; h3 is used only when the key is
  // absent. The congestion setting differs: there any value that is not a string is replaced by
  // bbr.
  if (server.is_object() && server.contains("alpn")) alpn = server["alpn"];
  const Value& congestion = config_at(config, "server", "congestionControl");
  Value relay = {
      {"alpn", alpn},
      {"congestion_control", congestion.is_string() ? congestion : Value("bbr")},
      {"disable_sni", false},
      {"password", config_at(config, "user", "password")},
      {"server", address.text},
      {"skip_cert_verify", bool_or_false(config_at(config, "server", "allowInsecure"))},
      {"sni", string_or(config_at(config, "server", "sni"), address.host)},
      {"udp_relay_mode", "native"},
      {"uuid", config_at(config, "user", "uuid")},
      {"zero_rtt_handshake", false},
  };
  return Value{
      {"local", {{"server", "127.0.0.1:" + std::to_string(ports.tuic)}}},
      {"log_level", "info"},
      {"relay", relay},
  };
}

// Differs from the TUIC form in two fallbacks: the default port is 8443, and a password that is
// not a string becomes an empty one instead of being copied as it is.
Value build_hysteria_config(const Value& config, const EnginePorts& ports) {
  auto address = server_address(config, 8443);
  return Value{
      {"auth", string_or(config_at(config, "user", "password"), "")},
      {"server", address.text},
      {"socks5", {{"listen", "127.0.0.1:" + std::to_string(ports.hysteria)}}},
      {"tls",
       {
           {"insecure", bool_or_false(config_at(config, "server", "allowInsecure"))},
           {"sni", string_or(config_at(config, "server", "sni"), address.host)},
       }},
  };
}

// A null pointer in a successful result means that no process was needed, so a caller must test
// the handle before using it.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> launch_transport_engine(
    const ServiceContext& ctx, const platform::Directory& runtime,
    const ProductTunnelRequest& request) {
  auto transport = ascii_upper(request.transport);
  if (transport == "XRAY") return nullptr;
  EngineKind kind;
  std::uint16_t port;
  Value config;
  if (transport == "TUIC") {
    kind = EngineKind::Tuic;
    port = ctx.engine_ports.tuic;
    config = build_tuic_config(request.config, ctx.engine_ports);
  } else if (transport == "HYSTERIA2") {
    kind = EngineKind::Hysteria;
    port = ctx.engine_ports.hysteria;
    config = build_hysteria_config(request.config, ctx.engine_ports);
  } else {
    return std::unexpected("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: " + echoed(transport) +
                           " is not supported by product tunnel");
  }
  const EngineSpec& engine = engine_spec(kind);
  const EnginePort socks[] = {{port, engine.label, kSocksPortRole}};
  // A port in use is reported before a file is written or a process started.
  if (auto free = check_engine_ports_free(ctx, socks); !free) return std::unexpected(free.error());
  // The engine gets the path of this file as an argument, so the file must be in place before the
  // launch.
  if (auto written = write_engine_config(runtime, engine.config_file, config, engine.label);
      !written) {
    return std::unexpected(written.error());
  }
  auto program = find_engine_exe(ctx, engine);
  if (!program) return std::unexpected(program.error());
  auto process = start_engine(ctx, runtime, *program,
                              engine_arguments(kind, runtime.path() / engine.config_file),
                              engine.stdout_log, engine.stderr_log, engine.label);
  if (!process) return std::unexpected(process.error());
  // Written before the wait below, so that an engine which starts but does not open its port in
  // time is already on record.
  if (auto pid = write_engine_pid_file(ctx, runtime, engine, **process, engine.label); !pid) {
    return std::unexpected(pid.error());
  }
  if (auto up = wait_for_socks_port(ctx, port, **process, engine.stdout_log, engine.stderr_log,
                                    engine.label);
      !up) {
    return std::unexpected(up.error());
  }
  // *process is an lvalue and a unique_ptr cannot be copied, so the handle has to be moved out.
  return std::move(*process);
}

std::expected<void, std::string> start_transport_engine(const ServiceContext& ctx,
                                                        const platform::Directory& runtime,
                                                        const ProductTunnelRequest& request) {
  // The engine keeps running after its handle is dropped; its pid file is how it is found again.
  auto started = launch_transport_engine(ctx, runtime, request);
  if (!started) return std::unexpected(started.error());
  return {};
}

}  // namespace kivo::service

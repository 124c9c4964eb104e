#include <algorithm>
#include <limits>
#include <sstream>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "split/split.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

std::optional<std::string> captured_output(const ServiceContext& ctx, std::string_view tool,
                                           const std::vector<std::string>& args) {
  auto ran = ctx.runner.run(ctx.tools.locate(tool), args, captured_run());
  if (!ran || !ran->status.success()) return std::nullopt;
  return platform::utf8_lossy(ran->out);
}

// The engine's pid file names a live process. The id must still belong to that engine: a pid file
// left behind by an engine that ended may name an unrelated process by now. The image is asked
// first, so a stale pid file costs no tool run.
bool engine_alive(const ServiceContext& ctx, const EngineSpec& engine) {
  auto text = platform::read_file(ctx.runtime / engine.pid_file);
  if (!text) return false;
  auto pid = parse_pid(*text);
  return pid && engine_process_matches(ctx, engine, *pid) && process_is_running(ctx, *pid);
}

bool engine_recorded_running(const ServiceContext& ctx) {
  return std::ranges::any_of(engine_table(),
                             [&](const EngineSpec& engine) { return engine_alive(ctx, engine); });
}

std::optional<std::uint32_t> process_id(std::int64_t value) {
  if (value <= 0 || value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// This process's relay is judged by its own slot. Another process's (the service's, seen by the
// command line) lives exactly as long as that process, which must be this same program.
bool split_relay_alive(const ServiceContext& ctx, const SplitRelayRecord& relay) {
  const auto pid = process_id(relay.pid);
  if (!pid) return false;
  if (*pid == ctx.service_pid) {
    const auto port = running_split_listener_port();
    return port && *port == relay.port;
  }
  const auto self = platform::current_executable_path();
  const auto image = ctx.image_name(*pid);
  if (!self || !image) return false;
  return platform::ascii_iequals(*image, platform::path_to_utf8(self->filename())) &&
         process_is_running(ctx, *pid);
}

// Every engine the session needs runs, and its split relay, if any, still listens. A record that
// names no engine, or one this service does not know, describes nothing that could be up.
bool session_alive(const ServiceContext& ctx, const TunnelSession& session) {
  if (session.engines.empty()) return false;
  const auto engines = engine_table();
  for (const auto& stem : session.engines) {
    const auto engine = std::ranges::find(engines, stem, &EngineSpec::stem);
    if (engine == engines.end() || !engine_alive(ctx, *engine)) return false;
  }
  return !session.splitRelay || split_relay_alive(ctx, *session.splitRelay);
}

// route print 128.0.0.0 shows the half-default route through the tunnel's gateway.
bool route_print_shows_upper_half(const ServiceContext& ctx) {
  auto routes = captured_output(ctx, "route", {"print", "128.0.0.0"});
  if (!routes) return false;
  for (auto line : split_lines(*routes)) {
    std::istringstream words{std::string(line)};
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() >= 5 && fields[0] == "128.0.0.0" && fields[1] == "128.0.0.0" &&
        fields[2] == settings::tunnel_gateway) {
      return true;
    }
  }
  return false;
}

// Without pid files: the half-default route 128.0.0.0/1 goes through the tunnel's gateway and an
// xray.exe runs. The routing table (read by the caller; none when it could not be read) is asked
// first, so an idle service starts no tool at all; only when the table cannot be read does route
// print answer instead.
bool full_tunnel_seen(const ServiceContext& ctx,
                      const std::optional<std::vector<platform::Ipv4Route>>& table) {
  const bool upper_half =
      table ? std::ranges::any_of(*table,
                                  [](const platform::Ipv4Route& r) {
                                    return r.gateway == settings::tunnel_gateway &&
                                           r.destination == "128.0.0.0" && r.mask == "128.0.0.0";
                                  })
            : route_print_shows_upper_half(ctx);
  if (!upper_half) return false;
  auto tasks =
      captured_output(ctx, "tasklist", {"/FI", "IMAGENAME eq xray.exe", "/FO", "CSV", "/NH"});
  if (!tasks) return false;
  return std::ranges::any_of(split_lines(*tasks), [](std::string_view line) {
    auto field = first_csv_field(line);
    return field && platform::ascii_iequals(*field, "xray.exe");
  });
}

}  // namespace

TunnelStatus product_tunnel_status(const ServiceContext& ctx) {
  std::optional<TunnelStatus> stored = read_status_file(ctx.runtime);
  const bool stored_connected = stored && stored->status == TunnelState::Connected;
  // A recorded session is judged whole; without a record (a connect that failed half-way, a
  // session of an older service) any live engine, or Xray with the tunnel's route, counts.
  const std::optional<TunnelSession> session = read_tunnel_session(ctx.runtime);
  bool running = false;
  // Read once for both the check and the clean-up below: every status of the client's poll comes
  // here.
  std::optional<std::vector<platform::Ipv4Route>> table;
  if (session) {
    running = session_alive(ctx, *session);
  } else if (engine_recorded_running(ctx)) {
    running = true;
  } else {
    if (auto read = ctx.ipv4_routes()) table = std::move(*read);
    running = full_tunnel_seen(ctx, table);
  }
  if (running) {
    if (stored_connected) return *stored;
    return make_status(TunnelState::Connected, "Kivo product tunnel process is running");
  }
  TunnelStatus result =
      !stored ? make_status(TunnelState::Idle, "Kivo product tunnel service is idle")
      : stored_connected
          ? make_status(TunnelState::Idle, "Kivo product tunnel process is not running")
          : *stored;
  // What is left of a session that is over goes: no application stays redirected to a relay
  // whose engine is gone, and no engine runs for a session nobody reports.
  if (session || running_split_listener_port()) stop_split_runtime(ctx);
  if (session) (void)stop_engines(ctx);
  for (const auto& engine : engine_table()) {
    (void)platform::remove_file(ctx.runtime / engine.pid_file);
  }
  // The engines just stopped may have taken routes with them: the table is read again.
  if (session) {
    restore_routing(ctx);
  } else {
    restore_routing(ctx, std::move(table));
  }
  (void)platform::remove_file(ctx.runtime / kSessionFileName);
  // A status file that already says so is left as it is: the poll of an idle client costs no
  // write.
  if (stored != result) (void)write_status_file(ctx.runtime, result);
  return result;
}

}  // namespace kivo::service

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
// left behind by an engine that ended may name an unrelated process by now, even one of the same
// name. Image and creation time are asked first, so a stale pid file costs no tool run.
bool engine_alive(const ServiceContext& ctx, const platform::Directory& runtime,
                  const EngineSpec& engine) {
  auto text = runtime.read(engine.pid_file);
  if (!text) return false;
  auto pid = parse_pid(*text);
  return pid && engine_process_matches(ctx, engine, *pid, read_engine_start(runtime, engine)) &&
         process_is_running(ctx, *pid);
}

bool engine_recorded_running(const ServiceContext& ctx, const platform::Directory& runtime) {
  return std::ranges::any_of(
      engine_table(), [&](const EngineSpec& engine) { return engine_alive(ctx, runtime, engine); });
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

// route print <destination> shows the half-default route of that destination through the
// tunnel's gateway.
bool route_print_shows_half(const ServiceContext& ctx, std::string_view destination) {
  auto routes = captured_output(ctx, "route", {"print", std::string(destination)});
  if (!routes) return false;
  for (auto line : split_lines(*routes)) {
    std::istringstream words{std::string(line)};
    std::vector<std::string> fields;
    for (std::string w; words >> w;) fields.push_back(w);
    if (fields.size() >= 5 && fields[0] == destination && fields[1] == "128.0.0.0" &&
        fields[2] == settings::tunnel_gateway) {
      return true;
    }
  }
  return false;
}

bool table_holds_half(const std::vector<platform::Ipv4Route>& table, std::string_view destination) {
  return std::ranges::any_of(table, [&](const platform::Ipv4Route& r) {
    return r.gateway == settings::tunnel_gateway && r.destination == destination &&
           r.mask == "128.0.0.0";
  });
}

// The half-default route of that destination through the tunnel's gateway, in the routing table
// (read by the caller; none when it could not be read). Only when the table cannot be read does
// route print answer instead, and what neither shows is not there.
bool half_route_seen(const ServiceContext& ctx,
                     const std::optional<std::vector<platform::Ipv4Route>>& table,
                     std::string_view destination) {
  return table ? table_holds_half(*table, destination) : route_print_shows_half(ctx, destination);
}

// Every engine the session needs runs, its split relay, if any, still listens, and a full
// session's two half-default routes still send all traffic into the tunnel: a full tunnel whose
// routes are gone carries nothing, however well its engines run. A record that names no engine,
// or one this service does not know, describes nothing that could be up.
bool session_alive(const ServiceContext& ctx, const platform::Directory& runtime,
                   const TunnelSession& session,
                   const std::optional<std::vector<platform::Ipv4Route>>& table) {
  if (session.engines.empty()) return false;
  if (session.tunnelMode == "full" &&
      (!half_route_seen(ctx, table, "0.0.0.0") || !half_route_seen(ctx, table, "128.0.0.0"))) {
    return false;
  }
  const auto engines = engine_table();
  for (const auto& stem : session.engines) {
    const auto engine = std::ranges::find(engines, stem, &EngineSpec::stem);
    if (engine == engines.end() || !engine_alive(ctx, runtime, *engine)) return false;
  }
  return !session.splitRelay || split_relay_alive(ctx, *session.splitRelay);
}

// Without pid files: the half-default route 128.0.0.0/1 goes through the tunnel's gateway and an
// xray.exe runs. The routing table is asked first, so an idle service starts no tool at all.
bool full_tunnel_seen(const ServiceContext& ctx,
                      const std::optional<std::vector<platform::Ipv4Route>>& table) {
  if (!half_route_seen(ctx, table, "128.0.0.0")) return false;
  auto tasks =
      captured_output(ctx, "tasklist", {"/FI", "IMAGENAME eq xray.exe", "/FO", "CSV", "/NH"});
  if (!tasks) return false;
  return std::ranges::any_of(split_lines(*tasks), [](std::string_view line) {
    auto field = first_csv_field(line);
    return field && platform::ascii_iequals(*field, "xray.exe");
  });
}

}  // namespace

StatusAnswer product_tunnel_status(const ServiceContext& ctx) {
  // Judged once for the whole status: a folder that is not the service's own (another user's, or
  // a link where the folder should be) is not read, the status answers as if nothing ran, and
  // nothing it names is acted on.
  const auto runtime = open_runtime_dir(ctx.runtime);
  std::optional<TunnelStatus> stored;
  std::optional<TunnelSession> session;
  if (runtime) {
    stored = read_status_file(*runtime);
    session = read_tunnel_session(*runtime);
  }
  const bool stored_connected = stored && stored->status == TunnelState::Connected;
  // Read once for both the check and the clean-up below: every status of the client's poll comes
  // here. A split or routeless session has no use for it.
  std::optional<std::vector<platform::Ipv4Route>> table;
  auto read_table = [&] {
    if (auto read = ctx.ipv4_routes()) table = std::move(*read);
  };
  // A recorded session is judged whole; without a record (a session of an older service) any live
  // engine, or Xray with the tunnel's route, counts.
  bool running = false;
  if (session) {
    if (session->tunnelMode == "full") read_table();
    running = session_alive(ctx, *runtime, *session, table);
  } else if (runtime && engine_recorded_running(ctx, *runtime)) {
    running = true;
  } else {
    read_table();
    running = runtime && full_tunnel_seen(ctx, table);
  }
  if (running) {
    std::optional<std::string> connected_by;
    if (session) connected_by = session->connectedBy;
    if (stored_connected) return {*stored, std::move(connected_by)};
    // A session of an older service, or one whose connect could not record its status: the file
    // does not hold this answer, and the store may not answer for it.
    return {make_status(TunnelState::Connected, "Kivo product tunnel process is running"),
            std::move(connected_by),
            std::unexpected(std::string("the status file does not hold the running session"))};
  }
  TunnelStatus result = !stored
                            ? make_status(TunnelState::Idle, "Kivo product tunnel service is idle")
                        : stored_connected ? session_not_running_status()
                                           : *stored;
  // What is left of a session that is over goes: no application stays redirected to a relay
  // whose engine is gone, and no engine runs for a session nobody reports.
  if (session) {
    end_tunnel_session(ctx, runtime);
  } else {
    if (running_split_listener_port()) stop_split_runtime(ctx);
    // The session record too: one this service could not read.
    if (runtime) remove_session_records(*runtime);
    restore_routing(ctx, runtime, std::move(table));
  }
  // A status file that already says so is left as it is: the poll of an idle client costs no
  // write. A folder that was not the service's own is made anew for it.
  std::expected<void, std::string> recorded;
  if (stored != result) {
    recorded = write_status_file(runtime, ctx.runtime, result);
  }
  return {result, std::nullopt, std::move(recorded)};
}

}  // namespace kivo::service

#include <algorithm>
#include <sstream>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

std::optional<std::string> captured_output(const ServiceContext& ctx, std::string_view tool,
                                           const std::vector<std::string>& args) {
  auto ran = ctx.runner.run(ctx.tools.locate(tool), args, captured_run());
  if (!ran || !ran->status.success()) return std::nullopt;
  return platform::utf8_lossy(ran->out);
}

// A live engine recorded in its pid file. The id must still belong to that engine: a pid file
// left behind by an engine that ended may name an unrelated process by now. The image is asked
// first, so a stale pid file costs no tool run.
bool engine_recorded_running(const ServiceContext& ctx) {
  for (const auto& engine : engine_table()) {
    auto text = platform::read_file(ctx.runtime / engine.pid_file);
    if (!text) continue;
    auto pid = parse_pid(*text);
    if (!pid) continue;
    if (engine_process_matches(ctx, engine, *pid) && process_is_running(ctx, *pid)) return true;
  }
  return false;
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
  const bool engine_running = engine_recorded_running(ctx);
  // Read once for both the check and the clean-up below: every status of the client's poll comes
  // here.
  std::optional<std::vector<platform::Ipv4Route>> table;
  if (!engine_running) {
    if (auto read = ctx.ipv4_routes()) table = std::move(*read);
  }
  if (engine_running || full_tunnel_seen(ctx, table)) {
    if (stored_connected) return *stored;
    return make_status(TunnelState::Connected, "Kivo product tunnel process is running");
  }
  TunnelStatus result =
      !stored ? make_status(TunnelState::Idle, "Kivo product tunnel service is idle")
      : stored_connected
          ? make_status(TunnelState::Idle, "Kivo product tunnel process is not running")
          : *stored;
  for (const auto& engine : engine_table()) {
    (void)platform::remove_file(ctx.runtime / engine.pid_file);
  }
  restore_routing(ctx, std::move(table));
  // A status file that already says so is left as it is: the poll of an idle client costs no
  // write.
  if (stored != result) (void)write_status_file(ctx.runtime, result);
  return result;
}

}  // namespace kivo::service

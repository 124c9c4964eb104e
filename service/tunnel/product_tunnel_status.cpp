#include <sstream>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

namespace {

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

std::optional<std::string> captured_output(const ServiceContext& ctx, std::string_view tool,
                                           const std::vector<std::string>& args) {
  auto ran = ctx.runner.run(ctx.tools.locate(tool), args);
  if (!ran || !ran->status.success()) return std::nullopt;
  return platform::utf8_lossy(ran->out);
}

// A live engine recorded in its pid file. The id must still belong to that engine: a pid file
// left behind by an engine that ended may name an unrelated process by now.
bool engine_recorded_running(const ServiceContext& ctx) {
  for (const auto& engine : engine_table()) {
    auto text = platform::read_file(ctx.runtime / engine.pid_file);
    if (!text) continue;
    auto pid = parse_pid(*text);
    if (!pid) continue;
    if (process_is_running(ctx, *pid) && engine_process_matches(ctx, engine, *pid)) return true;
  }
  return false;
}

// Without pid files: an xray.exe runs and the half-default route 128.0.0.0/1 goes through the
// tunnel's gateway.
bool full_tunnel_seen(const ServiceContext& ctx) {
  auto tasks =
      captured_output(ctx, "tasklist", {"/FI", "IMAGENAME eq xray.exe", "/FO", "CSV", "/NH"});
  if (!tasks) return false;
  bool xray = false;
  for (auto line : lines_of(*tasks)) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto field = first_csv_field(line);
    if (field && platform::ascii_iequals(*field, "xray.exe")) xray = true;
  }
  if (!xray) return false;
  auto routes = captured_output(ctx, "route", {"print", "128.0.0.0"});
  if (!routes) return false;
  for (auto line : lines_of(*routes)) {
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

}  // namespace

TunnelStatus product_tunnel_status(const ServiceContext& ctx) {
  std::optional<TunnelStatus> stored = read_status_file(ctx.runtime);
  const bool stored_connected = stored && stored->status == TunnelState::Connected;
  if (engine_recorded_running(ctx) || full_tunnel_seen(ctx)) {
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
  restore_routing(ctx);
  (void)write_status_file(ctx.runtime, result);
  return result;
}

}  // namespace kivo::service

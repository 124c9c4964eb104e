/*
 * Starts the transparent split: a local SOCKS engine, a relay listener in front of it, and a
 * driver policy that redirects the chosen applications to that listener. start_transparent_split
 * drives the sequence, and each stage needs the one before it: the relay needs the engine's
 * address, and the policy needs the relay's port. The rule paths are used twice, as the policy's
 * applications and to find which of them are already running. The runtime enters the shared slot
 * only after the driver has accepted the policy.
 */
#include "preparation/preparation.hpp"
#include "split/split.hpp"

#include <set>

#include "engines/engines.hpp"
#include "kivo/platform/net.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

constexpr std::string_view kSplitLabel = "Xray split";

// Makes transport names compare without regard to ASCII case or outer blanks: " tuic " becomes
// "TUIC".
std::string upper_trimmed(std::string_view text) {
  return ascii_upper(platform::trim(text));
}

// The split Xray engine: its configuration, xray.exe, its pid file and its SOCKS port.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> start_split_xray(
    const ServiceContext& ctx, const platform::Directory& runtime,
    const ProductTunnelRequest& request) {
  const EngineSpec& xray = engine_spec(EngineKind::Xray);
  const EnginePort ports[] = {{ctx.engine_ports.split_socks, kSplitLabel, kSocksPortRole},
                              {ctx.engine_ports.probe, kSplitLabel, kProbePortRole}};
  // Done before any file is written or process started, so a busy port ends the start with nothing
  // to undo.
  if (auto free = check_engine_ports_free(ctx, ports); !free) return std::unexpected(free.error());
  if (auto written = write_engine_config(
          runtime, kXrayTunConfigFile,
          build_split_xray_config(request, runtime.path(), ctx.engine_ports), kSplitLabel);
      !written) {
    return std::unexpected(written.error());
  }
  auto program = find_xray_exe(ctx);
  if (!program) return std::unexpected(program.error());
  auto process = start_engine(ctx, runtime, *program,
                              engine_arguments(EngineKind::Xray, runtime.path() / kXrayTunConfigFile),
                              xray.stdout_log, xray.stderr_log, kSplitLabel, {}, kXrayOwnLogs);
  if (!process) return std::unexpected(process.error());
  if (auto pid = write_engine_pid_file(ctx, runtime, xray, **process, kSplitLabel); !pid) {
    return std::unexpected(pid.error());
  }
  // The engine is handed back only once its SOCKS port is up, because the caller goes on to point
  // the relay at that port.
  if (auto up = wait_for_socks_port(ctx, ctx.engine_ports.split_socks, **process, xray.stdout_log,
                                    xray.stderr_log, kSplitLabel);
      !up) {
    return std::unexpected(up.error());
  }
  return std::move(*process);
}

// Only XRAY has a split configuration of its own; other transports use the common launch, and
// local_split_socks_port must name the port that launch serves.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> start_split_engine(
    const ServiceContext& ctx, const platform::Directory& runtime,
    const ProductTunnelRequest& request) {
  if (upper_trimmed(request.transport) == "XRAY") return start_split_xray(ctx, runtime, request);
  return launch_transport_engine(ctx, runtime, request);
}

// Whether the engine still runs. While it does, it holds its port, so a connection to the port
// reached the engine and no one else: no other user can bind a port another user's socket holds.
// Once it has ended, anyone could have taken the port, and nothing more is sent there.
std::function<bool()> engine_still_runs(std::unique_ptr<platform::ChildProcess> engine) {
  // std::function needs a copyable callable, so the process moves from a unique_ptr into a
  // shared_ptr. The relay copies this check into its callbacks, and the process object lives until
  // the last copy goes.
  return [engine = std::shared_ptr<platform::ChildProcess>(std::move(engine))] {
    if (!engine) return false;
    auto ended = engine->try_wait();
    // try_wait gives an empty optional while the process runs. An error from it counts as not
    // running, so a doubtful state sends nothing.
    return ended && !ended->has_value();
  };
}

}  // namespace

// Must agree with start_split_engine on the transport: XRAY falls through to split_socks, the port
// that build_split_xray_config listens on.
std::uint16_t local_split_socks_port(std::string_view transport, const EnginePorts& ports) {
  const std::string t = upper_trimmed(transport);
  if (t == "HYSTERIA2") return ports.hysteria;
  if (t == "TUIC") return ports.tuic;
  return ports.split_socks;
}

// Collects the paths of enabled "throughVpn" rules in their given order. Malformed input is
// skipped, not reported: a policy that is no object gives an empty list, which
// build_redirect_policy later refuses. Duplicates and empty strings pass through here too.
std::vector<std::string> split_rule_paths(const json::Value& split_tunnel_policy) {
  std::vector<std::string> paths;
  if (!split_tunnel_policy.is_object()) return paths;
  auto rules = split_tunnel_policy.find("rules");
  if (rules == split_tunnel_policy.end() || !rules->is_array()) return paths;
  for (const auto& rule : *rules) {
    if (!rule.is_object()) continue;
    auto enabled = rule.find("enabled");
    auto mode = rule.find("mode");
    auto path = rule.find("appPath");
    // The type is tested before get is called, so a rule with "enabled" set to the string "true"
    // is passed over instead of raising an error.
    if (enabled == rule.end() || !enabled->is_boolean() || !enabled->get<bool>()) continue;
    if (mode == rule.end() || !mode->is_string() || mode->get<std::string>() != "throughVpn") {
      continue;
    }
    if (path == rule.end() || !path->is_string()) continue;
    paths.push_back(path->get<std::string>());
  }
  return paths;
}

// Both inbounds listen on loopback only. The one routing rule ties split-socks-in to the outbound
// tagged "proxy", so that tag must match the one build_proxy_outbound sets. Traffic from probe-in
// matches no rule and takes Xray's default, the first outbound, which makes the order of that
// array matter.
json::Value build_split_xray_config(const ProductTunnelRequest& request,
                                    const std::filesystem::path& runtime,
                                    const EnginePorts& ports) {
  using json::Value;
  return Value{
      {"log",
       {
           {"access", platform::path_to_utf8(runtime / "product-xray-access.log")},
           {"error", platform::path_to_utf8(runtime / "product-xray-error.log")},
           {"loglevel", "info"},
       }},
      {"inbounds", Value::array({
                       {{"listen", "127.0.0.1"},
                        {"port", ports.split_socks},
                        {"protocol", "socks"},
                        {"settings", {{"udp", true}}},
                        {"tag", "split-socks-in"}},
                       {{"listen", "127.0.0.1"},
                        {"port", ports.probe},
                        {"protocol", "http"},
                        {"settings", Value::object()},
                        {"tag", "probe-in"}},
                   })},
      {"outbounds", Value::array({
                        build_proxy_outbound(request, ports),
                        {{"protocol", "freedom"}, {"tag", "direct"}},
                        {{"protocol", "blackhole"}, {"tag", "block"}},
                    })},
      {"routing",
       {{"domainStrategy", "IPIfNonMatch"},
        {"rules", Value::array({{{"inboundTag", Value::array({"split-socks-in"})},
                                 {"outboundTag", "proxy"},
                                 {"type", "field"}}})}}},
  };
}

// Any failure gives an empty list, so the split can still start, only without processes that were
// already running.
std::vector<json::Value> query_running_processes(const ServiceContext& ctx) {
  auto ran = ctx.runner.run(
      ctx.tools.locate("powershell"),
      {"-NoProfile", "-NonInteractive", "-Command",
       "Get-CimInstance Win32_Process | Select-Object ProcessId,ExecutablePath | ConvertTo-Json "
       "-Compress"},
      captured_run());
  // The text is checked as UTF-8 before parsing, since the output of a console program may come in
  // another code page.
  if (!ran || !ran->status.success() || !platform::is_valid_utf8(ran->out)) return {};
  auto parsed = json::parse_value(ran->out);
  if (!parsed) return {};
  // ConvertTo-Json writes a bare object when it gets a single item and an array for several, so
  // both shapes are accepted.
  if (parsed->is_object()) return {std::move(*parsed)};
  if (parsed->is_array()) return std::vector<json::Value>(parsed->begin(), parsed->end());
  return {};
}

// Matches whole paths with ASCII case folded, so a rule for "C:\Apps\Chat.exe" finds a process at
// "c:\apps\chat.exe". Several processes of one program each add their id; sorting and removing
// repeats is left to collect_root_pids.
std::vector<std::uint32_t> tracked_process_ids(const std::vector<json::Value>& processes,
                                               const std::vector<std::string>& rule_paths) {
  std::set<std::string> wanted;
  for (const auto& path : rule_paths) wanted.insert(platform::ascii_lower(path));
  std::vector<std::uint32_t> ids;
  for (const auto& entry : processes) {
    if (!entry.is_object()) continue;
    auto path = entry.find("ExecutablePath");
    auto id = entry.find("ProcessId");
    // ExecutablePath is null for processes whose path Windows does not give out, and those are
    // skipped.
    if (path == entry.end() || !path->is_string()) continue;
    if (!wanted.contains(platform::ascii_lower(path->get<std::string>()))) continue;
    if (id == entry.end() || !id->is_number_integer()) continue;
    // Unsigned and signed integers are read through their own types, and negative ids are dropped
    // before the cast could turn them into large valid-looking ones.
    if (id->is_number_unsigned()) {
      ids.push_back(static_cast<std::uint32_t>(id->get<std::uint64_t>()));
    } else if (id->get<std::int64_t>() >= 0) {
      ids.push_back(static_cast<std::uint32_t>(id->get<std::int64_t>()));
    }
  }
  return ids;
}

// The earlier split and engines are stopped before the folder is checked, so a start that fails
// there, or later, does not bring the former session back.
std::expected<TunnelStatus, std::string> start_transparent_split(
    const ServiceContext& ctx, const RuntimeFolder& folder, const ProductTunnelRequest& request) {
  // The service's WFP objects go before anything is redirected.
  if (auto removed = remove_service_wfp_objects(ctx); !removed) {
    return std::unexpected(removed.error());
  }
  // An earlier split and every engine.
  stop_split_runtime(ctx);
  (void)stop_engines(ctx, folder);
  // The engine's files go only into a folder the connect judged the service's own.
  if (!folder) {
    return std::unexpected("could not create product tunnel runtime dir: " + folder.error());
  }
  // The rules and the local SOCKS5 engine of the transport.
  const std::vector<std::string> rule_paths = split_rule_paths(request.splitTunnelPolicy);
  auto engine = start_split_engine(ctx, *folder, request);
  if (!engine) return std::unexpected(engine.error());
  // The engine the relay speaks to.
  auto upstream = platform::resolve_address_text(
      "127.0.0.1:" + std::to_string(local_split_socks_port(request.transport, ctx.engine_ports)));
  if (!upstream || upstream->empty()) {
    return std::unexpected("could not form local split SOCKS address: " +
                           (upstream ? std::string("no address") : upstream.error()));
  }
  // The check takes over the engine's process object, so from here the listener's handler keeps it
  // alive and engine must not be used again.
  auto runtime = split_redirect_listener(upstream->front(), ctx.redirects,
                                         engine_still_runs(std::move(*engine)));
  if (!runtime) return std::unexpected(runtime.error());
  // The policy: the rule applications with their running processes.
  const auto tracked = tracked_process_ids(query_running_processes(ctx), rule_paths);
  // The listener has to be running by now, because its port was picked by the system and goes into
  // the policy. rule_paths is passed as a copy.
  auto policy = build_redirect_policy(rule_paths, ctx.service_pid, runtime->listenerPort);
  // Runs only on a good policy, so an error from either step reaches the single test below.
  if (policy) policy = collect_root_pids(std::move(*policy), tracked);
  if (!policy) {
    runtime->stop();
    return std::unexpected(policy.error().text());
  }
  auto applied = split_driver_apply_policy({ctx.split_device, ctx.services, ctx.sleeper}, *policy);
  // From here on a failed start clears the policy the driver may hold: no application may stay
  // redirected to a listener that the caller is told did not start.
  if (!applied) {
    clear_split_driver_policy(ctx.split_device);
    runtime->stop();
    (void)stop_engines(ctx, folder);
    return std::unexpected(applied.error().text());
  }
  // The runtime goes in the slot; the driver's count is read under the same lock.
  auto diagnostics = store_split_runtime(std::move(*runtime), [&] {
    auto d = split_driver_diagnostics(ctx.split_device);
    if (!d) {
      clear_split_driver_policy(ctx.split_device);
      detail::split_runtime_slot().reset();  // stops the listener
    }
    return d;
  });
  if (!diagnostics) {
    (void)stop_engines(ctx, folder);
    return std::unexpected(diagnostics.error().text());
  }
  // The number shown is the driver's own count, not the size of the list gathered above, so the
  // two may differ.
  return make_status(TunnelState::Connected,
                     "Kivo transparent split tunnel started over " + echoed(request.transport) +
                         " (TCP redirect active; UDP remains direct until UDP relay is "
                         "implemented; tracked processes: " +
                         std::to_string(diagnostics->trackedProcesses) + ")");
}

}  // namespace kivo::service

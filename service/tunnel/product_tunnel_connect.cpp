// connect_product_tunnel: each step in order; a failing step ends the connect after its own undo,
// and once the earlier session was touched, that session with it.
#include <memory>
#include <system_error>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/json/json.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "preparation/preparation.hpp"
#include "split/split.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

std::string session_name(platform::Clock& clock) {
  std::int64_t millis = clock.unix_millis();
  return "KivoVPN-" + std::to_string(millis < 0 ? 0 : millis);
}

std::expected<void, std::string> check_conflicting_vpn(const ServiceContext& ctx) {
  auto ran = ctx.runner.run(ctx.tools.locate("tasklist"), {"/FO", "CSV", "/NH"}, captured_run());
  if (!ran) return std::unexpected("could not inspect running VPN processes: " + ran.error());
  if (!ran->status.success()) {
    return std::unexpected("could not inspect running VPN processes: tasklist exited with " +
                           platform::exit_status_text(ran->status));
  }
  auto names = find_conflicting_vpn_processes(platform::utf8_lossy(ran->out));
  if (names.empty()) return {};
  std::string text = "CONFLICTING_VPN_ACTIVE: close other VPN clients before starting Kivo VPN: ";
  for (std::size_t i = 0; i < names.size(); ++i) text += (i ? ", " : "") + names[i];
  return std::unexpected(text);
}

namespace {

// Ends the Xray of this connect (it may have ended by itself) and whatever engines have pid files.
void abandon_xray(const ServiceContext& ctx, const RuntimeFolder& runtime,
                  platform::ChildProcess& xray) {
  auto ended = xray.try_wait();
  if (!ended || !ended->has_value()) (void)xray.kill_tree();
  (void)stop_engines(ctx, runtime);
}

// The Xray TUN engine over Wintun, and in mode "full" its routes and probes.
std::expected<void, std::string> bring_up_tun(const ServiceContext& ctx,
                                              const RuntimeFolder& runtime,
                                              const ProductTunnelRequest& request) {
  auto wintun_path = locate_wintun_dll(ctx);
  if (!wintun_path) return std::unexpected(wintun_path.error().message);
  // Held until connect returns: the check of its entry points is only meaningful while loaded.
  auto wintun = load_wintun(*wintun_path);
  if (!wintun) return std::unexpected(wintun.error().message);

  // No mode but split has any use for the service's WFP objects.
  if (auto removed = remove_service_wfp_objects(ctx); !removed) return removed;

  const std::string session = session_name(ctx.clock);
  const json::Value config =
      build_xray_tun_config(request, runtime->path(), session, ctx.engine_ports);
  auto xray_exe = find_xray_exe(ctx);
  if (!xray_exe) return std::unexpected(xray_exe.error());
  if (auto copied = copy_wintun_next_to_xray(*xray_exe, *wintun_path); !copied) {
    return copied;
  }
  if (auto written = write_xray_tun_config(*runtime, config); !written) return written;
  if (auto valid = validate_xray_tun_config(config); !valid) return valid;

  (void)stop_engines(ctx, runtime);
  wait_for_tun_interface_gone(ctx);
  if (auto asked = check_connect_stop(ctx); !asked) return asked;
  // Xray's probe inbound, before the transport engine starts, so that nothing is started then.
  const EnginePort probe[] = {{ctx.engine_ports.probe, kXrayTunLabel, kProbePortRole}};
  if (auto free = check_engine_ports_free(ctx, probe); !free) return free;
  if (auto started = start_transport_engine(ctx, *runtime, request); !started) return started;

  const EngineSpec& spec = engine_spec(EngineKind::Xray);
  // Its logs are named "Xray" in messages, the engine itself "Xray TUN".
  auto xray = start_engine(ctx, *runtime, *xray_exe,
                           engine_arguments(EngineKind::Xray, runtime->path() / kXrayTunConfigFile),
                           spec.stdout_log, spec.stderr_log, kXrayTunLabel, "Xray", kXrayOwnLogs);
  if (!xray) return std::unexpected(xray.error());
  // Recorded before the waits, so that should this process end during them, its next start finds
  // the engine and ends it. A pid file that cannot be written ends this Xray: nothing could.
  if (auto pid = write_engine_pid_file(ctx, *runtime, spec, **xray, kXrayTunLabel); !pid) return pid;

  auto up = check_xray_startup(ctx, **xray);
  if (up) up = wait_for_tun_adapter(ctx, **xray);
  if (!up) {
    abandon_xray(ctx, runtime, **xray);
    return up;
  }

  if (request.tunnelMode != "full") return {};
  if (auto routed = configure_full_tunnel(ctx, *runtime, request, session, **xray); !routed) {
    (void)stop_engines(ctx, runtime);
    restore_routing(ctx, runtime);
    return routed;
  }
  auto host = config_server_host(request);
  if (!host) return std::unexpected(host.error());
  if (auto probed = probe_full_tunnel(ctx, *host, (*xray)->pid()); !probed) {
    (void)stop_engines(ctx, runtime);
    restore_routing(ctx, runtime);
    return probed;
  }
  return {};
}

// Everything after the request's checks: the earlier session's split redirect and routing go,
// then the conflict check, and the new session is brought up and recorded.
std::expected<TunnelStatus, std::string> replace_session(const ServiceContext& ctx,
                                                         const RuntimeFolder& runtime,
                                                         const ProductTunnelRequest& request,
                                                         const std::optional<std::string>& user) {
  // The earlier session is over from here on, whatever comes of this connect.
  record_session_over(*runtime);
  // Whatever this connect brings up, no application stays redirected to an earlier listener.
  stop_split_runtime(ctx);
  restore_routing(ctx, runtime);
  if (auto clear = check_conflicting_vpn(ctx); !clear) return std::unexpected(clear.error());

  if (request.tunnelMode == "split") {
    auto started = start_transparent_split(ctx, runtime, request);
    if (!started) return started;
    return record_tunnel_session(ctx, *runtime, request, user, std::move(*started));
  }

  if (auto up = bring_up_tun(ctx, runtime, request); !up) return std::unexpected(up.error());
  return record_tunnel_session(
      ctx, *runtime, request, user,
      make_status(TunnelState::Connected, "Kivo product tunnel started in " +
                                              echoed(request.tunnelMode) + " mode over " +
                                              echoed(request.transport)));
}

std::expected<ProductTunnelRequest, std::string> read_connect_request(
    const ConnectCaller& caller, const std::filesystem::path& request_path) {
  auto text = caller.read_request(request_path);
  if (!text) return std::unexpected("could not read product tunnel request: " + text.error().text);
  auto request = json::read_bytes<ProductTunnelRequest>(*text);
  if (!request) {
    return std::unexpected("could not parse product tunnel request: " + echoed(request.error()));
  }
  if (request->tunnelMode == "split" && !caller.keeps_split_running) {
    return std::unexpected(std::string(
        "split mode needs the Kivo tunnel service (KivoTunnelService): a command-line connect "
        "cannot keep the split redirect running after it exits"));
  }
  return std::move(*request);
}

}  // namespace

ConnectCaller own_rights_caller(bool keeps_split_running) {
  return ConnectCaller{
      [](const std::filesystem::path& path) {
        std::error_code ignored;
        const auto absolute = std::filesystem::absolute(path, ignored);
        return platform::read_named_file(absolute.empty() ? path : absolute, kMaxRequestFileBytes);
      },
      keeps_split_running,
      std::nullopt,
  };
}

ConnectOutcome connect_product_tunnel(const ServiceContext& service,
                                      const std::filesystem::path& request_path,
                                      const ConnectCaller& caller) {
  ServiceContext ctx = service;
  ctx.connect_stop = caller.stop;
  // Read and checked before anything of the running session is touched: any local user may name a
  // file that cannot be read, and that must leave the tunnel as it is.
  std::expected<ProductTunnelRequest, std::string> request;
  RuntimeFolder runtime = std::unexpected(std::string());
  try {
    request = read_connect_request(caller, request_path);
    // Judged (and made when missing) before any file of it is read, the route record included.
    // Held until the connect ends: on Windows the judged folders cannot be renamed or replaced
    // meanwhile, so every file of this connect, and every name handed to an engine, lands there.
    if (request) {
      runtime = create_runtime_dir(ctx.runtime);
      if (!runtime) {
        request =
            std::unexpected("could not create product tunnel runtime dir: " + runtime.error());
      }
    }
  } catch (...) {
    request = std::unexpected(exception_text("read the product tunnel request"));
  }
  if (!request) return {std::unexpected(request.error())};

  // From here on the earlier session is being replaced: a connect that fails ends it whole rather
  // than leave engines that a status would take for a tunnel whose routes are gone.
  ConnectOutcome outcome{{}, true};
  try {
    outcome.result = replace_session(ctx, runtime, *request, caller.user);
  } catch (...) {
    outcome.result = std::unexpected(exception_text("bring the product tunnel up"));
  }
  if (outcome.result) {
    outcome.recorded = persist_reconnect_request_path(runtime, request_path);
    if (outcome.recorded) outcome.recorded = write_status_file(runtime, *outcome.result);
    return outcome;
  }
  try {
    end_tunnel_session(ctx, runtime);
  } catch (...) {
    // What could not be taken down now, the next status finds and takes down.
  }
  TunnelStatus failed = make_status(TunnelState::Error, outcome.result.error());
  outcome.recorded = write_status_file(runtime, failed);
  // No status kept for the session that ended: the caller, who is told nothing else, learns why.
  if (!outcome.recorded)
    outcome.result = std::unexpected(*failed.message + "; " + outcome.recorded.error());
  return outcome;
}

}  // namespace kivo::service

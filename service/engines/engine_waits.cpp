/*
 * Decides whether an engine may start and whether it came up, by polling its process, the routing
 * table and the table of port listeners. Each poll of a starting engine also looks for an early
 * exit, which ends the wait with the exit status and the tail of its logs, and for a request to
 * stop the connect. Pauses go through the context's sleeper. On an error the process is left to
 * the caller, except when another process holds the SOCKS port: then the engine is ended here.
 */
#include <chrono>
#include <string>

#include "engines/engines.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

using std::chrono::milliseconds;

// Tries times pause gives the least time before a wait runs out: 50 * 100 ms = 5 s for startup,
// 120 * 250 ms = 30 s for the adapter, 10 s for its removal and 6 s for SOCKS. Time spent in the
// checks themselves comes on top.
constexpr int kStartupTries = 50;
constexpr milliseconds kStartupPause{100};
constexpr int kAdapterTries = 120;
constexpr milliseconds kAdapterPause{250};
constexpr int kAdapterGoneTries = 40;
constexpr milliseconds kAdapterGonePause{250};
constexpr int kSocksTries = 60;
constexpr milliseconds kSocksPause{100};

const EngineSpec& xray() {
  return engine_spec(EngineKind::Xray);
}

std::string loopback_address(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace

// Success means only that the process survived all the polls, so a good start takes the full 5
// seconds. Any exit in that time is an error, even with status 0.
std::expected<void, std::string> check_xray_startup(const ServiceContext& ctx,
                                                    platform::ChildProcess& process) {
  for (int i = 0; i < kStartupTries; ++i) {
    auto ended = process.try_wait();
    if (!ended) return std::unexpected("could not check Xray TUN startup: " + ended.error());
    if (*ended) {
      return std::unexpected(
          "Xray TUN engine exited during startup: " + platform::exit_status_text(**ended) +
          exit_suffix(ctx, xray().stdout_log, xray().stderr_log));
    }
    if (auto asked = check_connect_stop(ctx); !asked) return asked;
    ctx.sleeper.sleep_for(kStartupPause);
  }
  return {};
}

std::expected<void, std::string> wait_for_tun_adapter(const ServiceContext& ctx,
                                                      platform::ChildProcess& process) {
  // The exit check comes before the adapter check, so an adapter still listed after the engine has
  // ended is not taken for success.
  for (int i = 0; i < kAdapterTries; ++i) {
    auto ended = process.try_wait();
    if (!ended) return std::unexpected("could not check Xray TUN readiness: " + ended.error());
    if (*ended) {
      return std::unexpected("Xray TUN engine exited before adapter was ready: " +
                             platform::exit_status_text(**ended) +
                             exit_suffix(ctx, xray().stdout_log, xray().stderr_log));
    }
    if (tun_interface_present(ctx)) return {};
    if (auto asked = check_connect_stop(ctx); !asked) return asked;
    ctx.sleeper.sleep_for(kAdapterPause);
  }
  return std::unexpected(std::string("Xray TUN adapter did not become ready"));
}

bool tun_interface_present(const ServiceContext& ctx) {
  auto result = ctx.runner.run(ctx.tools.locate("route"), {"print"}, captured_run());
  // A route run that fails or times out counts as no adapter: wait_for_tun_adapter then polls on,
  // while wait_for_tun_interface_gone returns.
  if (!result || !result->status.success()) return false;
  auto out = platform::utf8_lossy(result->out);
  return out.find("Xray Tunnel") != std::string::npos || out.find("KivoVPN") != std::string::npos;
}

void wait_for_tun_interface_gone(const ServiceContext& ctx) {
  for (int i = 0; i < kAdapterGoneTries; ++i) {
    // Returns on a stop request as well, so a return does not prove that the adapter is gone.
    if (!tun_interface_present(ctx) || connect_stop_asked(ctx)) return;
    ctx.sleeper.sleep_for(kAdapterGonePause);
  }
}

std::expected<void, std::string> wait_for_socks_port(const ServiceContext& ctx, std::uint16_t port,
                                                     platform::ChildProcess& engine,
                                                     std::string_view stdout_log,
                                                     std::string_view stderr_log,
                                                     std::string_view label) {
  std::string address = loopback_address(port);
  std::string name(label);
  for (int i = 0; i < kSocksTries; ++i) {
    auto listeners = ctx.port_listeners(port);
    if (!listeners) {
      return std::unexpected("could not check " + name + " engine startup: " + listeners.error());
    }
    // Tested before the plain non-empty check below, because a listener alone does not show that
    // it belongs to the engine.
    if (auto holder = platform::foreign_listener(*listeners, engine.pid())) {
      // Another process has the port: the engine cannot serve it, and nothing may go there.
      (void)engine.kill_tree();
      return std::unexpected(engine_port_held_text({port, label, kSocksPortRole}, *holder));
    }
    // Whatever listens at this point is the engine's own process, as a foreign holder has already
    // returned.
    if (!listeners->empty()) return {};
    auto ended = engine.try_wait();
    if (!ended)
      return std::unexpected("could not check " + name + " engine startup: " + ended.error());
    if (*ended) {
      return std::unexpected(name + " engine exited before opening local SOCKS port " + address +
                             ": " + platform::exit_status_text(**ended) +
                             exit_suffix(ctx, stdout_log, stderr_log));
    }
    // Asked before the pause, so a stop request already made does not cost another 100 ms.
    if (auto asked = check_connect_stop(ctx); !asked) return asked;
    ctx.sleeper.sleep_for(kSocksPause);
  }
  return std::unexpected(name + " engine did not open local SOCKS port " + address);
}

// Shared by the check before the start and the wait after it, so both report a held port in the
// same words.
std::string engine_port_held_text(const EnginePort& port, const platform::PortListener& holder) {
  return std::string(port.label) + " engine could not use " + std::string(port.role) + " " +
         loopback_address(port.port) + ": held by " + platform::port_holder_text(holder);
}

std::expected<void, std::string> check_engine_ports_free(const ServiceContext& ctx,
                                                         std::span<const EnginePort> ports) {
  for (const auto& port : ports) {
    auto listeners = ctx.port_listeners(port.port);
    if (!listeners) {
      return std::unexpected("could not check " + std::string(port.label) + " engine " +
                             std::string(port.role) + " " + loopback_address(port.port) + ": " +
                             listeners.error());
    }
    // No engine runs yet, so any listener is a conflict and the first one is named. A SOCKS port
    // taken after this check is still caught by wait_for_socks_port, which compares process ids.
    if (!listeners->empty()) {
      return std::unexpected(engine_port_held_text(port, listeners->front()));
    }
  }
  return {};
}

}  // namespace kivo::service

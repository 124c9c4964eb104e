/*
 * Waits until the Xray process listens on its local probe port, then has curl.exe fetch each
 * built-in HTTPS target through that port. The first fetch that fails ends the probe, and only
 * then are tasklist and route run to add snapshots to the error. Every wait and fetch is tied to
 * the connect's stop request, so a cancelled connect ends with the stop error, not a probe
 * failure.
 */
#include "full_tunnel/full_tunnel.hpp"

#include <chrono>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

using namespace std::chrono_literals;

// Fifty looks with a 100 ms pause between them make 49 pauses, about 4.9 seconds beside the time
// of the looks.
constexpr int kInboundTries = 50;
constexpr size_t kHeadLines = 80;

// route takes options anywhere on its command line; a host text that looks like one ("-f" clears
// the routing table) must not reach it.
bool safe_route_argument(std::string_view text) {
  if (text.empty() || text[0] == '-' || text[0] == '/') return false;
  // The unsigned type keeps bytes from 0x80 up above the 0x20 limit; as signed char they would be
  // negative and be refused.
  for (unsigned char c : text) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Each section stands alone: a tool that gives no output text leaves its section out, so the
// result may be empty.
std::string diagnostics(const ServiceContext& ctx, std::string_view server_host) {
  std::vector<std::string> sections;
  if (auto tasks = run_hidden_output(ctx, ctx.tools.locate("tasklist"), {"/FO", "CSV", "/NH"})) {
    auto names = find_conflicting_vpn_processes(*tasks);
    if (!names.empty()) {
      std::string joined;
      for (const auto& name : names) joined += (joined.empty() ? "" : ", ") + name;
      sections.push_back("active VPN processes: " + joined);
    }
  }
  auto route = ctx.tools.locate("route");
  // A host that does not resolve keeps its own text, so the argument check has to come after this
  // line.
  std::string server = resolve_route_host_ipv4(ctx, server_host).value_or(std::string(server_host));
  if (safe_route_argument(server)) {
    if (auto out = run_hidden_output(ctx, route, {"print", server})) {
      sections.push_back("route to VPN server (" + echoed(server) + "):\n" + head_lines(*out));
    }
  }
  if (auto out = run_hidden_output(ctx, route, {"print", "0.0.0.0"})) {
    sections.push_back("default route snapshot:\n" + head_lines(*out));
  }
  if (auto out = run_hidden_output(ctx, route, {"print", "128.0.0.0"})) {
    sections.push_back("full tunnel high route snapshot:\n" + head_lines(*out));
  }
  std::string joined;
  for (size_t i = 0; i < sections.size(); ++i) joined += (i ? "\n" : "") + sections[i];
  return joined;
}

}  // namespace

// --show-error keeps curl's error text in spite of --silent, and the probe reports that text.
// Without --fail, an HTTP error status from the target still ends with exit code 0, so it counts
// as an answer.
std::vector<std::string> probe_arguments(const settings::ProbeTarget& target,
                                         std::string_view inbound) {
  return {"--silent",
          "--show-error",
          "--ssl-no-revoke",
          "--proxy",
          "http://" + std::string(inbound),
          "--resolve",
          std::string(target.host) + ":443:" + std::string(target.pinned_address),
          "--connect-timeout",
          "8",
          "--max-time",
          "12",
          "-I",
          std::string(target.url)};
}

std::string head_lines(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (auto line : split_lines(text)) {
    if (kept == kHeadLines) break;
    if (platform::trim(line).empty()) continue;
    // Counts the line and adds the separator only from the second kept line on.
    if (kept++) out += '\n';
    out += line;
  }
  return out;
}

std::expected<void, std::string> probe_full_tunnel(const ServiceContext& ctx,
                                                   std::string_view server_host,
                                                   std::uint32_t xray_pid) {
  const std::string prefix(kProbeFailedPrefix);
  const std::string inbound = "127.0.0.1:" + std::to_string(ctx.engine_ports.probe);
  bool open = false;
  for (int attempt = 0; attempt < kInboundTries && !open; ++attempt) {
    if (attempt > 0) {
      if (auto asked = check_connect_stop(ctx); !asked) return asked;
      ctx.sleeper.sleep_for(100ms);
    }
    auto listeners = ctx.port_listeners(ctx.engine_ports.probe);
    if (!listeners) {
      return std::unexpected(prefix + "could not check Xray probe HTTP inbound " + inbound + ": " +
                             listeners.error());
    }
    // The probe goes only to Xray's own inbound.
    if (auto holder = platform::foreign_listener(*listeners, xray_pid)) {
      return std::unexpected(
          prefix +
          engine_port_held_text({ctx.engine_ports.probe, kXrayTunLabel, kProbePortRole}, *holder));
    }
    // A foreign listener has returned above, so a listener left here belongs to Xray.
    open = !listeners->empty();
  }
  if (!open) {
    return std::unexpected(prefix + "Xray probe HTTP inbound did not open on " + inbound);
  }

  // A probe that waits on a slow server is ended as soon as the connect is asked to stop.
  platform::RunOptions options = captured_run();
  options.stop = ctx.connect_stop;
  for (const auto& target : settings::probe_targets) {
    const std::string label(target.label);
    if (auto asked = check_connect_stop(ctx); !asked) return asked;
    auto run =
        ctx.runner.run(ctx.tools.locate("curl.exe"), probe_arguments(target, inbound), options);
    // Asked again before the result is read, since a curl ended by the stop would otherwise be
    // reported as a failed probe.
    if (auto asked = check_connect_stop(ctx); !asked) return asked;
    if (!run) {
      return std::unexpected(prefix + "could not run " + label +
                             " full tunnel HTTPS probe: " + run.error());
    }
    if (run->status.success()) continue;

    // Takes curl's error text first, then its output, then the exit status, so the message always
    // has a detail.
    std::string detail = output_text(run->err);
    if (detail.empty()) detail = output_text(run->out);
    if (detail.empty()) detail = "curl.exe exited with " + platform::exit_status_text(run->status);
    std::string message = prefix + "full tunnel HTTPS probe failed: " + label + ": " + detail +
                          "\n" + std::string(kProbeTimeoutExplanation);
    std::string sections = diagnostics(ctx, server_host);
    if (platform::trim(sections).empty()) return std::unexpected(message);
    return std::unexpected(message + "\n" + sections);
  }
  return {};
}

}  // namespace kivo::service

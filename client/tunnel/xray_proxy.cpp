// The legacy local Xray proxy: its program, configuration, pid file, port wait and probes.
#include "kivo/tunnel/xray_proxy.hpp"

#include <array>
#include <charconv>

#include "internal.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "kivo/tunnel/system_proxy.hpp"
#include "kivo/tunnel/tunnel_service.hpp"

namespace kivo::client {
namespace {

constexpr std::string_view kPidFile = "xray.pid";
// Beside it: the pid again and the process's creation time. A file of its own, since an older
// client reads the whole of xray.pid as one number; it ignores this one.
constexpr std::string_view kStartFile = "xray.started";
constexpr std::string_view kCheckFailed = "XRAY_STATUS_CHECK_FAILED";
// The program names the client itself starts as its Xray, besides the file name of the program
// the look-up found (KIVO_XRAY_PATH may name any file); a pid file naming a process of any other
// image is stale (the id was reused) and that process is never touched.
constexpr std::string_view kXrayImages[] = {"xray.exe", "xray-x86_64-pc-windows-msvc.exe"};

const json::Value* member(const json::Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

AppError config_invalid(std::string_view message) {
  return detail::error("XRAY_CONFIG_INVALID", message);
}

std::string optional_string(const json::Value& object, std::string_view key,
                            std::string_view fallback) {
  const json::Value* v = member(object, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(fallback);
}

std::string loopback(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

// One of the two local proxy ports, as messages name it.
struct ProxyPort {
  std::uint16_t port;
  std::string_view name;  // "SOCKS", "HTTP"
};

std::array<ProxyPort, 2> proxy_ports(const TunnelContext& ctx) {
  return {{{ctx.legacy_socks_port, "SOCKS"}, {ctx.legacy_http_port, "HTTP"}}};
}

AppError port_held(const ProxyPort& port, const platform::PortListener& holder) {
  return detail::error("XRAY_SOCKS_UNAVAILABLE",
                       "Xray could not use local " + std::string(port.name) + " proxy port " +
                           loopback(port.port) + ": held by " + platform::port_holder_text(holder));
}

AppError port_check_failed(std::string_view error) {
  return detail::error(kCheckFailed,
                       "Could not check Xray local proxy ports: " + std::string(error));
}

// Whether a line of tasklist's CSV listing is the process `pid` with an Xray image:
// "xray.exe","1234",...
bool is_xray_row(std::string_view line, std::string_view pid, std::string_view found_name) {
  const std::string needle = "\",\"" + std::string(pid) + "\",";
  const auto at = line.find(needle);
  if (at == std::string_view::npos || !line.starts_with('"')) return false;
  const std::string_view image = line.substr(1, at - 1);
  if (image.find('"') != std::string_view::npos) return false;  // the id is not the second field
  for (auto name : kXrayImages) {
    if (platform::ascii_iequals(image, name)) return true;
  }
  return !found_name.empty() && platform::ascii_iequals(image, found_name);
}

// Whether tasklist lists `pid` with an Xray image; error: tasklist could not tell.
std::expected<bool, std::string> xray_process_listed(const TunnelContext& ctx, std::uint32_t pid,
                                                     const std::filesystem::path& xray_exe) {
  const std::string found_name = platform::path_to_utf8(xray_exe.filename());
  const std::string id = std::to_string(pid);
  auto ran = ctx.runner.run(ctx.tools.locate("tasklist"), {"/FI", "PID eq " + id, "/FO", "CSV"},
                            detail::hidden_capture());
  if (!ran) return std::unexpected("tasklist: " + ran.error());
  // It exits with 0 also when nothing matches.
  if (!ran->status.success()) {
    return std::unexpected("tasklist exited with " + platform::exit_status_text(ran->status));
  }
  const std::string out = platform::utf8_lossy(ran->out);
  std::size_t start = out.find('\n');  // the first line holds the column titles
  while (start != std::string::npos) {
    ++start;
    const std::size_t end = out.find('\n', start);
    if (is_xray_row(std::string_view(out).substr(start, end - start), id, found_name)) return true;
    start = end;
  }
  return false;
}

void remove_xray_records(const std::filesystem::path& runtime_dir) {
  (void)platform::remove_file(runtime_dir / kPidFile);
  (void)platform::remove_file(runtime_dir / kStartFile);
}

// The creation time recorded for `pid`; none without a record for that id: an older client's pid
// file, or a record that an older client left beside the pid of an Xray it started itself.
std::optional<std::uint64_t> recorded_start(const std::filesystem::path& runtime_dir,
                                            std::uint32_t pid) {
  auto text = platform::read_file(runtime_dir / kStartFile);
  if (!text) return std::nullopt;
  const std::string_view record = platform::trim(*text);
  const std::size_t blank = record.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  if (platform::parse_decimal(record.substr(0, blank)) != pid) return std::nullopt;
  return platform::parse_decimal(record.substr(blank + 1));
}

// The first of the fixed candidates that exists: next to the client, then the development paths
// under its folder. Nothing is looked for in the current folder, where another user could plant an
// xray.exe that the client would run as this user.
std::expected<std::filesystem::path, AppError> first_existing_xray(const TunnelContext& ctx) {
  namespace fs = std::filesystem;
  std::vector<fs::path> candidates;
  const fs::path source(kAppSourceDir);
  if (ctx.program_path && ctx.program_path->has_parent_path()) {
    const fs::path folder = ctx.program_path->parent_path();
    for (const fs::path& p :
         {fs::path("xray.exe"), fs::path("xray-x86_64-pc-windows-msvc.exe"),
          source / "bin" / "xray" / "xray.exe", source / "bin" / "xray-x86_64-pc-windows-msvc.exe",
          fs::path("bin") / "xray.exe", fs::path("bin") / "xray-x86_64-pc-windows-msvc.exe"}) {
      candidates.push_back(folder / p);
    }
  }
  for (const auto& candidate : candidates) {
    if (platform::path_exists(candidate)) return ensure_path_exists(candidate);
  }
  return std::unexpected(detail::error(
      "XRAY_BINARY_MISSING", "xray.exe was not found. Put it in " + std::string(kAppSourceDir) +
                                 "/bin/xray/xray.exe or set KIVO_XRAY_PATH"));
}

}  // namespace

std::expected<std::filesystem::path, AppError> ensure_path_exists(
    const std::filesystem::path& path) {
  if (platform::path_exists(path)) return path;
  return std::unexpected(detail::error(
      "XRAY_BINARY_MISSING", "xray.exe was not found at " + platform::path_to_utf8(path)));
}

AppError xray_start_error(std::string_view error) {
  return detail::error("XRAY_START_FAILED", "Could not start xray.exe: " + std::string(error));
}

std::expected<XrayPaths, AppError> find_xray_binary(const TunnelContext& ctx) {
  std::expected<std::filesystem::path, AppError> program;
  auto named = ctx.env.get("KIVO_XRAY_PATH");
  if (named.kind == platform::EnvValue::Kind::Set) {
    program = ensure_path_exists(platform::path_from_utf8(named.value));
  } else {
    program = first_existing_xray(ctx);
  }
  if (!program) return std::unexpected(program.error());
  auto runtime = client_runtime_dir(ctx);
  if (!runtime) return std::unexpected(runtime.error());
  return XrayPaths{std::move(*program), std::move(*runtime)};
}

std::expected<std::string, AppError> require_config_string(const json::Value& object,
                                                           std::string_view key) {
  const json::Value* v = member(object, key);
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) {
    return std::unexpected(config_invalid("Xray config is missing " + std::string(key)));
  }
  return v->get<std::string>();
}

std::expected<json::Value, AppError> build_xray_client_config(
    const json::Value& config, const std::filesystem::path& runtime_dir, std::uint16_t http_port,
    std::uint16_t socks_port) {
  const json::Value* server = member(config, "server");
  if (!server) return std::unexpected(config_invalid("Xray config is missing server"));
  const json::Value* user = member(config, "user");
  if (!user) return std::unexpected(config_invalid("Xray config is missing user"));
  auto host = require_config_string(*server, "host");
  if (!host) return std::unexpected(host.error());
  const json::Value* port = member(*server, "port");
  // A whole number written without fraction or exponent and not negative.
  if (!port || !port->is_number_integer() ||
      (!port->is_number_unsigned() && port->get<std::int64_t>() < 0)) {
    return std::unexpected(config_invalid("Xray config is missing numeric port"));
  }
  const std::uint64_t port_number = port->get<std::uint64_t>();
  auto sni = require_config_string(*server, "sni");
  if (!sni) return std::unexpected(sni.error());
  auto public_key = require_config_string(*server, "realityPublicKey");
  if (!public_key) return std::unexpected(public_key.error());
  auto short_id = require_config_string(*server, "shortId");
  if (!short_id) return std::unexpected(short_id.error());
  const std::string fingerprint = optional_string(*server, "fp", "chrome");
  auto uuid = require_config_string(*user, "uuid");
  if (!uuid) return std::unexpected(uuid.error());
  const std::string flow = optional_string(config, "flow", "xtls-rprx-vision");

  json::Value built = {
      {"inbounds",
       json::Value::array({
           {{"listen", "127.0.0.1"}, {"port", http_port}, {"protocol", "http"}, {"tag", "http-in"}},
           {{"listen", "127.0.0.1"},
            {"port", socks_port},
            {"protocol", "socks"},
            {"settings", {{"udp", true}}},
            {"tag", "socks-in"}},
       })},
      {"outbounds",
       json::Value::array({
           {{"protocol", "vless"},
            {"settings",
             {{"vnext", json::Value::array({{{"address", *host},
                                             {"port", port_number},
                                             {"users", json::Value::array({{{"encryption", "none"},
                                                                            {"flow", flow},
                                                                            {"id", *uuid}}})}}})}}},
            {"streamSettings",
             {{"network", "tcp"},
              {"realitySettings",
               {{"fingerprint", fingerprint},
                {"publicKey", *public_key},
                {"serverName", *sni},
                {"shortId", *short_id},
                {"spiderX", "/"}}},
              {"security", "reality"}}},
            {"tag", "proxy"}},
           {{"protocol", "freedom"}, {"tag", "direct"}},
       })},
  };
  json::Value log = {{"loglevel", "info"}};
  if (!runtime_dir.empty()) {
    log["access"] = platform::path_to_utf8(runtime_dir / "xray-access.log");
    log["error"] = platform::path_to_utf8(runtime_dir / "xray-error.log");
  }
  built["log"] = std::move(log);
  return built;
}

std::expected<std::optional<RecordedXray>, AppError> read_xray_pid(
    const TunnelContext& ctx, const std::filesystem::path& runtime_dir,
    const std::filesystem::path& xray_exe) {
  const auto file = runtime_dir / kPidFile;
  if (!platform::path_exists(file)) return std::nullopt;
  auto bytes = platform::read_file(file);
  if (!bytes) {
    return std::unexpected(detail::error("XRAY_PID_READ_FAILED",
                                         "Could not read Xray pid file: " + bytes.error().text));
  }
  if (!platform::is_valid_utf8(*bytes)) {
    return std::unexpected(
        detail::error("XRAY_PID_READ_FAILED",
                      "Could not read Xray pid file: stream did not contain valid UTF-8"));
  }
  std::string_view digits = platform::trim(*bytes);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    std::string why = ec == std::errc::result_out_of_range
                          ? "number too large to fit in target type"
                      : digits.empty() ? "cannot parse integer from empty string"
                                       : "invalid digit found in string";
    return std::unexpected(
        detail::error("XRAY_PID_PARSE_FAILED", "Could not parse Xray pid file: " + why));
  }
  // tasklist first and the creation time after it, so that an id which changes hands in between
  // is caught by the second.
  auto listed = xray_process_listed(ctx, pid, xray_exe);
  const auto recorded = recorded_start(runtime_dir, pid);
  std::optional<std::string> untold;  // why the creation time could not be checked
  if (recorded) {
    const auto started = ctx.process_started(pid);
    // A process created at another time (or none at all) holds the id now: the one recorded has
    // ended, whatever tasklist could tell.
    if (started ? *started != *recorded
                : started.error().kind == platform::CreationTimeError::Kind::NoSuchProcess) {
      remove_xray_records(runtime_dir);
      return std::nullopt;
    }
    if (!started) {
      untold = "creation time of process " + std::to_string(pid) + ": " + started.error().text;
    }
  }
  if (!listed) untold = listed.error();
  if (listed && !*listed) {
    remove_xray_records(runtime_dir);
    return std::nullopt;
  }
  // The recorded Xray may still run: its records stay for a check that can be made.
  if (untold) {
    return std::unexpected(
        detail::error(kCheckFailed, "Could not check whether Xray runs: " + *untold));
  }
  return RecordedXray{pid, recorded.has_value()};
}

std::expected<void, AppError> write_xray_pid(const std::filesystem::path& runtime_dir,
                                             std::uint32_t pid, std::uint64_t created) {
  if (auto made = platform::create_user_directories(runtime_dir); !made) {
    return std::unexpected(detail::error(
        "XRAY_RUNTIME_DIR_FAILED", "Could not create Xray runtime directory: " + made.error()));
  }
  // The record first: a pid file is never read without the time it was written with.
  auto written = platform::write_user_file_atomic(
      runtime_dir / kStartFile, std::to_string(pid) + " " + std::to_string(created));
  if (written) {
    written = platform::write_user_file_atomic(runtime_dir / kPidFile, std::to_string(pid));
  }
  if (!written) {
    return std::unexpected(detail::error("XRAY_PID_WRITE_FAILED",
                                         "Could not write Xray pid file: " + written.error()));
  }
  return {};
}

std::expected<TunnelStatus, AppError> stop_xray(const TunnelContext& ctx, const XrayPaths& paths) {
  auto recorded = read_xray_pid(ctx, paths.runtime_dir, paths.xray_exe);
  if (!recorded) {
    // Whether Xray still runs is unknown: its record stays for a later stop, but the proxy
    // setting is not left on a process nobody can vouch for.
    if (recorded.error().code == kCheckFailed) (void)restore_system_proxy(ctx);
    return std::unexpected(recorded.error());
  }
  // An older client's Xray (no record of its start) is ended too: unrecorded, nothing else would.
  if (*recorded) {
    (void)ctx.runner.run(ctx.tools.locate("taskkill"),
                         {"/PID", std::to_string((*recorded)->pid), "/T", "/F"},
                         detail::hidden_discard());
  }
  remove_xray_records(paths.runtime_dir);
  (void)restore_system_proxy(ctx);
  return TunnelStatus{ConnectionStatus::Idle, "Xray stopped"};
}

std::expected<TunnelStatus, AppError> xray_status(const TunnelContext& ctx,
                                                  const XrayPaths& paths) {
  auto recorded = read_xray_pid(ctx, paths.runtime_dir, paths.xray_exe);
  if (!recorded) return std::unexpected(recorded.error());
  if (!*recorded) return TunnelStatus{ConnectionStatus::Idle, "Xray is not running"};
  const std::uint32_t pid = (*recorded)->pid;
  // Without the record, another user's program given a dead Xray's id and name would pass.
  if (!(*recorded)->vouched) {
    return TunnelStatus{ConnectionStatus::Idle, "Xray pid file records no start time: process " +
                                                    std::to_string(pid) +
                                                    " is not taken for the client's Xray"};
  }
  // A running Xray is the proxy only while it alone takes what is sent to its ports.
  for (const auto& port : proxy_ports(ctx)) {
    auto listeners = ctx.port_listeners(port.port);
    if (!listeners) return std::unexpected(port_check_failed(listeners.error()));
    if (auto holder = platform::foreign_listener(*listeners, pid)) {
      return TunnelStatus{ConnectionStatus::Idle, "Xray is not the only listener on local " +
                                                      std::string(port.name) + " proxy port " +
                                                      loopback(port.port) + ": held by " +
                                                      platform::port_holder_text(*holder)};
    }
    if (listeners->empty()) {
      return TunnelStatus{ConnectionStatus::Idle, "Xray does not listen on local " +
                                                      std::string(port.name) + " proxy port " +
                                                      loopback(port.port)};
    }
  }
  return TunnelStatus{ConnectionStatus::Connected,
                      "Xray pid file exists; local HTTP proxy should be on " +
                          loopback(ctx.legacy_http_port) + " and SOCKS proxy should be on " +
                          loopback(ctx.legacy_socks_port)};
}

std::expected<TunnelStatus, AppError> legacy_proxy_status(const TunnelContext& ctx) {
  auto runtime = client_runtime_dir(ctx);
  if (!runtime) return std::unexpected(runtime.error());
  // The pid file is trusted for the program the look-up finds, whatever its file name.
  XrayPaths paths{{}, std::move(*runtime)};
  if (auto found = find_xray_binary(ctx)) paths.xray_exe = std::move(found->xray_exe);
  return xray_status(ctx, paths);
}

std::optional<std::expected<TunnelStatus, AppError>> keep_system_proxy_own(
    const TunnelContext& ctx) {
  auto points = proxy_points_to_local_xray(ctx);
  if (!points || !*points) return std::nullopt;
  auto legacy = legacy_proxy_status(ctx);
  // Only our own Xray keeps it: not a listener that cannot be vouched for either (an unreadable
  // pid file or listener table).
  if (!legacy || legacy->status != ConnectionStatus::Connected) (void)restore_system_proxy(ctx);
  return legacy;
}

std::expected<void, AppError> wait_for_xray_ports(const TunnelContext& ctx,
                                                  platform::ChildProcess& xray) {
  const auto deadline = ctx.clock.steady_now() + kXrayPortWait;
  // Unrecorded and unwatched, it would hold the ports with nobody to end it.
  auto abandon = [&](AppError error) -> std::expected<void, AppError> {
    (void)xray.kill();
    if (auto runtime = client_runtime_dir(ctx)) remove_xray_records(*runtime);
    return std::unexpected(std::move(error));
  };
  for (;;) {
    auto exited = xray.try_wait();
    if (!exited) {
      return abandon(
          detail::error(kCheckFailed, "Could not check Xray startup status: " + exited.error()));
    }
    if (*exited) {
      auto runtime = client_runtime_dir(ctx);
      if (!runtime) return std::unexpected(runtime.error());
      remove_xray_records(*runtime);
      return std::unexpected(detail::error(
          "XRAY_EXITED_EARLY", "Xray exited before local proxy ports became available: " +
                                   platform::exit_status_text(**exited)));
    }
    // A port counts only while this Xray listens there alone: the Windows proxy setting is never
    // pointed at another program's listener.
    bool both_open = true;
    for (const auto& port : proxy_ports(ctx)) {
      auto listeners = ctx.port_listeners(port.port);
      if (!listeners) return abandon(port_check_failed(listeners.error()));
      if (auto holder = platform::foreign_listener(*listeners, xray.pid())) {
        return abandon(port_held(port, *holder));
      }
      both_open = both_open && !listeners->empty();
    }
    if (both_open) return {};
    if (ctx.clock.steady_now() >= deadline) break;
    ctx.sleeper.sleep_for(kXrayPortPause);
  }
  (void)xray.kill();
  auto runtime = client_runtime_dir(ctx);
  if (!runtime) return std::unexpected(runtime.error());
  remove_xray_records(*runtime);
  return std::unexpected(detail::error("XRAY_SOCKS_UNAVAILABLE",
                                       "Xray started but local proxy ports did not open on " +
                                           loopback(ctx.legacy_http_port) + " and " +
                                           loopback(ctx.legacy_socks_port)));
}

std::expected<void, AppError> check_xray_ports_free(const TunnelContext& ctx) {
  for (const auto& port : proxy_ports(ctx)) {
    auto listeners = ctx.port_listeners(port.port);
    if (!listeners) return std::unexpected(port_check_failed(listeners.error()));
    if (!listeners->empty()) return std::unexpected(port_held(port, listeners->front()));
  }
  return {};
}

std::expected<void, AppError> curl_probe(const TunnelContext& ctx, std::string_view proxy_flag,
                                         std::string_view proxy_address, std::string_view label) {
  auto ran = ctx.runner.run(
      ctx.tools.locate("curl.exe"),
      {"--silent", "--show-error", "--fail", "--max-time", "8", std::string(proxy_flag),
       std::string(proxy_address), ctx.connectivity_check_url},
      detail::hidden_capture());
  if (!ran) {
    return std::unexpected(
        detail::error("XRAY_PROXY_PROBE_FAILED",
                      "Could not run curl " + std::string(label) + " proxy probe: " + ran.error()));
  }
  if (!ran->status.success()) {
    std::string detail_text = detail::lossy_trimmed(ran->err);
    if (detail_text.empty()) detail_text = platform::exit_status_text(ran->status);
    return std::unexpected(detail::error(
        "XRAY_PROXY_PROBE_FAILED",
        "Xray local " + std::string(label) + " proxy did not pass HTTPS probe: " + detail_text));
  }
  return {};
}

std::expected<void, AppError> probe_local_proxies(const TunnelContext& ctx) {
  if (auto http = curl_probe(ctx, "--proxy", "http://" + loopback(ctx.legacy_http_port), "HTTP");
      !http) {
    return http;
  }
  return curl_probe(ctx, "--socks5-hostname", loopback(ctx.legacy_socks_port), "SOCKS");
}

std::expected<TunnelStatus, AppError> start_legacy_proxy(const TunnelContext& ctx,
                                                         const ConnectPlan& plan) {
  auto paths = find_xray_binary(ctx);
  if (!paths) return std::unexpected(paths.error());
  if (plan.transport != Transport::Xray) {
    return std::unexpected(
        detail::error("XRAY_TRANSPORT_MISMATCH", "Xray adapter can only start XRAY configs"));
  }
  (void)stop_xray(ctx, *paths);
  if (auto free = check_xray_ports_free(ctx); !free) return std::unexpected(free.error());
  if (auto made = platform::create_user_directories(paths->runtime_dir); !made) {
    return std::unexpected(detail::error(
        "XRAY_RUNTIME_DIR_FAILED", "Could not create Xray runtime directory: " + made.error()));
  }
  auto config = build_xray_client_config(plan.config, paths->runtime_dir, ctx.legacy_http_port,
                                         ctx.legacy_socks_port);
  if (!config) return std::unexpected(config.error());
  const auto config_file = paths->runtime_dir / "xray-client.json";
  if (auto written = platform::write_user_file_atomic(config_file, json::dump_pretty(*config));
      !written) {
    return std::unexpected(detail::error("XRAY_CONFIG_WRITE_FAILED",
                                         "Could not write Xray config: " + written.error()));
  }
  auto xray =
      ctx.runner.spawn(paths->xray_exe, {"run", "-config", platform::path_to_utf8(config_file)},
                       detail::hidden_discard());
  if (!xray) return std::unexpected(xray_start_error(xray.error()));
  const std::uint32_t pid = (*xray)->pid();
  const auto created = ctx.process_started(pid);
  auto recorded = created
                      ? write_xray_pid(paths->runtime_dir, pid, *created)
                      : std::unexpected(detail::error(
                            "XRAY_PID_WRITE_FAILED",
                            "Could not write Xray pid file: the creation time of process " +
                                std::to_string(pid) + " cannot be read: " + created.error().text));
  // An Xray that does not serve goes with its records.
  auto abandon = [&](AppError error) -> std::expected<TunnelStatus, AppError> {
    (void)(*xray)->kill();
    remove_xray_records(paths->runtime_dir);
    return std::unexpected(std::move(error));
  };
  // Without its pid file and record nothing could ever stop it.
  if (!recorded) return abandon(recorded.error());
  if (auto ports = wait_for_xray_ports(ctx, **xray); !ports) return std::unexpected(ports.error());
  if (auto probed = probe_local_proxies(ctx); !probed) return abandon(probed.error());
  if (auto enabled = enable_system_proxy(ctx); !enabled) {
    auto failed = abandon(enabled.error());
    (void)restore_system_proxy(ctx);
    return failed;
  }
  return TunnelStatus{ConnectionStatus::Connected,
                      "Xray started as local HTTP proxy on " + loopback(ctx.legacy_http_port) +
                          " and SOCKS proxy on " + loopback(ctx.legacy_socks_port)};
}

}  // namespace kivo::client

#pragma once
// The legacy local proxy: xray.exe run by the client as a local HTTP (127.0.0.1:10809) and SOCKS
// (127.0.0.1:10808) proxy, its configuration and pid file in the client runtime folder, the port
// wait and the HTTPS probes. Nothing here takes the state lock.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/json/json.hpp"
#include "kivo/model/app_error.hpp"
#include "kivo/model/tunnel_service.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/tunnel/connect_plan.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

inline constexpr std::chrono::milliseconds kXrayPortWait{3000};
inline constexpr std::chrono::milliseconds kXrayPortPause{100};

struct XrayPaths {
  std::filesystem::path xray_exe;
  std::filesystem::path runtime_dir;
};

// The legacy start: find xray.exe, refuse a transport other than XRAY, stop an earlier proxy,
// make sure nothing holds the local ports, write xray-client.json, start Xray, record its pid,
// wait for its ports, probe both proxies and point the Windows proxy setting at them.
// {connected, "Xray started as local HTTP proxy ..."}.
std::expected<TunnelStatus, AppError> start_legacy_proxy(const TunnelContext& ctx,
                                                         const ConnectPlan& plan);
// KIVO_XRAY_PATH (which must exist) or the first existing of the fixed candidates (next to the
// client, then the development paths under its folder; never the current folder), with the
// client runtime folder. "XRAY_BINARY_MISSING" or "XRAY_RUNTIME_DIR_FAILED".
std::expected<XrayPaths, AppError> find_xray_binary(const TunnelContext& ctx);
// Ends the recorded Xray (taskkill /PID n /T /F; trusted as read_xray_pid says, with the paths'
// program; an older client's Xray too, known by its id and image as that client knew it), removes
// xray.pid and its record, restores the Windows proxy setting; {idle, "Xray stopped"} also when
// nothing ran. Fails on an unreadable pid file, and when tasklist cannot tell whether Xray runs:
// then the pid file stays for a later stop, but the proxy setting is restored.
std::expected<TunnelStatus, AppError> stop_xray(const TunnelContext& ctx, const XrayPaths& paths);
// {connected, "Xray pid file exists; ..."} while the recorded Xray runs, is the very process the
// client started and is the one listener on both local proxy ports, else idle: {idle, "Xray is
// not running"}, {idle, "Xray pid file records no start time: process 4242 is not taken for the
// client's Xray"} (an older client's pid file), or, while it runs, {idle, "Xray is not the only
// listener on local SOCKS proxy port 127.0.0.1:10808: held by process 4242 (evil.exe)"} or {idle,
// "Xray does not listen on local HTTP proxy port 127.0.0.1:10809"}. Fails on an unreadable pid
// file and ("XRAY_STATUS_CHECK_FAILED") when tasklist or the listener table cannot tell.
std::expected<TunnelStatus, AppError> xray_status(const TunnelContext& ctx, const XrayPaths& paths);
// xray_status in the client runtime folder, the pid file trusted for the program find_xray_binary
// finds (xray.exe and its target-suffixed name when it finds none).
std::expected<TunnelStatus, AppError> legacy_proxy_status(const TunnelContext& ctx);
// The legacy proxy judged on its own, whatever the tunnel service reports (another user's tunnel
// may be up while another process listens on the local ports): whenever the Windows proxy
// setting names the local proxy ports, the setting is restored unless legacy_proxy_status is
// "connected". Failures of the test and of the restore are ignored. Gives the legacy status when
// it was asked, so that the caller need not ask twice.
std::optional<std::expected<TunnelStatus, AppError>> keep_system_proxy_own(
    const TunnelContext& ctx);
// The Xray configuration of the legacy proxy for a connection configuration (VLESS with REALITY);
// "XRAY_CONFIG_INVALID" names the first key that fails.
std::expected<json::Value, AppError> build_xray_client_config(
    const json::Value& config, const std::filesystem::path& runtime_dir,
    std::uint16_t http_port = kLegacyHttpPort, std::uint16_t socks_port = kLegacySocksPort);
// The non-empty string under `key` of an object; "XRAY_CONFIG_INVALID" "Xray config is missing
// {key}" otherwise.
std::expected<std::string, AppError> require_config_string(const json::Value& object,
                                                           std::string_view key);
// The process of the pid file while it runs as the client's Xray.
struct RecordedXray {
  std::uint32_t pid = 0;
  // Its creation time is the one recorded beside the pid: the very process the client started.
  // False for a pid file without that record (an older client's), whose process is known by its
  // id and image name alone, which another user can give a program of its own.
  bool vouched = false;
  friend bool operator==(const RecordedXray&, const RecordedXray&) = default;
};
// The recorded Xray while it runs with the image xray.exe, its target-suffixed name or the file
// name of `xray_exe` (the program the look-up found; none when empty), as tasklist tells, and with
// the creation time recorded in xray.started when there is a record for its id. A pid file whose
// process has ended, was created at another time or has another image is stale and is removed
// with its record. None when there is no pid file. "XRAY_STATUS_CHECK_FAILED" when tasklist
// cannot tell (it failed or ran out of time), or lists the id while the system will not tell when
// its process was created: both files stay, since that Xray may still run.
std::expected<std::optional<RecordedXray>, AppError> read_xray_pid(
    const TunnelContext& ctx, const std::filesystem::path& runtime_dir,
    const std::filesystem::path& xray_exe = {});
// Writes the record xray.started ("<pid> <creation time>", decimal) and then xray.pid (decimal,
// no line break), creating the folder. xray.pid keeps the one form every client reads.
std::expected<void, AppError> write_xray_pid(const std::filesystem::path& runtime_dir,
                                             std::uint32_t pid, std::uint64_t created);
// Polls for 3 seconds until the process itself listens on both local ports; ends the process and
// removes xray.pid when it exits first ("XRAY_EXITED_EARLY"), the ports stay closed
// ("XRAY_SOCKS_UNAVAILABLE"), or another process listens on one of them ("XRAY_SOCKS_UNAVAILABLE"
// "Xray could not use local SOCKS proxy port 127.0.0.1:10808: held by process 4242 (evil.exe)").
std::expected<void, AppError> wait_for_xray_ports(const TunnelContext& ctx,
                                                  platform::ChildProcess& xray);
// Before Xray starts: a local proxy port that something listens on already is that failure with
// its holder; "XRAY_STATUS_CHECK_FAILED" "Could not check Xray local proxy ports: ..." when the
// listener table cannot be read.
std::expected<void, AppError> check_xray_ports_free(const TunnelContext& ctx);
// The HTTP probe, then the SOCKS probe; the first failure is the result.
std::expected<void, AppError> probe_local_proxies(const TunnelContext& ctx);
// One curl.exe run through a local proxy to the connectivity-check address;
// "XRAY_PROXY_PROBE_FAILED" when it cannot run or fails.
std::expected<void, AppError> curl_probe(const TunnelContext& ctx, std::string_view proxy_flag,
                                         std::string_view proxy_address, std::string_view label);
// The path when something exists there, else "XRAY_BINARY_MISSING" "xray.exe was not found at
// {path}".
std::expected<std::filesystem::path, AppError> ensure_path_exists(
    const std::filesystem::path& path);
// "XRAY_START_FAILED" "Could not start xray.exe: {error}".
AppError xray_start_error(std::string_view error);

}  // namespace kivo::client

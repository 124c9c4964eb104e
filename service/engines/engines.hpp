#pragma once
// The engine programs (xray.exe, tuic.exe, hysteria.exe): their look-up, their configurations,
// their start with output in log files, the waits for start-up, adapter and SOCKS port, the TUIC
// and Hysteria2 transport engines, and stopping every engine through its pid file.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.hpp"
#include "common/records.hpp"
#include "common/runtime_folder.hpp"
#include "kivo/json/json.hpp"
#include "kivo/platform/directory.hpp"
#include "kivo/platform/port_listeners.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// The engine programs (xray.exe, tuic.exe, hysteria.exe): look-up, start with output in log files,
// the waits for start-up, adapter and SOCKS port, and stopping every engine through its pid file.

enum class EngineKind { Xray, Tuic, Hysteria };

// One row of the engine table. File names are in the runtime folder.
struct EngineSpec {
  EngineKind kind;
  std::string_view stem;         // "xray": the folder and name stem of the development paths
  std::string_view program;      // "xray.exe"
  std::string_view suffixed;     // "xray-x86_64-pc-windows-msvc.exe"
  std::string_view env_var;      // "KIVO_XRAY_PATH"
  std::string_view config_file;  // "product-xray-tun.json"
  std::string_view stdout_log;   // "product-xray-stdout.log"
  std::string_view stderr_log;   // "product-xray-stderr.log"
  std::string_view pid_file;     // "product-xray.pid"
  std::string_view start_file;   // "product-xray.started": when the pid file's process was created
  std::string_view label;        // "Xray TUN" ("Xray split" in split mode), "TUIC", "Hysteria2"
  std::string_view stop_label;   // "product Xray", "TUIC", "Hysteria2"
  std::string_view not_found;    // "xray.exe was not found for product tunnel"
};

// The folder name of the application sources in the development look-up paths; the client's
// look-ups use the same name.
inline constexpr std::string_view kAppSourceFolder = "client";

// The table in the order Xray, TUIC, Hysteria2.
std::span<const EngineSpec> engine_table();
const EngineSpec& engine_spec(EngineKind kind);

// The command-line arguments for a configuration file's full path.
std::vector<std::string> engine_arguments(EngineKind kind, const std::filesystem::path& config);

// Look-up: the environment variable, then the service program's own folder (the plain and the
// suffixed name, then the development paths under that folder), nowhere else: neither a parent
// folder nor the current directory, where an ordinary user could plant a program that the service
// would run as SYSTEM. Only administrators set the service's environment. Error: the engine's
// not-found text.
std::expected<std::filesystem::path, std::string> find_xray_exe(const ServiceContext& ctx);
std::expected<std::filesystem::path, std::string> find_engine_exe(const ServiceContext& ctx,
                                                                  const EngineSpec& engine);

// The logs Xray opens itself, by the names its configuration gives (`log.access`, `log.error`).
inline constexpr std::string_view kXrayAccessLog = "product-xray-access.log";
inline constexpr std::string_view kXrayErrorLog = "product-xray-error.log";
inline constexpr std::array<std::string_view, 2> kXrayOwnLogs = {kXrayAccessLog, kXrayErrorLog};

// Creates (truncates) both logs, and empties the logs the engine opens itself (`own_logs`, which
// it then appends to), then starts the program hidden with null standard input and its output in
// the logs. Every log is the service's alone, as the engine configurations are (SYSTEM and
// Administrators only; POSIX 0600): what an engine logs names where the tunnel's users went.
// Writing the pid file is the caller's (write_engine_pid_file). Messages name the engine by
// `label` and its logs by `log_label` (the label when empty). `runtime`, here and in the engine
// writes below: the runtime folder as the connect judged it, whose handle every file goes through.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> start_engine(
    const ServiceContext& ctx, const platform::Directory& runtime,
    const std::filesystem::path& program,
    const std::vector<std::string>& args, std::string_view stdout_log, std::string_view stderr_log,
    std::string_view label, std::string_view log_label = {},
    std::span<const std::string_view> own_logs = {});

// Writes the engine's id in decimal as its whole pid file, and beside it (start_file) when the
// process was created, so that a later process given the same id is never taken for the engine.
// When either fails the engine is ended at once (with its children) so nothing runs that
// stop_engines could not find; the error reads "could not write " + label + " pid: " + the
// system's text.
std::expected<void, std::string> write_engine_pid_file(const ServiceContext& ctx,
                                                       const platform::Directory& runtime,
                                                       const EngineSpec& engine,
                                                       platform::ChildProcess& process,
                                                       std::string_view label);

// The last 20 lines of a log in the runtime folder, trimmed; empty when missing or not UTF-8.
std::string read_log_tail(const ServiceContext& ctx, std::string_view log_name);
// ": " and the tail of the standard error log, else of the standard output log, else nothing.
std::string exit_suffix(const ServiceContext& ctx, std::string_view stdout_log,
                        std::string_view stderr_log);

// Xray must stay up for 50 polls 100 ms apart.
std::expected<void, std::string> check_xray_startup(const ServiceContext& ctx,
                                                    platform::ChildProcess& xray);
// Up to 120 polls 250 ms apart for the TUN adapter to show in the routing table.
std::expected<void, std::string> wait_for_tun_adapter(const ServiceContext& ctx,
                                                      platform::ChildProcess& xray);
// route print mentions "Xray Tunnel" or "KivoVPN".
bool tun_interface_present(const ServiceContext& ctx);
// Up to 40 polls 250 ms apart for the adapter to go; never fails.
void wait_for_tun_interface_gone(const ServiceContext& ctx);
// Up to 60 polls 100 ms apart for the engine's own process to listen on 127.0.0.1:<port>. A
// listener of any other process there ends the wait at once and the engine with it (whatever it
// says is not the engine's, and the engine cannot have its port): the text of
// engine_port_held_text for "local SOCKS port".
std::expected<void, std::string> wait_for_socks_port(const ServiceContext& ctx, std::uint16_t port,
                                                     platform::ChildProcess& engine,
                                                     std::string_view stdout_log,
                                                     std::string_view stderr_log,
                                                     std::string_view label);

// A fixed loopback port an engine is about to listen on, as messages name it.
struct EnginePort {
  std::uint16_t port;
  std::string_view label;  // the engine: "TUIC", "Xray split", "Xray TUN"
  std::string_view role;   // "local SOCKS port", "local HTTP probe port"
};
inline constexpr std::string_view kSocksPortRole = "local SOCKS port";
inline constexpr std::string_view kProbePortRole = "local HTTP probe port";
// The label of the full tunnel's Xray, which the probe's port also names.
inline constexpr std::string_view kXrayTunLabel = "Xray TUN";

// label + " engine could not use " + role + " 127.0.0.1:" + port + ": held by " + the holder
// ("process 4242 (evil.exe)").
std::string engine_port_held_text(const EnginePort& port, const platform::PortListener& holder);

// Before an engine starts: a port of it that something already listens on ends the connect with
// engine_port_held_text, so nothing of the engine is started (it could not bind, and whatever
// listens there would get what is meant for it). Error as well when the listener table cannot be
// read.
std::expected<void, std::string> check_engine_ports_free(const ServiceContext& ctx,
                                                         std::span<const EnginePort> ports);

// Resolves "host:port" and tries each address until one accepts a TCP connection.
bool tcp_port_open(std::string_view address);

// A pid file's text: trimmed, unsigned 32-bit decimal, one leading "+" allowed.
std::expected<std::uint32_t, std::string> parse_pid(std::string_view text);
// When the engine's process was created, as its start file records it; none without a readable
// record (a pid file of an older service, which recorded none).
std::optional<std::uint64_t> read_engine_start(const platform::Directory& runtime,
                                               const EngineSpec& engine);
// Whether the process with this id is the engine: its image name is one the engine runs under and
// it was created when the recorded one was, so that a stale pid file never makes the service count
// or end an unrelated process, not even one of the same name that was given the engine's id. A pid
// file with no recorded creation time names no engine.
bool engine_process_matches(const ServiceContext& ctx, const EngineSpec& engine, std::uint32_t pid,
                            std::optional<std::uint64_t> recorded_start);

// Removes the engine's pid file and the start record beside it.
void remove_engine_records(const platform::Directory& runtime, const EngineSpec& engine);

// Ends every engine that has a pid file (taskkill of the whole tree), waits for it to go and
// deletes its pid file and start record, then waits for the adapter to go. The pid files are read
// only from the runtime folder when it is the service's own (the caller's judgement); another
// folder names no engine. Error: unreadable or unparsable pid files, joined with "; ".
std::expected<void, std::string> stop_engines(const ServiceContext& ctx,
                                              const RuntimeFolder& runtime);

// ------------------------------------------------------------------------------------------------
// The Xray TUN configuration, the proxy outbounds, and writing any engine configuration with an
// access list of SYSTEM and Administrators only.

inline constexpr std::string_view kXrayTunConfigFile = "product-xray-tun.json";
inline constexpr std::uint16_t kProbeInboundPort = EnginePorts{}.probe;
inline constexpr std::uint16_t kTuicSocksPort = EnginePorts{}.tuic;
inline constexpr std::uint16_t kHysteriaSocksPort = EnginePorts{}.hysteria;

// The whole TUN configuration for a request; cannot fail.
json::Value build_xray_tun_config(const ProductTunnelRequest& request,
                                  const std::filesystem::path& runtime,
                                  std::string_view session_name, const EnginePorts& ports = {});

// SOCKS to the local TUIC or Hysteria2 engine for those transports, else VLESS with REALITY.
json::Value build_proxy_outbound(const ProductTunnelRequest& request,
                                 const EnginePorts& ports = {});
json::Value build_socks_outbound(std::uint16_t port);

// product-xray-tun.json in the runtime folder.
std::expected<void, std::string> write_xray_tun_config(const platform::Directory& runtime,
                                                       const json::Value& config);
// Pretty JSON as the file `name` of the runtime folder, written whole, readable by SYSTEM and
// Administrators alone.
std::expected<void, std::string> write_engine_config(const platform::Directory& runtime,
                                                     std::string_view name,
                                                     const json::Value& config,
                                                     std::string_view label);

std::expected<void, std::string> validate_xray_tun_config(const json::Value& config);

// config.server.host when it is a string.
std::expected<std::string, std::string> config_server_host(const ProductTunnelRequest& request);

// The value at a path of object keys; null when a key or an object on the way is missing.
const json::Value& config_at(const json::Value& config, std::string_view parent,
                             std::string_view key);
const json::Value& config_at(const json::Value& config, std::string_view key);

// ------------------------------------------------------------------------------------------------
// The TUIC and Hysteria2 clients that serve Xray (or the split relay) as a local SOCKS5 upstream.

inline constexpr std::string_view kTuicConfigFile = "product-tuic.json";
inline constexpr std::string_view kHysteriaConfigFile = "product-hysteria.json";

json::Value build_tuic_config(const json::Value& config, const EnginePorts& ports = {});
json::Value build_hysteria_config(const json::Value& config, const EnginePorts& ports = {});

// XRAY: nothing to start. TUIC, HYSTERIA2 (any letter case): makes sure nothing holds the
// engine's local SOCKS5 port, writes the configuration, starts the engine, writes its pid file and
// waits for its own process to listen on that port. Anything else is refused.
std::expected<void, std::string> start_transport_engine(const ServiceContext& ctx,
                                                        const platform::Directory& runtime,
                                                        const ProductTunnelRequest& request);
// The same, keeping the started engine's process (none for XRAY), for a caller that must know
// the engine still runs, and so still holds its port.
std::expected<std::unique_ptr<platform::ChildProcess>, std::string> launch_transport_engine(
    const ServiceContext& ctx, const platform::Directory& runtime,
    const ProductTunnelRequest& request);

}  // namespace kivo::service

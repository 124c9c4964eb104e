#pragma once
// The transparent split tunnel: the local SOCKS5 engine of the transport, the loopback listener
// that relays each redirected connection through it, the split callout driver's protocol and the
// policy that names the redirected applications.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.hpp"
#include "common/records.hpp"
#include "common/runtime_folder.hpp"
#include "kivo/json/json.hpp"
#include "kivo/platform/clock.hpp"
#include "kivo/platform/net.hpp"
#include "kivo/platform/redirect_context.hpp"
#include "kivo/platform/relay.hpp"
#include "kivo/platform/service_manager.hpp"
#include "kivo/platform/sockets.hpp"
#include "kivo/platform/split_device.hpp"

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// The redirect policy handed to the split callout driver, and its little-endian record.

struct SplitRedirectPolicy {
  std::vector<std::string> applications;  // sorted in Windows path order, no duplicates, 1 to 64
  std::vector<std::uint32_t> rootPids;    // ascending, no duplicates, 0 to 64
  std::uint32_t servicePid = 0;
  std::uint16_t listenerPort = 0;
};

inline constexpr std::uint32_t kSplitPolicyVersion = 2;
inline constexpr std::size_t kSplitMaxApplications = 64;
inline constexpr std::size_t kSplitMaxRootPids = 64;
inline constexpr std::size_t kSplitPolicyHeaderSize = 276;
inline constexpr std::size_t kSplitApplicationEntrySize = 1304;
inline constexpr std::size_t kSplitImagePathUnits = 520;  // the path and at least one NUL

// Validates and sorts the application paths; `rootPids` stays empty.
std::expected<SplitRedirectPolicy, CodedError> build_redirect_policy(
    std::vector<std::string> applications, std::uint32_t service_pid, std::uint16_t listener_port);

// The running processes of the applications, sorted and without duplicates.
std::expected<SplitRedirectPolicy, CodedError> collect_root_pids(SplitRedirectPolicy policy,
                                                                 std::vector<std::uint32_t> pids);

// The input of SPLIT_IOCTL_SET_POLICY, written field by field: 276 + 1,304 bytes per application.
std::expected<std::vector<std::uint8_t>, CodedError> encode_split_driver_policy_record(
    const SplitRedirectPolicy& policy);

// Windows path order: component by component with letter case significant; both separators
// count and repeated separators do not.
bool windows_path_less(std::string_view a, std::string_view b);
// A drive letter with a separator, or a UNC, device (\\.\) or verbatim (\\?\) prefix.
bool is_windows_absolute_path(std::string_view path);

// ------------------------------------------------------------------------------------------------
// The service's side of the split callout driver: its device control calls, the start of its
// service, the policy apply, the diagnostics query and the clear.
// METHOD_BUFFERED control codes on FILE_DEVICE_NETWORK (0x12).

inline constexpr std::uint32_t SPLIT_IOCTL_SET_POLICY = 0x0012A004;         // 0x801, write
inline constexpr std::uint32_t SPLIT_IOCTL_CLEAR_POLICY = 0x0012A008;       // 0x802, write
inline constexpr std::uint32_t SPLIT_IOCTL_QUERY_DIAGNOSTICS = 0x0012600C;  // 0x803, read

inline constexpr char kSplitDriverServiceName[] = "KivoSplitCallout";
inline constexpr std::size_t kSplitDiagnosticsSize = 20;

// The diagnostics record from offset 4 on.
struct SplitDriverDiagnostics {
  std::uint32_t trackedProcesses = 0;
  std::array<std::uint8_t, 12> rest{};  // the driver's own, passed on untouched
};

struct SplitDriverContext {
  platform::SplitDriverDevice& device;
  platform::ServiceManager& services;
  platform::Sleeper& sleeper;
};

// One control call; the bytes the driver wrote, at most `output_size`.
std::expected<std::vector<std::uint8_t>, CodedError> split_driver_ioctl(
    platform::SplitDriverDevice& device, std::uint32_t code,
    std::optional<std::span<const std::uint8_t>> input, std::size_t output_size);

std::expected<SplitDriverDiagnostics, CodedError> split_driver_diagnostics(
    platform::SplitDriverDevice& device);

// Starts the driver's service when it is stopped and waits (30 polls, 100 ms apart) until it runs.
std::expected<void, CodedError> ensure_split_driver_running(platform::ServiceManager& services,
                                                            platform::Sleeper& sleeper);

// Validates the policy, makes sure the driver runs, sends the record and checks the driver's
// protocol version.
std::expected<SplitDriverDiagnostics, CodedError> split_driver_apply_policy(
    const SplitDriverContext& context, const SplitRedirectPolicy& policy);

// Best effort; never starts the driver's service.
void clear_split_driver_policy(platform::SplitDriverDevice& device);

// ------------------------------------------------------------------------------------------------
// One redirected connection: its requested destination from the redirect context, a SOCKS5
// CONNECT through the local engine, and the byte relay both ways.

inline constexpr std::size_t kRedirectContextCapacity = 4096;

struct RedirectDestination {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first four bytes; network order
  std::array<std::uint8_t, 2> port{};      // network order, as the context holds it
};

// The destination at the start of a redirect context (Windows socket address layout); none when
// the context is too short or of another family.
std::optional<RedirectDestination> read_redirect_destination(std::span<const std::uint8_t> context);

// The SOCKS5 CONNECT request: 10 bytes for IPv4, 22 for IPv6.
std::vector<std::uint8_t> socks5_connect_request(const RedirectDestination& destination);

// Whether the engine behind the upstream port still runs, asked once the upstream has answered
// the greeting and before the destination is sent; empty: not asked.
using UpstreamCheck = std::function<bool()>;

// Serves one accepted connection: reads its destination, asks the engine at `upstream` for it and
// relays. Every failure just closes the connection; so does an engine that no longer runs, whose
// port anyone may have taken since.
void handle_redirected_connection(platform::RelayConnection& connection,
                                  const platform::SocketAddress& upstream,
                                  platform::RedirectContextSource& redirects,
                                  const UpstreamCheck& engine_runs = {});

// ------------------------------------------------------------------------------------------------
// The loopback listener of the transparent split tunnel and the process-wide slot that holds the
// running one. Its connections are served by the relay loops of the process (one per core), not
// by a thread each.

// A running listener. Destroying it stops it; connections already being relayed run on until
// their peers close them.
class SplitRedirectRuntime {
 public:
  SplitRedirectRuntime() = default;
  SplitRedirectRuntime(std::unique_ptr<platform::RelayListener> listener, std::uint16_t port)
      : listener_(std::move(listener)), listenerPort(port) {}

  // Stops accepting; the listening socket is closed.
  void stop() { listener_.reset(); }
  bool running() const { return listener_ != nullptr; }

 private:
  std::unique_ptr<platform::RelayListener> listener_;

 public:
  std::uint16_t listenerPort = 0;
};

// Binds 127.0.0.1 on a port of the system's choosing; each accepted connection goes to
// handle_redirected_connection with `engine_runs`.
std::expected<SplitRedirectRuntime, std::string> split_redirect_listener(
    const platform::SocketAddress& upstream, platform::RedirectContextSource& redirects,
    UpstreamCheck engine_runs = {});

// Puts `runtime` in the process-wide slot, stopping the one that was there; `while_locked` runs
// before the lock is released and gives the result.
template <typename F>
auto store_split_runtime(SplitRedirectRuntime runtime, F&& while_locked);

// Clears the driver policy, then stops and removes the stored runtime. Never fails.
void stop_split_runtime(const ServiceContext& ctx);

// The port of the listener in this process's slot while it runs; none when the slot is empty.
std::optional<std::uint16_t> running_split_listener_port();

namespace detail {
std::mutex& split_runtime_lock();
std::optional<SplitRedirectRuntime>& split_runtime_slot();
}  // namespace detail

template <typename F>
auto store_split_runtime(SplitRedirectRuntime runtime, F&& while_locked) {
  std::lock_guard lock(detail::split_runtime_lock());
  auto& slot = detail::split_runtime_slot();
  if (slot) slot->stop();
  slot = std::move(runtime);
  return while_locked();
}

// ------------------------------------------------------------------------------------------------
// The transparent split tunnel: a local SOCKS5 engine for the transport, the loopback listener,
// and the split driver's policy for the applications of the request's "throughVpn" rules.

inline constexpr std::uint16_t kSplitXraySocksPort = EnginePorts{}.split_socks;

// Status "connected" with the start message, or the failure text. A start that fails after the
// driver took the policy clears it again and stops what it started. `folder`: the runtime folder
// as the connect judged it; every file of the engine goes through it, and a folder that is not
// the service's own starts nothing ("could not create product tunnel runtime dir: " + why).
std::expected<TunnelStatus, std::string> start_transparent_split(
    const ServiceContext& ctx, const RuntimeFolder& folder, const ProductTunnelRequest& request);

// 18109 for HYSTERIA2, 18108 for TUIC, else 18082 (the split Xray engine); transport trimmed and
// in any letter case.
std::uint16_t local_split_socks_port(std::string_view transport, const EnginePorts& ports = {});

// The appPath of each rule that is enabled (JSON true) with mode "throughVpn", verbatim and in
// order.
std::vector<std::string> split_rule_paths(const json::Value& split_tunnel_policy);

// The split Xray configuration: a SOCKS inbound on 18082 for the relay, the probe inbound, and the
// proxy outbound of the request.
json::Value build_split_xray_config(const ProductTunnelRequest& request,
                                    const std::filesystem::path& runtime,
                                    const EnginePorts& ports = {});

// PowerShell's list of running processes (ProcessId, ExecutablePath); empty when it fails.
std::vector<json::Value> query_running_processes(const ServiceContext& ctx);

// Ids of the listed processes whose image path equals a rule path, ASCII letter case aside.
std::vector<std::uint32_t> tracked_process_ids(const std::vector<json::Value>& processes,
                                               const std::vector<std::string>& rule_paths);

}  // namespace kivo::service

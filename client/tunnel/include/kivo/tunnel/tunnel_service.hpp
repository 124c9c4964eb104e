#pragma once
// The client's side of the tunnel service: finding its program, the connect request file, and one
// service command ("connect", "disconnect" or "status") by the named pipe, with the service start
// through sc.exe and the command-line fallback. None of these takes the state lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/model/app_error.hpp"
#include "kivo/model/tunnel_service.hpp"
#include "kivo/tunnel/connect_plan.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

inline constexpr std::size_t kPipeReplyLimit = 8192;
inline constexpr int kPipeRetriesAfterStart = 20;
inline constexpr std::chrono::milliseconds kPipeRetryPause{100};
// How long one try waits for an instance of the service's pipe to come free while all of them
// serve other clients: woken at once when one does, rather than trying again at random.
inline constexpr std::chrono::milliseconds kPipeWaitForFree{100};
inline constexpr std::string_view kServiceName = "KivoTunnelService";
inline constexpr std::string_view kServiceProgramName = "kivo-tunnel-service.exe";
inline constexpr std::string_view kServiceProgramTargetName =
    "kivo-tunnel-service-x86_64-pc-windows-msvc.exe";
// The environment variable naming the build's output folder (development candidates).
inline constexpr std::string_view kBuildDirVariable = "KIVO_BUILD_DIR";
// The application source folder of the development candidates, under the client program's folder.
inline constexpr std::string_view kAppSourceDir = "client";

struct ServiceLocation {
  std::filesystem::path runtime_dir;                 // the client runtime folder
  std::optional<std::filesystem::path> service_exe;  // none: no service program was found
};

// The local application data folder + KivoVPN\runtime (not created here).
// "XRAY_RUNTIME_DIR_FAILED" "Could not locate local app data directory".
std::expected<std::filesystem::path, AppError> client_runtime_dir(const TunnelContext& ctx);
// KIVO_TUNNEL_SERVICE_PATH when it names something that exists, else the first existing of the
// fixed candidates (next to the client, the build output, the development paths under the
// client's folder; never the current folder); finding none is no error. Fails only as
// client_runtime_dir does.
std::expected<ServiceLocation, AppError> locate_tunnel_service(const TunnelContext& ctx);
// Writes product-tunnel-request.json (pretty) into the runtime folder and runs the service command
// "connect --request <path>".
std::expected<TunnelStatus, AppError> request_product_tunnel_connect(
    const TunnelContext& ctx, const ServiceLocation& location, ProductTunnelRequest request);
// One service command: the pipe; when it is unavailable, sc.exe start and up to 20 more tries
// 100 ms apart; then the service program with the same words, or
// "PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED" without one. An "error" reply to connect or disconnect
// becomes an AppError.
std::expected<TunnelStatus, AppError> run_tunnel_service_command(
    const TunnelContext& ctx, const ServiceLocation& location,
    const std::vector<std::string>& words);
// The service's status ("error" passed on unchanged); with no service program, the status file
// of the client runtime folder, or idle "Product tunnel backend is not installed".
std::expected<TunnelStatus, AppError> query_product_tunnel_status(const TunnelContext& ctx,
                                                                  const ServiceLocation& location);
// Whether the service's status is a tunnel of this user's: "connected", and not a session another
// local user connected, which is not this user's connection (its listeners are not ours either).
bool is_own_connected_tunnel(const TunnelStatus& service);
// One pipe exchange on a detached worker thread, waited for at most ctx.pipe_timeout (30 s):
// "PRODUCT_TUNNEL_PIPE_TIMEOUT" after that (a late result is dropped).
std::expected<TunnelStatus, AppError> pipe_request_with_timeout(
    const TunnelContext& ctx, const std::vector<std::string>& words);
// The exchange itself: open without waiting for a free instance, check that the server is the
// tunnel service (the process the service manager names for KivoTunnelService, or one running as
// SYSTEM; anyone else on the name is refused as an unavailable pipe before anything is sent),
// write the compact request, read one reply of at most 8,192 bytes, parse it as a TunnelStatus.
std::expected<TunnelStatus, AppError> send_pipe_request(
    const PipeOpener& open_pipe, std::string_view pipe_name,
    const ServiceProcessLookup& service_process_id, const std::vector<std::string>& words);
// The reply mapping: "status" passes every status; an "error" reply to connect or disconnect
// becomes "PRODUCT_TUNNEL_ADMIN_REQUIRED", "XRAY_PROXY_PROBE_FAILED" or
// "PRODUCT_TUNNEL_SERVICE_ERROR" with the service's message.
std::expected<TunnelStatus, AppError> status_to_result(TunnelStatus status,
                                                       const std::vector<std::string>& words);
// The service program's standard output: none when blank, else exactly one TunnelStatus
// ("PRODUCT_TUNNEL_STATUS_PARSE_FAILED" otherwise).
std::expected<std::optional<TunnelStatus>, AppError> parse_service_stdout(std::string_view bytes);
// "TUNNEL_BACKEND_UNAVAILABLE" "Real tunnel backend is not bundled in this MVP", for the
// transport WG; drops the plan and starts nothing.
AppError backend_unavailable_error(ConnectPlan plan);

}  // namespace kivo::client

#pragma once
// The tunnel as its callers see it: the records that cross the service's boundary, the runtime
// folder with the status and reconnect-path files, and the three operations connect, disconnect
// and status.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/common.hpp"
#include "kivo/json/json.hpp"
#include "kivo/platform/clock.hpp"
#include "kivo/platform/directory.hpp"
#include "kivo/platform/files.hpp"

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// The records that cross the service's boundary: the status of every operation, the pipe request
// and the connect request file.
// The only states the service reports.

enum class TunnelState { Idle, Connected, Error };

struct TunnelStatus {
  TunnelState status = TunnelState::Idle;
  std::optional<std::string> message;
  friend bool operator==(const TunnelStatus&, const TunnelStatus&) = default;
};

// The command of a pipe request (the service's own copy; the client keeps another).
enum class ServiceCommand { Connect, Disconnect, Status };

struct ServiceIpcRequest {
  ServiceCommand command = ServiceCommand::Status;
  std::optional<std::string> requestPath;
};

// The connect request file as the client writes it. `config` and `splitTunnelPolicy` stay generic:
// the engine configurations and the split tunnel read only the keys they need.
struct ProductTunnelRequest {
  std::string tunnelMode;
  std::string transport;
  json::Value config;
  json::Value splitTunnelPolicy;
};

inline TunnelStatus make_status(TunnelState state, std::string message) {
  return TunnelStatus{state, std::move(message)};
}

}  // namespace kivo::service

template <>
struct kivo::json::EnumTraits<kivo::service::TunnelState> {
  static constexpr std::array<std::string_view, 3> names{"idle", "connected", "error"};
};

template <>
struct kivo::json::EnumTraits<kivo::service::ServiceCommand> {
  static constexpr std::array<std::string_view, 3> names{"connect", "disconnect", "status"};
};

template <>
struct kivo::json::RecordTraits<kivo::service::TunnelStatus> {
  static constexpr std::string_view name = "TunnelStatus";
  static constexpr auto fields =
      std::make_tuple(kivo::json::field("status", &kivo::service::TunnelStatus::status),
                      kivo::json::field("message", &kivo::service::TunnelStatus::message));
};

template <>
struct kivo::json::RecordTraits<kivo::service::ServiceIpcRequest> {
  static constexpr std::string_view name = "ServiceIpcRequest";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("command", &kivo::service::ServiceIpcRequest::command),
      kivo::json::field("requestPath", &kivo::service::ServiceIpcRequest::requestPath));
};

template <>
struct kivo::json::RecordTraits<kivo::service::ProductTunnelRequest> {
  static constexpr std::string_view name = "ProductTunnelRequest";
  static constexpr auto fields = std::make_tuple(
      kivo::json::field("tunnelMode", &kivo::service::ProductTunnelRequest::tunnelMode),
      kivo::json::field("transport", &kivo::service::ProductTunnelRequest::transport),
      kivo::json::field("config", &kivo::service::ProductTunnelRequest::config),
      kivo::json::field("splitTunnelPolicy",
                        &kivo::service::ProductTunnelRequest::splitTunnelPolicy));
};

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// The service runtime folder: %ProgramData%\KivoVPN\runtime, else the local application data
// folder of the running account, else the current directory, followed by KivoVPN\runtime.

// Never fails; does not create the folder.
std::filesystem::path runtime_dir();

// Creates the folder and its missing parents with a protected access list (SYSTEM and
// Administrators full control, users read). Its last two folders (KivoVPN and runtime) are the
// service's own: one that someone else made before the service did (another owner, or a
// junction or link) is moved aside and made anew, and one that is kept gets the protected list
// again. Each is judged on its own handle after it was made or found, and the result holds the
// runtime folder itself. Error: the system's error text.
std::expected<platform::Directory, std::string> create_runtime_dir(const std::filesystem::path& dir);

// The runtime folder as create_runtime_dir left it, judged again on its handles; nothing is made
// or moved. Error: the system's error text (also for a missing folder).
std::expected<platform::Directory, std::string> open_runtime_dir(const std::filesystem::path& dir);

// One file of the runtime folder, replaced whole through the folder's handle after the folder was
// judged again (open_runtime_dir), so nothing planted or linked on the way is written to.
// Private: the engine configurations, which hold credentials. Error: the system's error text.
std::expected<void, std::string> write_runtime_file(const std::filesystem::path& runtime,
                                                    std::string_view name, std::string_view bytes);
std::expected<void, std::string> write_private_runtime_file(const std::filesystem::path& runtime,
                                                            std::string_view name,
                                                            std::string_view bytes);

// ------------------------------------------------------------------------------------------------
// The status file product-tunnel-status.json, the command line's status line and the
// reconnect-path file product-tunnel-reconnect-request-path.txt, all in the runtime folder.

inline constexpr std::string_view kStatusFileName = "product-tunnel-status.json";
inline constexpr std::string_view kReconnectPathFileName =
    "product-tunnel-reconnect-request-path.txt";

// None when the file is missing, unreadable, not UTF-8 or not a valid TunnelStatus.
std::optional<TunnelStatus> read_status_file(const std::filesystem::path& runtime);

// Creates the runtime folder, then replaces the file with the pretty form of the status fitted
// to a reply (fitted_status), since later status replies repeat it.
std::expected<void, std::string> write_status_file(const std::filesystem::path& runtime,
                                                   const TunnelStatus& status);

// The most a pipe reply may take: a client reads its reply with one read of this many bytes.
inline constexpr std::size_t kMaxReplyBytes = 8192;

// The status whose compact form takes at most `limit` bytes: a longer message is cut (cut_text)
// to the most characters that fit.
TunnelStatus fitted_status(TunnelStatus status, std::size_t limit = kMaxReplyBytes);

// The compact form and one line feed on standard output.
std::expected<void, std::string> print_status_line(const TunnelStatus& status);
// The compact form, as the pipe reply and the status line carry it.
std::string status_line(const TunnelStatus& status);

// Writes the path (lossy UTF-8, no line break) as the whole reconnect-path file; does not create
// the folder.
std::expected<void, std::string> persist_reconnect_request_path(
    const std::filesystem::path& runtime, const std::filesystem::path& request_path);

// The saved request path when the file names an existing regular file (white space trimmed).
std::optional<std::filesystem::path> read_reconnect_request_path(
    const std::filesystem::path& runtime);

// ------------------------------------------------------------------------------------------------
// The three operations the service performs for its callers: connect, disconnect and status.

inline constexpr std::string_view kXrayTunLabel = "Xray TUN";

// The largest connect request file the service reads.
inline constexpr std::size_t kMaxRequestFileBytes = 64 * 1024;

// Who asks for a connect.
struct ConnectCaller {
  // Reads the request file (at most kMaxRequestFileBytes) with the rights of whoever named it.
  std::function<std::expected<std::string, platform::FileError>(const std::filesystem::path&)>
      read_request;
  // Only the service keeps a split redirect running once the request is answered; a split start
  // from the command line would leave the applications redirected to a listener that ends with
  // its process.
  bool keeps_split_running = true;
};

// The service itself (reconnect at start) or the command line: the file is read with the
// program's own rights, a relative path against the current directory.
ConnectCaller own_rights_caller(bool keeps_split_running);

// Brings the tunnel up from a connect request file; a new connect replaces any earlier session,
// and first ends an earlier split redirect (driver policy and listener) whatever its own mode.
// Error: the failing step's text, after that step's own undo.
std::expected<TunnelStatus, std::string> connect_product_tunnel(
    const ServiceContext& ctx, const std::filesystem::path& request_path,
    const ConnectCaller& caller);

// Takes everything down; "error" only when the engines could not be stopped.
TunnelStatus disconnect_product_tunnel(const ServiceContext& ctx);

// Whether a tunnel runs; when none does, clears what a dead one left and records "idle" or the
// stored state. A recorded session runs only while everything it needs does; once one part is
// gone the rest is taken down (driver policy, relay listener, engines, routes).
TunnelStatus product_tunnel_status(const ServiceContext& ctx);

// ------------------------------------------------------------------------------------------------
// The session a successful connect brought up, recorded in the runtime folder so that a status
// can judge it whole: every engine its mode needs and, in split mode, the relay listener of the
// process that runs the split. The command line's status runs in a process of its own and sees
// the service's relay only through this record.

inline constexpr std::string_view kSessionFileName = "product-tunnel-session.json";

struct SplitRelayRecord {
  std::int64_t pid = 0;   // the process whose split runtime holds the listener
  std::int64_t port = 0;  // the listener's loopback port
  friend bool operator==(const SplitRelayRecord&, const SplitRelayRecord&) = default;
};

struct TunnelSession {
  std::string tunnelMode;
  std::string transport;
  std::vector<std::string> engines;  // stems of the engine table: "xray", "tuic", "hysteria"
  std::optional<SplitRelayRecord> splitRelay;
  friend bool operator==(const TunnelSession&, const TunnelSession&) = default;
};

// The engines a request's session runs on, as the starts pick them.
std::vector<std::string> session_engines(const ProductTunnelRequest& request);

// Records the session that `started` reports (the split relay from the running split runtime).
// When it cannot be recorded nothing of it may stay up unjudged: the split runtime, the engines
// and the routes are taken down and the error is "could not record product tunnel session: "
// and the cause.
std::expected<TunnelStatus, std::string> record_tunnel_session(const ServiceContext& ctx,
                                                               const ProductTunnelRequest& request,
                                                               TunnelStatus started);

// None when there is no record, or one this service cannot read.
std::optional<TunnelSession> read_tunnel_session(const std::filesystem::path& runtime);

// "KivoVPN-" and the milliseconds since 1970 (0 before 1970).
std::string session_name(platform::Clock& clock);

// The conflict check of connect: tasklist's process list against other VPN clients.
std::expected<void, std::string> check_conflicting_vpn(const ServiceContext& ctx);

}  // namespace kivo::service

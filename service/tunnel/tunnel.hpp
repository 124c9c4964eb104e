#pragma once
// The tunnel as its callers see it: the status and reconnect-path files of the runtime folder,
// the three operations connect, disconnect and status, and the session a connect records. The
// records these operations exchange and the runtime folder itself lie below, in common/.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.hpp"
#include "common/records.hpp"
#include "common/runtime_folder.hpp"
#include "kivo/platform/clock.hpp"
#include "kivo/platform/directory.hpp"
#include "kivo/platform/files.hpp"

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// The status file product-tunnel-status.json, the command line's status line and the
// reconnect-path file product-tunnel-reconnect-request-path.txt, all in the runtime folder.

inline constexpr std::string_view kStatusFileName = "product-tunnel-status.json";
inline constexpr std::string_view kReconnectPathFileName =
    "product-tunnel-reconnect-request-path.txt";

// None when the file is missing, unreadable, not UTF-8 or not a valid TunnelStatus. The folder is
// judged by the caller (open_runtime_dir), once for the whole operation: whatever another user put
// where the runtime folder should be was not written by this service, and no record of it (the
// status, the reconnect path, the session, the pid files, the route record) is read.
std::optional<TunnelStatus> read_status_file(const platform::Directory& runtime);

// Replaces the file with the pretty form of the status fitted to a reply (fitted_status), since
// later status replies repeat it. A file that cannot be replaced is removed: the status it held
// may be a "connected" that is no longer true. Error: "could not write status: " and the cause.
std::expected<void, std::string> write_status_file(const platform::Directory& runtime,
                                                   const TunnelStatus& status);
// The same through a folder an operation judged (or failed to). Error, for a folder that is not
// there: "could not create status directory: " and why.
std::expected<void, std::string> write_status_file(const RuntimeFolder& runtime,
                                                   const TunnelStatus& status);
// The same after creating the runtime folder (create_runtime_dir).
std::expected<void, std::string> write_status_file(const std::filesystem::path& runtime,
                                                   const TunnelStatus& status);
// The same through the folder an operation opened (open_runtime_dir); when that was not the
// service's own, through the folder made anew at `runtime`.
std::expected<void, std::string> write_status_file(const RuntimeFolder& opened,
                                                   const std::filesystem::path& runtime,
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

// Writes the path (lossy UTF-8, no line break) as the whole reconnect-path file of the judged
// folder. Error: "could not persist reconnect request path: " and why (a folder not there too).
std::expected<void, std::string> persist_reconnect_request_path(
    const RuntimeFolder& runtime, const std::filesystem::path& request_path);

// The saved request path when the file names an existing regular file (white space trimmed).
std::optional<std::filesystem::path> read_reconnect_request_path(
    const platform::Directory& runtime);

// ------------------------------------------------------------------------------------------------
// The three operations the service performs for its callers: connect, disconnect and status.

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
  // Who connects, as the pipe loop judged its client's user (PipeRequest::user); the session
  // records it. None: the command line's connect, which cannot tell.
  std::optional<std::string> user;
  // Set while a disconnect waits for its turn: the connect stops at its next wait (the engines'
  // start-up checks, the adapter and port waits, the probes), ends as failed and leaves nothing.
  const std::atomic<bool>* stop = nullptr;
};

// A connect's result, and whether it got as far as replacing the running session: one refused
// before (a request that cannot be read or taken) left that session, and so its stored status,
// as it was, and wrote nothing. Once it got that far it records its result itself, through the
// runtime folder it judged: the status, and after a success the reconnect path. `recorded`: both
// are there, or the first write that failed (a failed connect's text then says so too, after its
// own: "; could not write status: ...").
struct ConnectOutcome {
  std::expected<TunnelStatus, std::string> result;
  bool replaced_session = false;
  std::expected<void, std::string> recorded = {};
};

// The service itself (reconnect at start) or the command line: the file is read with the
// program's own rights, a relative path against the current directory.
ConnectCaller own_rights_caller(bool keeps_split_running);

// Brings the tunnel up from a connect request file; a new connect replaces any earlier session,
// and first ends an earlier split redirect (driver policy and listener) whatever its own mode.
// A request that cannot be read, parsed or taken (and a runtime folder that cannot be made) fails
// before anything of the running session is touched, and leaves it as it was. Before it takes the
// earlier session down it records that the session is over (record_session_over), so that no
// status says "connected" of it meanwhile. Any later failure, a thrown one too, ends the earlier
// session whole (end_tunnel_session), so that no status reports a tunnel that lost its routes or
// engines. Never throws. Error: the failing step's text.
ConnectOutcome connect_product_tunnel(const ServiceContext& ctx,
                                      const std::filesystem::path& request_path,
                                      const ConnectCaller& caller);

// A status, and who connected the session it found running (TunnelSession::connectedBy); none
// when nothing runs or nobody was recorded. `recorded`: the status file now holds `status`
// (written by the operation, or holding it already), else why not.
struct StatusAnswer {
  TunnelStatus status;
  std::optional<std::string> connected_by = std::nullopt;
  std::expected<void, std::string> recorded = {};
};

// Takes everything down; "error" only when the engines could not be stopped. The session's record
// and the reconnect path go first; the status is written through the folder it judged (made anew
// when it was not the service's own).
StatusAnswer disconnect_product_tunnel(const ServiceContext& ctx);

// Whether a tunnel runs; when none does, clears what a dead one left and records "idle" or the
// stored state. A recorded session runs only while everything it needs does (its engines, a full
// session's two half-default routes, a split session's relay); once one part is gone the rest is
// taken down (driver policy, relay listener, engines, routes). A runtime folder that is not the
// service's own is not read: nothing ran, as far as it can tell. The folder is judged once for
// the whole status.
StatusAnswer product_tunnel_status(const ServiceContext& ctx);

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
  // The user whose connect brought the session up (ConnectCaller::user); none when that connect
  // could not tell (the command line's, or an older service's record).
  std::optional<std::string> connectedBy;
  friend bool operator==(const TunnelSession&, const TunnelSession&) = default;
};

// The engines a request's session runs on, as the starts pick them.
std::vector<std::string> session_engines(const ProductTunnelRequest& request);

// Records the session that `started` reports (the split relay from the running split runtime)
// and the user who connected it. Error: "could not record product tunnel session: " and the
// cause; the connect then ends the session (end_tunnel_session), since nothing of it may stay up
// unjudged.
std::expected<TunnelStatus, std::string> record_tunnel_session(const ServiceContext& ctx,
                                                               const platform::Directory& runtime,
                                                               const ProductTunnelRequest& request,
                                                               std::optional<std::string> user,
                                                               TunnelStatus started);

// None when there is no record or one this service cannot read. The folder is judged already:
// one that is not the service's own holds no session of its.
std::optional<TunnelSession> read_tunnel_session(const platform::Directory& runtime);

// Ends whatever runs of a session, whole: the split redirect (driver policy and relay), the
// engines, the routes, and the pid files and session record, so that a status finds no tunnel.
// A connect that fails once it has touched the running session ends with this. Only a folder
// that is the service's own has its records read and removed.
void end_tunnel_session(const ServiceContext& ctx, const RuntimeFolder& runtime);

// The records a session leaves in the runtime folder: every engine's pid file and start record,
// and the session record.
void remove_session_records(const platform::Directory& runtime);

// What an operation that takes the running session down records first: the session's record goes,
// so that no answer from the store says "connected" of it (stored_status_reply) while the
// operation runs.
void record_session_over(const platform::Directory& runtime);

// The status of a session that the status file says is connected and that is not running.
TunnelStatus session_not_running_status();

// "KivoVPN-" and the milliseconds since 1970 (0 before 1970).
std::string session_name(platform::Clock& clock);

// The conflict check of connect: tasklist's process list against other VPN clients.
std::expected<void, std::string> check_conflicting_vpn(const ServiceContext& ctx);

}  // namespace kivo::service

#pragma once
// The program: its command line, the Windows service (dispatcher, service main, control handler,
// reconnect at start), the pipe server and the handling of one pipe request. All of them reach the
// tunnel through TunnelOperations, so they can be tested with a fake tunnel.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/common.hpp"
#include "kivo/platform/clock.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/service_host.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// The tunnel operations as the command line, the pipe handler and the service main see them, so
// those can be tested with a fake tunnel. The real one runs connect_product_tunnel and friends.

class TunnelOperations {
 public:
  virtual ~TunnelOperations() = default;
  // connect_product_tunnel: a "connected" status, or the failure text, whether the running
  // session was replaced and the runtime folder the connect judged.
  virtual ConnectOutcome connect(const std::filesystem::path& request_path,
                                 const ConnectCaller& caller) = 0;
  virtual TunnelStatus disconnect() = 0;
  virtual StatusAnswer status() = 0;
  // What the callers add: removing the service's WFP objects after a failed connect (nothing when
  // the filtering engine does not open), ending the split redirect runtime after a failed
  // command-line connect and at the service's stop, and stopping the engines at that stop.
  virtual void remove_wfp_objects() = 0;
  virtual void stop_split_runtime() = 0;
  virtual std::expected<void, std::string> stop_engines() = 0;
};

// The real system: process runner, System32 tools, clock, runtime_dir(), the TCP listener table,
// resolver, routing table and process table, the split driver's device, the service manager, the
// filtering engine, the running program's folder and the current directory.
const ServiceContext& system_service_context();

// The real operations over `ctx`, which must outlive them.
std::unique_ptr<TunnelOperations> system_tunnel_operations(const ServiceContext& ctx);

// ops.connect, with anything it throws (running out of memory, say) turned into its failure
// text, so that one bad request can never end the service with its routes and policy in force.
// A connect that threw may have got as far as the running session (it ends it then): it counts
// as having replaced it, so that no status stored for that session outlives it.
ConnectOutcome connect_guarded(TunnelOperations& ops, const std::filesystem::path& request_path,
                               const ConnectCaller& caller);

// The runtime folder the connect judged, for the writes of its caller; a connect that threw
// handed none back, and the folder at `runtime` is judged (and made) now for them.
RuntimeFolder connect_runtime(ConnectOutcome& outcome, const std::filesystem::path& runtime);

// The text of the exception being handled (call it inside a catch block): "could not " and what
// failed, ": " and what the exception says.
std::string exception_text(std::string_view what_failed);

// ------------------------------------------------------------------------------------------------
// The program's command line: install | uninstall | run-service | connect --request <path> |
// disconnect | status, one compact status line on standard output.

inline constexpr std::string_view kServiceName = "KivoTunnelService";
inline constexpr std::string_view kServiceDisplayName = "Kivo Tunnel Service";

enum class CliCommandKind { Install, Uninstall, RunService, Connect, Disconnect, Status };

struct CliCommand {
  CliCommandKind kind;
  std::filesystem::path request_path;  // connect only, as given (a relative path stays relative)
  friend bool operator==(const CliCommand&, const CliCommand&) = default;
};

// The words after the program name; none is a usage error. Words after those a command uses are
// ignored.
std::optional<CliCommand> parse_cli(const std::vector<std::string>& words);

std::string_view usage_error();

struct CliContext {
  const ServiceContext& service;
  TunnelOperations& ops;
  // Blocks in the service dispatcher until the service has stopped.
  std::function<std::expected<void, std::string>()> run_service_dispatcher;
  // Full path of the running program, or the system's error text.
  std::function<std::expected<std::filesystem::path, std::string>()> executable_path;
  // Writes to standard error.
  std::function<void(std::string_view)> write_error;
};

// The process exit code: 0 after a completed command, 1 after a failure (its text on standard
// error).
int cli_main(const CliContext& ctx, const std::vector<std::string>& words);

// net session exits with 0 only for an administrator.
bool is_elevated(const ServiceContext& ctx);

// Writes the status file (ignoring a failure), prints the status line; the text for standard
// error: the printing's failure, else the message, else "SERVICE_ERROR".
std::string report_error_status(const ServiceContext& ctx, const TunnelStatus& status);

// sc.exe create / delete with the program's own standard handles; the success status.
std::expected<TunnelStatus, std::string> install_service(const CliContext& ctx);
std::expected<TunnelStatus, std::string> uninstall_service(const CliContext& ctx);

// ------------------------------------------------------------------------------------------------
// One pipe request message in, one compact TunnelStatus reply out.

struct IpcContext {
  TunnelOperations& ops;
  std::filesystem::path runtime;
};

// Reads a file on behalf of the pipe's client, with the client's own rights and a bound.
using ClientFileReader = std::function<std::expected<std::string, platform::FileError>(
    const std::filesystem::path& path, std::size_t max_bytes)>;

// Never fails: every failure is an "error" reply. A connect's request file must be named by an
// absolute path on a local drive, and is read only when the client itself may read it; the
// session it brings up records `client_user` (PipeInstance::client_user) as who connected it. A
// status that finds running a session another user connected says so to the client, after the
// two keys of the status: "connectedByOtherUser":true.
std::string handle_ipc_request(const IpcContext& ctx, std::string_view request_bytes,
                               const ClientFileReader& read_as_client,
                               std::string_view client_user);

// Whether the message is a valid status request: the one request that only asks.
bool is_status_request(std::string_view request_bytes);

// The reply to a status asked while a connect or disconnect runs: the status file as it stands
// (none stored: the idle status), without the status checks, which could judge a session that is
// still being built or taken down. A stored "connected" of a session another user connected is
// marked for `client_user` as handle_ipc_request marks it.
std::string stored_status_reply(const IpcContext& ctx, std::string_view client_user);

// Whether a request other than a status stored a status it had just checked, judged by its reply:
// a disconnect (it stores what it found), or a connect that brought a tunnel up. A failed connect
// is not counted, whether or not it touched the session.
bool stored_checked_status(std::string_view request_bytes, std::string_view reply);

// ------------------------------------------------------------------------------------------------
// The service's pipe loop: several instances wait and serve at once, each on a thread of its own,
// one request and one reply per connection, until the stop flag is set; the requests themselves
// are handled one after another, one user after another (RequestTurns), and a request that only
// asks may be answered from what is stored while one that changes the tunnel runs, as long as a
// checked status stands behind the store (kStoredStatusFresh). Each instance is replaced by the
// next before it closes, so the name is never free for another server. A client that sends
// nothing within 500 ms is dropped without a reply. No user holds more than three quarters of the
// instances, whatever its clients do (say nothing, wait for their turn, or have gone while their
// request waits): a user who holds more, or the most once every one is held, loses a silent
// client at each arrival, and when it has none its newcomer gets the busy reply (client_to_drop).
// Every wait is on events: a client, its bytes and the stop are each noticed at once (25 waits of
// at most 20 ms for a request, 250 for the reply and as many for the client to take it).

inline constexpr std::size_t kPipeBufferSize = 65536;
inline constexpr std::size_t kMaxRequestBytes = 65536;
inline constexpr std::chrono::milliseconds kPipeRetryPause{250};
inline constexpr int kReadAttempts = 25;
inline constexpr int kWriteAttempts = 250;
inline constexpr int kHangUpAttempts = 250;
inline constexpr std::chrono::milliseconds kIoPause{20};
// Instances waiting and serving at once: many more than a few clients that connect and say
// nothing; one user holds no more than pipe_user_share of them.
inline constexpr int kPipeInstances = 32;
// How long after a checked status (a status that ran its checks, a disconnect, a connect that
// brought a tunnel up) the store may answer for one.
inline constexpr std::chrono::seconds kStoredStatusFresh{5};

// The reply to a client whose user already holds its share of the instances; nothing of the
// tunnel changes.
std::string pipe_busy_reply();

// Turns one request message into one reply message; the instance is the client's connection.
using RequestHandler =
    std::function<std::string(std::string_view request, platform::PipeInstance& client)>;

// Requests that only ask need not wait for one that changes the tunnel: while such a one runs they
// are answered from what is stored, as long as a status checked within kStoredStatusFresh stands
// behind it; otherwise they wait for their turn and run their checks. Unset: every request waits
// for its turn.
struct QueryAnswers {
  std::function<bool(std::string_view request)> is_query;
  std::function<std::string(std::string_view request, std::string_view user)> answer_from_store;
  // Whether a change, by its request and reply, stored a status it had just checked (a
  // disconnect, a connect that brought a tunnel up). A change refused before it touched the
  // session did not: the store is as old as before. Unset: no change counts.
  std::function<bool(std::string_view request, std::string_view reply)> stored_checked;
};

struct PipeLoopContext {
  platform::PipeServer& server;
  platform::Sleeper& sleeper;
  const std::atomic<bool>& stop;
  // 1: everything on the calling thread (the sleeper is then used by that thread alone).
  int instances = kPipeInstances;
  // How old the stored status is (QueryAnswers).
  platform::Clock& clock = platform::system_clock();
};

// Returns once the stop flag is set and every instance has ended; a request being handled is
// finished first, one still waiting for its turn is dropped without a reply.
void run_pipe_loop(const PipeLoopContext& ctx, const RequestHandler& handle,
                   const QueryAnswers& queries = {});

// The order in which waiting requests take their turn: one user after another, round robin, and
// each user's requests in the order they came. A user whose request has had its turn goes to the
// end of the round once that request is finished, behind every user already waiting; a user's
// first request joins the end too. However many requests one user queues, a request so waits for
// at most one request of each other user besides the one running.
class TurnOrder {
 public:
  using Ticket = std::uint64_t;
  // A request of `user` joins the queue.
  Ticket join(std::string_view user);
  // The request leaves the queue without its turn.
  void leave(Ticket ticket);
  // The request whose turn comes next; none while nobody waits.
  std::optional<Ticket> next() const;
  // That request takes its turn: it leaves the queue and its user the round.
  void take(Ticket ticket);
  // The request that took its turn is finished: its user, when it has more waiting, joins the end
  // of the round.
  void finished();

 private:
  // Takes the request out of its user's queue, and a user left with none out of the round too;
  // gives that user.
  std::optional<std::string> remove(Ticket ticket);

  std::map<std::string, std::deque<Ticket>, std::less<>> waiting_;  // users with requests waiting
  std::deque<std::string> round_;  // those users in the order of their turns, but the running one
  std::optional<std::string> running_;
  Ticket tickets_ = 0;
};

// The turns of the pipe's requests, each waiting on its instance's thread: one request runs at a
// time, in TurnOrder; a query is answered aside while a change runs, but only while a checked
// status stands behind the store. So however one user loops changes that store nothing (connects
// refused before they touch the session), another user's status runs its checks at least every
// kStoredStatusFresh and the next request of theirs.
class RequestTurns {
 public:
  enum class Kind {
    Change,  // runs alone, in its turn
    Query,   // runs in its turn too, or is answered from what is stored while a change runs
  };
  enum class Turn {
    Taken,    // the request runs now; finished() once it has
    Aside,    // a query while a change runs, the store fresh: answer it from the store, at once
    Stopped,  // the stop flag was set before its turn: it is not started
  };

  explicit RequestTurns(const std::atomic<bool>& stop,
                        platform::Clock& clock = platform::system_clock())
      : stop_(stop), clock_(clock) {}
  Turn wait(std::string_view user, Kind kind);
  // `stored_checked`: the request that ran stored a status it had just checked (a query in its
  // turn always has).
  void finished(bool stored_checked = false);

 private:
  bool store_fresh();

  const std::atomic<bool>& stop_;
  platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  TurnOrder order_;
  std::optional<Kind> running_;
  std::optional<std::chrono::steady_clock::time_point> checked_;  // the last checked status
};

// A client connected to one of the loop's instances: silent, or its request read (waiting for its
// turn, running, its reply being written, or refused), whether or not the client is still there.
struct HeldInstance {
  std::string user;      // PipeInstance::client_user
  bool silent = true;    // nothing read from it yet (and not dropped already)
  bool refused = false;  // it gets the busy reply (and is not dropped already)
};

// The most instances one user holds: three quarters of them.
constexpr int pipe_user_share(int instances) {
  return instances * 3 / 4;
}

// The client to drop when `held` (in order of arrival, the last one has just arrived) hold some
// of `instances`, or none. The user concerned: the newcomer's when it holds more than its share,
// else, when every instance is held, the one who holds the most (the newcomer's among equals).
// That user's oldest silent client goes, else its oldest client being refused (it has had its
// answer), else the newcomer if it is that user's; so a user, whatever its clients do, holds no
// more instances than it did. A request that has been read and is not refused is never dropped,
// nor is another user's newcomer. The loop refuses the newcomer (the busy reply) while its user's
// clients that are not refused, the newcomer with them, would still hold more than its share.
std::optional<std::size_t> client_to_drop(const std::vector<HeldInstance>& held, int instances);

// One connected client: read its request, answer it, wait for it to hang up, disconnect.
void serve_pipe_client(const PipeLoopContext& ctx, platform::PipeInstance& instance,
                       const RequestHandler& handle);

// ------------------------------------------------------------------------------------------------
// The program as the Windows service: dispatcher, service main, control handler and the
// reconnect at start.

// What the service main runs with. One per process while the service runs.
struct ServiceRuntime {
  platform::ServiceHost& host;
  TunnelOperations& ops;
  platform::PipeServer& pipe;
  platform::Sleeper& sleeper;
  std::filesystem::path runtime;
  int pipe_instances = kPipeInstances;  // at once (PipeLoopContext::instances)
};

// Process-wide: set by the control handler, read by the pipe loop and the service main.
std::atomic<bool>& service_stop_flag();

// Hands the control manager the one-service table and blocks until the service has stopped.
// Error: "StartServiceCtrlDispatcherW failed: Windows error " and the code.
std::expected<void, std::string> run_service_dispatcher(ServiceRuntime& runtime);

// The service main: reports START_PENDING and RUNNING, reconnects, serves the pipe until the stop
// flag is set, reports STOP_PENDING, ends the split redirect (driver policy and listener) and the
// engines, and reports STOPPED. Nothing is left redirected to a service that has gone.
void service_main_and_pipe_server(ServiceRuntime& runtime);

// STOP and SHUTDOWN set the stop flag, wake the pipe's waits and report STOP_PENDING; every
// control answers NO_ERROR.
std::uint32_t service_control_handler(std::uint32_t control);

// Connects again from the saved request path when the status file still says "connected".
std::expected<void, std::string> reconnect_from_saved_request(const ServiceRuntime& runtime);

}  // namespace kivo::service

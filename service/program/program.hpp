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
#include <span>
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
  // Each operation records its own result in the runtime folder it judged and says what it
  // recorded; its callers only hand that on.
  // connect_product_tunnel: a "connected" status or the failure text, whether the running session
  // was replaced, and what was recorded. Never throws.
  virtual ConnectOutcome connect(const std::filesystem::path& request_path,
                                 const ConnectCaller& caller) = 0;
  virtual StatusAnswer disconnect() = 0;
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

// ops.connect, with anything an implementation of it lets escape (it should let nothing) turned
// into its failure text; nothing is known of what it did then, and nothing counts as recorded.
ConnectOutcome connect_guarded(TunnelOperations& ops, const std::filesystem::path& request_path,
                               const ConnectCaller& caller);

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

// A request as the pipe loop hands it on: its client's user, judged once by the loop (it counts
// the client's share and turn, and a connect records it as who connected the session), and the
// flag that asks a running connect to stop (a disconnect waits for its turn).
struct PipeRequest {
  std::string_view bytes;
  platform::PipeInstance& client;
  std::string_view user;
  const std::atomic<bool>& stop_asked;
};

// The reply, and whether the operation left in the status file a status it had just checked (a
// status whose file holds what it answered, a disconnect or a connect that got as far as the
// session and wrote its result): the store may then answer for a while (kStoredStatusFresh).
struct HandledRequest {
  std::string reply;
  bool stored_checked = false;
};

// Never fails: every failure is an "error" reply. A connect's request file must be named by an
// absolute path on a local drive, and is read only when the client itself may read it; the
// session it brings up records `client_user` as who connected it, and it stops at its next wait
// once `stop_asked` is set. A status that finds running a session another user connected says so
// to the client, after the two keys of the status: "connectedByOtherUser":true.
HandledRequest handle_ipc_request(const IpcContext& ctx, std::string_view request_bytes,
                                  const ClientFileReader& read_as_client,
                                  std::string_view client_user,
                                  const std::atomic<bool>* stop_asked = nullptr);

// What a request does to the tunnel, by its message: a status only asks, a disconnect stops a
// connect that runs, anything else (a connect, a message that is no request) is a change.
enum class RequestKind { Change, Disconnect, Query };
RequestKind request_kind(std::string_view request_bytes);

// The reply to a status asked while a connect or disconnect runs: the status file as it stands
// (none stored: the idle status), without the status checks, which could judge a session that is
// still being built or taken down. It says "connected" only of a session whose record exists (a
// connect or disconnect removes it before it takes the session down; without it the status of a
// session that is not running), marked for `client_user` as handle_ipc_request marks it, and only
// while `fresh` (a checked status stands behind it): none otherwise, and the status waits for its
// turn to run its checks.
std::optional<std::string> stored_status_reply(const IpcContext& ctx, std::string_view client_user,
                                               bool fresh);

// ------------------------------------------------------------------------------------------------
// The service's pipe loop: several instances wait and serve at once, each on a thread of its own,
// one request and one reply per connection, until the stop flag is set; the requests themselves
// are handled one after another, one user after another (RequestTurns), and a request that only
// asks may be answered from what is stored while one that changes the tunnel runs
// (stored_status_reply). Each instance is replaced by the next before it closes, so the name is
// never free for another server. A client that sends nothing within 500 ms is dropped without a
// reply. The clients held at once, of one user or of all users together, are a small share of the
// instances (pipe_user_share), so that most instances stay free for whoever comes next, and no
// group of users keeps another out, whatever their clients do (say nothing, wait for their turn,
// have gone while their request waits, leave their reply unread, or come again without a pause):
// at each arrival a user who holds more than its share, or, once the clients together hold more
// than that, the one who holds the most gives one up (client_to_drop), and a request read past
// that room waits only when another user holds more (request_admitted); a newcomer turned away is
// let go at once. A client's user is judged once, when its request has been read
// (PipeInstance::client_user), and that user counts its share and its turn and is the one the
// request is handled under. Every wait is on events: a client, its bytes and the stop are each
// noticed at once (25 waits of at most 20 ms for a request, 250 for the reply and as many for the
// client to take it; a busy reply waits for that 250 ms at most).

inline constexpr std::size_t kPipeBufferSize = 65536;
inline constexpr std::size_t kMaxRequestBytes = 65536;
inline constexpr std::chrono::milliseconds kPipeRetryPause{250};
inline constexpr int kReadAttempts = 25;
inline constexpr int kWriteAttempts = 250;
inline constexpr int kHangUpAttempts = 250;
inline constexpr int kBusyHangUpAttempts = 12;
inline constexpr std::chrono::milliseconds kIoPause{20};
// Instances waiting and serving at once: many more than the clients held (pipe_user_share), so
// that most of them wait for whoever comes next; a client that finds them all busy waits for the
// next one to come free (platform::open_pipe_client_when_free).
inline constexpr int kPipeInstances = 128;
// How long after a checked status (HandledRequest::stored_checked) the store may say "connected"
// for one.
inline constexpr std::chrono::seconds kStoredStatusFresh{5};
// How often a status that the store could not answer while a change runs looks at it again: the
// change removes the session's record within moments of taking the session down.
inline constexpr std::chrono::milliseconds kStoreLookPause{100};

// The reply to a client that gives up its instance for another user's or whose user already holds
// its share of the instances; nothing of the tunnel changes.
std::string pipe_busy_reply();

// Turns one request message into one reply.
using RequestHandler = std::function<HandledRequest(const PipeRequest& request)>;

// Requests that only ask need not wait for one that changes the tunnel: while such a one runs they
// are answered from what is stored, when the store can tell the truth (stored_status_reply);
// otherwise they wait for their turn and run their checks. Unset: every request is a change.
struct QueryAnswers {
  std::function<RequestKind(std::string_view request)> kind_of;
  // None: the store cannot answer now (`fresh`: a checked status is under kStoredStatusFresh old).
  std::function<std::optional<std::string>(std::string_view request, std::string_view user,
                                           bool fresh)>
      answer_from_store;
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

// What becomes of a client that holds one of the loop's instances, from its arrival to its leave.
enum class ClientState {
  Silent,    // nothing read from it yet
  Refused,   // it gets the busy reply (it gave up its instance, or its user holds its share)
  Waiting,   // its request read, waiting for its turn (also when the client has gone meanwhile)
  Running,   // its request being handled, or answered from the store
  Answered,  // its reply written or being written, for the client to take
  Dropped,   // let go for room: on its way out, no longer counted
};

// The turns of the pipe's requests, each waiting on its instance's thread: one request runs at a
// time, in TurnOrder; a query is answered aside while a change runs, when the store can answer.
// While a disconnect waits for its turn, the change that runs is asked to stop (stop_asked), so
// that however slowly another user's connect goes, a disconnect waits for no more than its next
// wait. A waiting request whose client gave up its instance for room (its state turned Refused,
// or Dropped) leaves without its turn.
class RequestTurns {
 public:
  enum class Kind {
    Change,      // runs alone, in its turn
    Disconnect,  // a change that asks the change running before it to stop
    Query,       // runs in its turn too, or is answered from what is stored while a change runs
  };
  enum class Turn {
    Taken,    // the request runs now; finished() once it has
    Aside,    // a query while a change runs, answered from the store (Waited::reply)
    Refused,  // its client gave up its instance while it waited: the busy reply
    Stopped,  // the stop flag was set before its turn: it is not started
  };
  struct Waited {
    Turn turn;
    std::string reply;  // Aside only
  };
  // The store's answer to a query while a change runs; none when it cannot answer now (`fresh`:
  // a checked status stands behind the store).
  using StoreAnswer = std::function<std::optional<std::string>(bool fresh)>;

  explicit RequestTurns(const std::atomic<bool>& stop,
                        platform::Clock& clock = platform::system_clock())
      : stop_(stop), clock_(clock) {}
  // `client`: the state of the request's client, Waiting; it turns Running when the request takes
  // its turn or is answered aside, unless it was Refused first.
  Waited wait(std::string_view user, Kind kind, std::atomic<ClientState>* client = nullptr,
              const StoreAnswer& from_store = {});
  // `stored_checked`: the request that ran left a status it had just checked in the store.
  void finished(bool stored_checked = false);
  // Wakes the waiting requests, so that one whose client was refused meanwhile leaves.
  void wake();
  // Set while a disconnect waits for its turn: the change that runs stops at its next wait.
  const std::atomic<bool>& stop_asked() const { return stop_asked_; }

 private:
  bool store_fresh();
  Waited leave(TurnOrder::Ticket ticket, Kind kind, Turn turn, std::string reply = {});

  const std::atomic<bool>& stop_;
  platform::Clock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  TurnOrder order_;
  std::optional<Kind> running_;
  std::optional<std::chrono::steady_clock::time_point> checked_;  // the last checked status
  int disconnects_waiting_ = 0;
  std::atomic<bool> stop_asked_{false};
};

// A client connected to one of the loop's instances, as client_to_drop weighs it.
struct HeldInstance {
  std::string_view user;  // PipeInstance::client_user
  ClientState state = ClientState::Silent;
};

// The most instances one user holds, 3 in 16 of them (24 of the 128), and at least one. The
// clients of all users together are held up to that number too: the other instances stay free
// for a newcomer of a user who holds fewer than another, who then takes the place of one of that
// user's.
constexpr int pipe_user_share(int instances) {
  return instances * 3 / 16 > 1 ? instances * 3 / 16 : 1;
}

// The client to give up its instance when `held` (in order of arrival, the last one has just
// arrived; none of them dropped) hold some of `instances`, or none. The user concerned: the
// newcomer's when it holds more than its share; else, once they hold more than that share
// between them, the one who holds the most (the newcomer's among equals), so that no user, nor
// any group of users, keeps a user who holds fewer out. That user's newest client that is not
// being answered goes: a silent one first, then one refused already, then one whose reply waits
// to be taken, then (only for another user's newcomer, whom it makes room for) one waiting for
// its turn, which gets the busy reply; else the newcomer if it is that user's (it is turned away
// at once). A request being handled is never chosen, nor is another user's newcomer.
std::optional<std::size_t> client_to_drop(std::span<const HeldInstance> held, int instances);

// Whether `user`'s client, whose request has just been read, waits for its turn among `held` (the
// clients that hold `instances`, itself among them, still silent): only while its user's clients
// that are not on their way out (silent, waiting or being handled) are within the share, and,
// once those of all users are past it, only when another user holds more of them. Otherwise it
// gets the busy reply.
bool request_admitted(std::span<const HeldInstance> held, std::string_view user, int instances);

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

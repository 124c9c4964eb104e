// The tunnel-service client: look-up of the service program, the connect request file, the pipe
// exchange on a worker thread, the service start and the command-line fallback.
#include "kivo/tunnel/tunnel_service.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/threads.hpp"

namespace kivo::client {
namespace {

// Each return of this code lies before write_message, so it tells run_tunnel_service_command that
// no request was sent and that starting the service and asking again cannot repeat a command. An
// error found after the write must carry another code.
constexpr std::string_view kPipeUnavailable = "PRODUCT_TUNNEL_PIPE_UNAVAILABLE";
constexpr std::string_view kNoStatusMessage =
    "Kivo tunnel service closed the response pipe without a status";

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// The installation and development candidates of the service program, in order. Every one lies
// under the client program's own folder (or the build output the user's environment names):
// nothing is looked for in the current folder, where another user could plant a program that the
// client would run as this user and hand the request path.
std::vector<std::filesystem::path> service_candidates(const TunnelContext& ctx) {
  namespace fs = std::filesystem;
  const fs::path plain(kServiceProgramName), target(kServiceProgramTargetName);
  std::optional<fs::path> folder;
  // Without a program path, or with a bare file name, the folder stays empty and both folder-based
  // groups below are skipped; the list may then be empty.
  if (ctx.program_path && ctx.program_path->has_parent_path()) {
    folder = ctx.program_path->parent_path();
  }
  std::vector<fs::path> out;
  if (folder) {
    out.push_back(*folder / plain);
    out.push_back(*folder / target);
  }
  auto build = ctx.env.get(kBuildDirVariable);
  if (build.kind == platform::EnvValue::Kind::Set) {
    const fs::path dir = platform::path_from_utf8(build.value);
    out.push_back(dir / "debug" / plain);
    out.push_back(dir / "release" / plain);
  }
  if (folder) {
    // These tails are joined to the client's folder below. They come last because
    // locate_tunnel_service takes the first candidate that exists, so a program beside the client
    // wins over a development build.
    const fs::path source(kAppSourceDir);
    for (const fs::path& p :
         {fs::path("target") / "debug" / plain, fs::path("target") / "release" / plain,
          source / "target" / "debug" / plain, source / "target" / "release" / plain,
          source / "bin" / target, source / "bin" / plain, fs::path("bin") / target,
          fs::path("bin") / plain}) {
      out.push_back(*folder / p);
    }
  }
  return out;
}

// The one-shot channel between a pipe worker and its caller.
struct PipeChannel {
  // Guards done and result, which the worker writes and the waiting caller reads.
  std::mutex mutex;
  std::condition_variable ready;
  // Separate from result, since a worker that caught an exception has finished but leaves result
  // empty.
  bool done = false;
  std::optional<std::expected<TunnelStatus, AppError>> result;
};

// The worker's body: one exchange, its result handed over (or, should it fail unexpectedly, the
// channel closed without one).
void pipe_request_worker(PipeOpener open_pipe, std::string pipe_name,
                         ServiceProcessLookup service_process_id, std::vector<std::string> words,
                         std::shared_ptr<PipeChannel> channel) {
  // The exchange fills a local and runs without the mutex. Were the lock held meanwhile, the
  // caller's timed wait could not take it back and would last as long as the exchange.
  std::optional<std::expected<TunnelStatus, AppError>> result;
  // An exception must not skip the hand-over below: done would stay false and the caller would sit
  // out its whole timeout for a failure already known.
  try {
    result = send_pipe_request(open_pipe, pipe_name, service_process_id, words);
  } catch (...) {
  }
  std::lock_guard lock(channel->mutex);
  channel->result = std::move(result);
  channel->done = true;
  channel->ready.notify_all();
}

std::expected<TunnelStatus, AppError> run_service_program(const TunnelContext& ctx,
                                                          const std::filesystem::path& program,
                                                          const std::vector<std::string>& words) {
  // The status query runs under the state lock at every poll: it gets the time a pipe exchange
  // gets. A connect or a disconnect runs without the lock and takes as long as the service needs.
  platform::RunOptions options = detail::hidden_capture();
  // Drops whatever limit hidden_capture sets, so that a connect or disconnect is unbounded and the
  // next line limits the status query alone.
  options.timeout.reset();
  if (words.size() == 1 && words[0] == "status") options.timeout = ctx.pipe_timeout;
  auto ran = ctx.runner.run(program, words, options);
  if (!ran) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_SERVICE_FAILED",
                      "Could not run kivo tunnel service command: " + ran.error()));
  }
  // Standard output is judged before the exit code. A status that parses decides the result even
  // if the program exited with 1, and text that does not parse is an error even if it exited with
  // 0. The exit code counts only when the output is blank.
  auto printed = parse_service_stdout(ran->out);
  if (!printed) return std::unexpected(printed.error());
  if (*printed) return status_to_result(std::move(**printed), words);
  if (!ran->status.success()) {
    std::string message = detail::lossy_trimmed(ran->err);
    if (message.empty()) {
      message = "kivo tunnel service exited with " + platform::exit_status_text(ran->status);
    }
    return std::unexpected(detail::error("PRODUCT_TUNNEL_SERVICE_FAILED", message));
  }
  // A silent success says nothing about the tunnel, so the state given is Idle whatever the
  // command was, connect included.
  return TunnelStatus{ConnectionStatus::Idle, "kivo tunnel service command completed"};
}

}  // namespace

// Only composes the path and creates nothing: whoever writes there must make the folder first. The
// legacy Xray proxy keeps its files in the same folder.
std::expected<std::filesystem::path, AppError> client_runtime_dir(const TunnelContext& ctx) {
  auto local = ctx.folders.get(platform::KnownFolder::LocalAppData);
  if (!local) {
    return std::unexpected(
        detail::error("XRAY_RUNTIME_DIR_FAILED", "Could not locate local app data directory"));
  }
  return *local / "KivoVPN" / "runtime";
}

// A missing service program is no error here: service_exe stays empty and the callers decide what
// that means. The one failure is an unknown runtime folder.
std::expected<ServiceLocation, AppError> locate_tunnel_service(const TunnelContext& ctx) {
  std::optional<std::filesystem::path> program;
  auto named = ctx.env.get("KIVO_TUNNEL_SERVICE_PATH");
  if (named.kind == platform::EnvValue::Kind::Set) {
    auto path = platform::path_from_utf8(named.value);
    // An override that is empty or names nothing on disk is passed over without a report, and the
    // search goes on with the fixed candidates.
    if (!named.value.empty() && platform::path_exists(path)) program = std::move(path);
  }
  if (!program) {
    for (auto& candidate : service_candidates(ctx)) {
      if (platform::path_exists(candidate)) {
        program = std::move(candidate);
        break;
      }
    }
  }
  auto runtime = client_runtime_dir(ctx);
  if (!runtime) return std::unexpected(runtime.error());
  return ServiceLocation{std::move(*runtime), std::move(program)};
}

std::expected<TunnelStatus, AppError> request_product_tunnel_connect(
    const TunnelContext& ctx, const ServiceLocation& location, ProductTunnelRequest request) {
  // client_runtime_dir has only named this folder, so on a first connect it may not exist yet.
  if (auto made = platform::create_user_directories(location.runtime_dir); !made) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_RUNTIME_DIR_FAILED",
                      "Could not create product tunnel runtime directory: " + made.error()));
  }
  // The name is fixed, so each connect replaces the request of the one before. The file is not
  // removed here after the command.
  const auto file = location.runtime_dir / "product-tunnel-request.json";
  if (auto written =
          platform::write_user_file_atomic(file, product_tunnel_request_to_json(request));
      !written) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_REQUEST_WRITE_FAILED",
                      "Could not write product tunnel request: " + written.error()));
  }
  // The settings travel in the file; the words carry just its path. Their shape matters twice:
  // send_pipe_request accepts a connect only as exactly these three words, and the fallback passes
  // the same words to the service program as its arguments.
  return run_tunnel_service_command(ctx, location,
                                    {"connect", "--request", platform::path_to_utf8(file)});
}

std::expected<TunnelStatus, AppError> run_tunnel_service_command(
    const TunnelContext& ctx, const ServiceLocation& location,
    const std::vector<std::string>& words) {
  auto first = pipe_request_with_timeout(ctx, words);
  if (first) return status_to_result(std::move(*first), words);
  // Any other failure ends the command here. After a timeout, for instance, the service may
  // already hold the request, and sending it again could carry it out twice.
  if (first.error().code != kPipeUnavailable) return std::unexpected(first.error());

  // The service may only be stopped: start it (whatever sc.exe says) and try again.
  (void)ctx.runner.run(ctx.tools.locate("sc.exe"), {"start", std::string(kServiceName)},
                       detail::hidden_discard());
  // Each round may take the full pipe timeout plus the pause, which also follows the last failed
  // round. An error other than an unavailable pipe ends the rounds early and leaves the command to
  // the program below.
  for (int attempt = 0; attempt < kPipeRetriesAfterStart; ++attempt) {
    auto retry = pipe_request_with_timeout(ctx, words);
    if (retry) return status_to_result(std::move(*retry), words);
    if (retry.error().code != kPipeUnavailable) break;
    ctx.sleeper.sleep_for(kPipeRetryPause);
  }

  // Checked only now, because a service that answers on its pipe needs no program file found by
  // the client.
  if (!location.service_exe) {
    return std::unexpected(detail::error(
        "PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED",
        "kivo-tunnel-service.exe is not installed; install the Windows service/Wintun/WFP "
        "backend before using product VPN mode"));
  }
  return run_service_program(ctx, *location.service_exe, words);
}

// Connected alone is not enough: the service can also report a connection flagged as another
// user's, which must not count as this client's.
bool is_own_connected_tunnel(const TunnelStatus& service) {
  return service.status == ConnectionStatus::Connected && !service.connectedByOtherUser;
}

std::expected<TunnelStatus, AppError> query_product_tunnel_status(const TunnelContext& ctx,
                                                                  const ServiceLocation& location) {
  // The service is asked only if its program was found. Otherwise the status file answers, and one
  // that cannot be read or parsed gives Idle instead of an error.
  if (location.service_exe) return run_tunnel_service_command(ctx, location, {"status"});
  if (auto bytes = platform::read_file(location.runtime_dir / "product-tunnel-status.json")) {
    if (auto status = parse_tunnel_status(*bytes)) return std::move(*status);
  }
  return TunnelStatus{ConnectionStatus::Idle, "Product tunnel backend is not installed"};
}

std::expected<TunnelStatus, AppError> pipe_request_with_timeout(
    const TunnelContext& ctx, const std::vector<std::string>& words) {
  // Shared by caller and worker: after a timeout the caller returns while the worker runs on, and
  // the channel must live until the worker has stored its result.
  auto channel = std::make_shared<PipeChannel>();
  // The worker gets its own copies, the pipe name as a full string, since it may outlive the
  // caller's context and words. The lambda is mutable so that it can move them on.
  if (auto started = platform::start_detached(
          [open_pipe = ctx.open_pipe, pipe_name = std::string(ctx.pipe_name),
           service_process_id = ctx.service_process_id, words, channel]() mutable {
            pipe_request_worker(std::move(open_pipe), std::move(pipe_name),
                                std::move(service_process_id), std::move(words), channel);
          });
      !started) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_PIPE_REQUEST_FAILED",
                      "Could not start kivo tunnel service pipe worker: " + started.error()));
  }
  std::unique_lock lock(channel->mutex);
  // The flag is tested before sleeping and after each wake-up, so a worker that finished before
  // the wait began is not missed and a spurious wake-up does not count. A timeout does not cancel
  // the worker: its request may still be carried out.
  if (!channel->ready.wait_for(lock, ctx.pipe_timeout, [&] { return channel->done; })) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_PIPE_TIMEOUT",
                      "Kivo tunnel service did not respond before the connection timeout"));
  }
  // Done without a result means that the exchange threw.
  if (!channel->result) {
    return std::unexpected(detail::error("PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED", kNoStatusMessage));
  }
  return std::move(*channel->result);
}

std::expected<TunnelStatus, AppError> send_pipe_request(
    const PipeOpener& open_pipe, std::string_view pipe_name,
    const ServiceProcessLookup& service_process_id, const std::vector<std::string>& words) {
  ServiceIpcRequest request;
  // The word count must match exactly: status followed by a further word is refused as
  // unsupported. That refusal has its own code, so it does not lead to a service start.
  if (words.size() == 1 && words[0] == "status") {
    request.command = ServiceCommand::Status;
  } else if (words.size() == 1 && words[0] == "disconnect") {
    request.command = ServiceCommand::Disconnect;
  } else if (words.size() == 3 && words[0] == "connect" && words[1] == "--request") {
    request.command = ServiceCommand::Connect;
    request.requestPath = words[2];
  } else {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_PIPE_COMMAND_UNSUPPORTED",
                      "Unsupported kivo tunnel service pipe command: " + joined(words)));
  }
  if (!open_pipe) {
    return std::unexpected(
        detail::error(kPipeUnavailable, "Kivo tunnel service pipe is unavailable: no pipe"));
  }
  // Asked before the pipe is opened, so the server waits for our request no longer than it must.
  const std::optional<std::uint32_t> service_pid =
      service_process_id ? service_process_id(kServiceName) : std::nullopt;
  auto pipe = open_pipe(pipe_name);
  if (!pipe) {
    return std::unexpected(detail::error(
        kPipeUnavailable, "Kivo tunnel service pipe is unavailable: " + pipe.error()));
  }
  // Whoever else holds the name (a user who created it while the service was away) is never
  // handed the request path, nor believed about the tunnel: to us it is no pipe.
  auto server = (*pipe)->server_identity();
  if (!server) {
    return std::unexpected(
        detail::error(kPipeUnavailable,
                      "Kivo tunnel service pipe is unavailable: its server cannot be identified: " +
                          server.error()));
  }
  if (auto trusted = platform::check_pipe_server(*server, service_pid); !trusted) {
    return std::unexpected(detail::error(
        kPipeUnavailable, "Kivo tunnel service pipe is unavailable: " + trusted.error()));
  }
  // From here on the service may have the request, so failures no longer use the unavailable code
  // that would have it sent again.
  if (auto sent = (*pipe)->write_message(serialize_service_request(request)); !sent) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_PIPE_REQUEST_FAILED",
                      "Could not write kivo tunnel service pipe request: " + sent.error()));
  }
  // There is a single read, and nothing gathers a reply that comes in pieces: the whole status
  // must arrive in it, within the limit.
  auto reply = (*pipe)->read_once(kPipeReplyLimit);
  if (!reply) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                      "Could not read kivo tunnel service pipe response: " + reply.error()));
  }
  auto status = parse_tunnel_status(detail::lossy_trimmed(*reply));
  if (!status) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_PIPE_RESPONSE_FAILED",
                      "Could not parse kivo tunnel service pipe response: " + status.error()));
  }
  // A status of Error is still a successful exchange; status_to_result turns it into a failure
  // where the command calls for that.
  return std::move(*status);
}

std::expected<TunnelStatus, AppError> status_to_result(TunnelStatus status,
                                                       const std::vector<std::string>& words) {
  // For a status query, Error is the answer asked for and is passed on as data. For a connect or
  // disconnect it means the command failed.
  if ((!words.empty() && words[0] == "status") || status.status != ConnectionStatus::Error) {
    return status;
  }
  std::string message = status.message.value_or("kivo tunnel service returned an error");
  std::string_view code = "PRODUCT_TUNNEL_SERVICE_ERROR";
  // The prefix picks the code and stays in the message: "ADMIN_REQUIRED: denied" gives
  // PRODUCT_TUNNEL_ADMIN_REQUIRED with that whole text, while plain "denied" keeps the general
  // code.
  if (message.starts_with("ADMIN_REQUIRED:")) {
    code = "PRODUCT_TUNNEL_ADMIN_REQUIRED";
  } else if (message.starts_with("XRAY_PROXY_PROBE_FAILED:")) {
    code = "XRAY_PROXY_PROBE_FAILED";
  }
  return std::unexpected(detail::error(code, message));
}

// Three outcomes: blank output is a success without a status, so that the caller turns to the exit
// code; a status that parses is returned; other text is an error.
std::expected<std::optional<TunnelStatus>, AppError> parse_service_stdout(std::string_view bytes) {
  const std::string text = detail::lossy_trimmed(bytes);
  if (text.empty()) return std::nullopt;
  auto status = parse_tunnel_status(text);
  if (!status) {
    return std::unexpected(
        detail::error("PRODUCT_TUNNEL_STATUS_PARSE_FAILED",
                      "Could not parse kivo tunnel service status: " + status.error()));
  }
  return std::optional<TunnelStatus>(std::move(*status));
}

AppError backend_unavailable_error(ConnectPlan plan) {
  (void)plan;
  return detail::error("TUNNEL_BACKEND_UNAVAILABLE",
                       "Real tunnel backend is not bundled in this MVP");
}

}  // namespace kivo::client

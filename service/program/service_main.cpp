#include "program/program.hpp"

#include <algorithm>

#include "engines/engines.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "kivo/platform/files.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {

using platform::ServiceState;

namespace {

// The service main and the control handler are called by the system without arguments of ours.
std::atomic<ServiceRuntime*> g_runtime{nullptr};
// The handle the control manager gave at registration; 0 until then.
std::atomic<platform::ServiceStatusHandle> g_status_handle{0};

void report(ServiceRuntime& rt, ServiceState state) {
  if (auto handle = g_status_handle.load()) rt.host.report_status(handle, state);
}

void service_main_entry() {
  if (ServiceRuntime* rt = g_runtime.load()) service_main_and_pipe_server(*rt);
}

// Whether an earlier connect left engines or routes behind in the runtime folder. What a folder
// that is not the service's own holds was left by nobody the service knows.
bool connect_left_behind(const platform::Directory& folder) {
  auto left = [&](std::string_view name) {
    auto read = folder.read(name);
    return read || !read.error().not_found;
  };
  if (left(kRouteExceptionsFile)) return true;
  return std::ranges::any_of(engine_table(),
                             [&](const EngineSpec& engine) { return left(engine.pid_file); });
}

}  // namespace

std::atomic<bool>& service_stop_flag() {
  static std::atomic<bool> stop{false};
  return stop;
}

std::expected<void, std::string> run_service_dispatcher(ServiceRuntime& runtime) {
  g_runtime.store(&runtime);
  auto ran = runtime.host.run_dispatcher(kServiceName, service_main_entry);
  g_runtime.store(nullptr);
  if (!ran) {
    return std::unexpected("StartServiceCtrlDispatcherW failed: Windows error " +
                           std::to_string(ran.error()));
  }
  return {};
}

std::uint32_t service_control_handler(std::uint32_t control) {
  if (control == platform::kServiceControlStop || control == platform::kServiceControlShutdown) {
    service_stop_flag().exchange(true);
    if (ServiceRuntime* rt = g_runtime.load()) {
      // The pipe loop waits on events; this one ends its wait at once.
      rt->pipe.stop_waiting();
      report(*rt, ServiceState::StopPending);
    }
  }
  return 0;
}

void service_main_and_pipe_server(ServiceRuntime& rt) {
  g_runtime.store(&rt);
  service_stop_flag().store(false);
  g_status_handle.store(0);
  auto handle = rt.host.register_control_handler(kServiceName, service_control_handler);
  if (handle == 0) return;
  g_status_handle.store(handle);

  report(rt, ServiceState::StartPending);
  // Running before the reconnect: the control manager must not wait out a whole connect.
  report(rt, ServiceState::Running);
  (void)reconnect_from_saved_request(rt);

  IpcContext ipc{rt.ops, rt.runtime};
  PipeLoopContext loop{rt.pipe, rt.sleeper, service_stop_flag(), rt.pipe_instances};
  // A status asked while a connect or disconnect runs is answered from the status file when it
  // can tell the truth: the client waits 30 s at most, and a connect holds its turn for seconds.
  const QueryAnswers statuses{request_kind,
                              [&ipc](std::string_view, std::string_view user, bool fresh) {
                                return stored_status_reply(ipc, user, fresh);
                              }};
  // The user the loop judged is the one the request is handled under: nothing looks it up again.
  run_pipe_loop(
      loop,
      [&](const PipeRequest& request) {
        return handle_ipc_request(
            ipc, request.bytes,
            [&client = request.client](const auto& path, std::size_t max_bytes) {
              return client.read_file_as_client(path, max_bytes);
            },
            request.user, &request.stop_asked);
      },
      statuses);

  report(rt, ServiceState::StopPending);
  // The split redirect lives in this process: once it has gone, the applications it named must
  // not stay redirected to a listener nobody serves. The next start connects again.
  rt.ops.stop_split_runtime();
  (void)rt.ops.stop_engines();
  report(rt, ServiceState::Stopped);
}

std::expected<void, std::string> reconnect_from_saved_request(const ServiceRuntime& rt) {
  // A folder that is not the service's own names nothing to resume and nothing left behind.
  const auto folder = open_runtime_dir(rt.runtime);
  std::optional<std::filesystem::path> path;
  std::optional<TunnelStatus> stored;
  std::optional<TunnelSession> session;
  if (folder) {
    path = read_reconnect_request_path(*folder);
    stored = read_status_file(*folder);
    session = read_tunnel_session(*folder);
  }
  if (!path || !stored || stored->status != TunnelState::Connected) {
    // Nothing to resume, yet a process that ended in the middle of a connect (killed, or the
    // machine went down) leaves what it had brought up: engines by their pid files, routes by the
    // exceptions file written before the first of them. The engines run on after their service.
    if (folder && connect_left_behind(*folder)) (void)rt.ops.disconnect();
    return {};
  }
  // The path was checked when the client's connect saved it; it is read with the service's
  // rights now, still refusing links, devices and oversized files. The session resumed is still
  // the user's who connected it.
  ConnectCaller caller = own_rights_caller(true);
  if (session) caller.user = session->connectedBy;
  ConnectOutcome outcome = connect_guarded(rt.ops, *path, caller);
  if (!outcome.result) return std::unexpected(outcome.result.error());
  return outcome.recorded;
}

}  // namespace kivo::service

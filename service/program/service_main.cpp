#include "program/program.hpp"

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
    if (ServiceRuntime* rt = g_runtime.load()) report(*rt, ServiceState::StopPending);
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
  PipeLoopContext loop{rt.pipe, rt.sleeper, service_stop_flag()};
  run_pipe_loop(loop, [&](std::string_view request) { return handle_ipc_request(ipc, request); });

  report(rt, ServiceState::StopPending);
  (void)rt.ops.stop_engines();
  report(rt, ServiceState::Stopped);
}

std::expected<void, std::string> reconnect_from_saved_request(const ServiceRuntime& rt) {
  auto path = read_reconnect_request_path(rt.runtime);
  auto stored = read_status_file(rt.runtime);
  if (!path || !stored || stored->status != TunnelState::Connected) return {};
  auto connected = rt.ops.connect(*path);
  if (!connected) {
    (void)write_status_file(rt.runtime, make_status(TunnelState::Error, connected.error()));
    return std::unexpected(connected.error());
  }
  return write_status_file(rt.runtime, *connected);
}

}  // namespace kivo::service

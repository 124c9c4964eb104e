#pragma once
// The program as the Windows service: dispatcher, service main, control handler and the
// reconnect at start.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "kivo/platform/clock.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/service_host.hpp"
#include "kivo/service/tunnel_operations.hpp"

namespace kivo::service {

// What the service main runs with. One per process while the service runs.
struct ServiceRuntime {
  platform::ServiceHost& host;
  TunnelOperations& ops;
  platform::PipeServer& pipe;
  platform::Sleeper& sleeper;
  std::filesystem::path runtime;
};

// Process-wide: set by the control handler, read by the pipe loop and the service main.
std::atomic<bool>& service_stop_flag();

// Hands the control manager the one-service table and blocks until the service has stopped.
// Error: "StartServiceCtrlDispatcherW failed: Windows error " and the code.
std::expected<void, std::string> run_service_dispatcher(ServiceRuntime& runtime);

// The service main: reports START_PENDING and RUNNING, reconnects, serves the pipe until the stop
// flag is set, reports STOP_PENDING, stops the engines and reports STOPPED.
void service_main_and_pipe_server(ServiceRuntime& runtime);

// STOP and SHUTDOWN set the stop flag and report STOP_PENDING; every control answers NO_ERROR.
std::uint32_t service_control_handler(std::uint32_t control);

// Connects again from the saved request path when the status file still says "connected".
std::expected<void, std::string> reconnect_from_saved_request(const ServiceRuntime& runtime);

}  // namespace kivo::service

#pragma once
// Running as a system service: the dispatcher that the service manager talks to, the control
// handler it calls and the status reports it is sent.
//
// Windows: StartServiceCtrlDispatcherW, RegisterServiceCtrlHandlerExW and SetServiceStatus. The
// dispatcher blocks the calling (main) thread, runs the service main on a thread of its own and calls
// the control handler on the main thread.
// POSIX stand-in: the program runs in the foreground; the service main runs on a thread of its own,
// SIGTERM and SIGINT reach the control handler as a stop on the main thread, and every status report
// is one line on standard error.
#include <cstdint>
#include <expected>
#include <string_view>

namespace kivo::platform {

enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
};

inline constexpr std::uint32_t kServiceControlStop = 1;
inline constexpr std::uint32_t kServiceControlShutdown = 5;

using ServiceMain = void (*)();
// Gets the control code; returns the answer for the service manager (NO_ERROR is 0).
using ServiceControlHandler = std::uint32_t (*)(std::uint32_t control);
// The handle of a registered control handler; 0 is none.
using ServiceStatusHandle = std::uintptr_t;

class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  // Hands the service manager a table with the one service and blocks until it has stopped.
  // Error: the system's error code (1063 when the program was not started by the service manager).
  virtual std::expected<void, std::uint32_t> run_dispatcher(std::string_view service_name,
                                                            ServiceMain service_main) = 0;
  // Registers the control handler of the service; 0 when the system refused.
  virtual ServiceStatusHandle register_control_handler(std::string_view service_name,
                                                       ServiceControlHandler handler) = 0;
  // Reports the state of an own-process service: STOP and SHUTDOWN accepted while running and
  // nothing otherwise, exit codes, check point and wait hint 0.
  virtual void report_status(ServiceStatusHandle handle, ServiceState state) = 0;
};

ServiceHost& system_service_host();

// Name of a state as the service manager's tools print it ("RUNNING", "STOP_PENDING").
std::string_view service_state_name(ServiceState state);

}  // namespace kivo::platform

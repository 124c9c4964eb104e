#pragma once
// Another service through the service manager: open it, query its state, start it. Windows:
// OpenSCManagerW / OpenServiceW / QueryServiceStatusEx / StartServiceW. POSIX: an in-process
// stand-in where every service exists, is stopped until started and runs once started.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

namespace kivo::platform {

// The service manager's states, with the system's values.
enum class ServiceRunState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// Windows error of StartService for a service that already runs.
inline constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;

// An opened service. Destroying it closes the service handle and the manager handle.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // The current state; error: the Windows error number.
  virtual std::expected<ServiceRunState, std::uint32_t> query_state() = 0;
  // Starts the service with no arguments; error: the Windows error number.
  virtual std::expected<void, std::uint32_t> start() = 0;
};

struct ServiceOpenError {
  bool manager = false;  // true: the service manager itself could not be opened
  std::uint32_t code = 0;
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // Opens the local service manager with connect access, then the service with query-status and
  // start access.
  virtual std::expected<std::unique_ptr<ServiceHandle>, ServiceOpenError> open_service(
      std::string_view name) = 0;
};

ServiceManager& system_service_manager();

// The process of a running service, as the service manager names it (Windows: QueryServiceStatusEx
// with query-status access only, which ordinary users have); none when the service does not run or
// cannot be asked. POSIX: none, there being no service manager to ask.
std::optional<std::uint32_t> service_process_id(std::string_view name);

}  // namespace kivo::platform

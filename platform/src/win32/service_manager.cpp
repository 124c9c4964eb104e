/*
 * Opens Windows services by name to query and start them, and looks up the process behind a
 * running one. Opening goes through two handles, first the service control manager and then the
 * service, and both pass to the returned object, which holds them until it is destroyed. The
 * process lookup stands apart: it opens its own pair and closes it before returning. Failures when
 * opening, querying or starting carry the Windows error code, while the lookup folds them into an
 * empty result.
 */
#include <windows.h>

#include "kivo/platform/paths.hpp"
#include "kivo/platform/service_manager.hpp"

namespace kivo::platform {
namespace {

// Owns both handles from construction on and closes the service before its manager.
class Win32Service final : public ServiceHandle {
 public:
  Win32Service(SC_HANDLE manager, SC_HANDLE service) : manager_(manager), service_(service) {}
  ~Win32Service() override {
    CloseServiceHandle(service_);
    CloseServiceHandle(manager_);
  }

  std::expected<ServiceRunState, std::uint32_t> query_state() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                              sizeof status, &needed)) {
      return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
    }
    // The cast carries the number over unchanged, so ServiceRunState must use the same values as
    // the Windows service states.
    return static_cast<ServiceRunState>(status.dwCurrentState);
  }

  // Success means that the start was accepted, not that the service is running yet; query_state
  // tells when it is. A service that already runs comes back as an error code.
  std::expected<void, std::uint32_t> start() override {
    if (!StartServiceW(service_, 0, nullptr)) {
      return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
    }
    return {};
  }

 private:
  SC_HANDLE manager_;
  SC_HANDLE service_;
};

class Win32ServiceManager final : public ServiceManager {
 public:
  std::expected<std::unique_ptr<ServiceHandle>, ServiceOpenError> open_service(
      std::string_view name) override {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
      // True marks a failure to reach the manager itself; the false below marks a failure to open
      // the named service.
      return std::unexpected(ServiceOpenError{true, static_cast<std::uint32_t>(GetLastError())});
    }
    std::u16string wide = utf8_to_utf16(name);
    // wchar_t is 16 bits wide on Windows, so the UTF-16 text can be passed as it is. The access
    // asked for covers querying and starting only; any further operation on the handle needs its
    // right added here.
    SC_HANDLE service = OpenServiceW(manager, reinterpret_cast<const wchar_t*>(wide.c_str()),
                                     SERVICE_QUERY_STATUS | SERVICE_START);
    if (!service) {
      // Read before closing the manager, which could overwrite it.
      DWORD error = GetLastError();
      CloseServiceHandle(manager);
      return std::unexpected(ServiceOpenError{false, static_cast<std::uint32_t>(error)});
    }
    return std::make_unique<Win32Service>(manager, service);
  }
};

}  // namespace

ServiceManager& system_service_manager() {
  static Win32ServiceManager manager;
  return manager;
}

std::optional<std::uint32_t> service_process_id(std::string_view name) {
  SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (!manager) return std::nullopt;
  std::u16string wide = utf8_to_utf16(name);
  SC_HANDLE service =
      OpenServiceW(manager, reinterpret_cast<const wchar_t*>(wide.c_str()), SERVICE_QUERY_STATUS);
  std::optional<std::uint32_t> pid;
  if (service) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    // The process id counts only if the service is not stopped and the id is nonzero; otherwise
    // the result stays empty.
    if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<LPBYTE>(&status),
                             sizeof status, &needed) &&
        status.dwCurrentState != SERVICE_STOPPED && status.dwProcessId != 0) {
      pid = status.dwProcessId;
    }
    CloseServiceHandle(service);
  }
  CloseServiceHandle(manager);
  return pid;
}

}  // namespace kivo::platform

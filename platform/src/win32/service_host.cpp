// Service control manager: dispatcher, control handler and status reports.
#include "kivo/platform/service_host.hpp"

#include <windows.h>

#include <atomic>
#include <string>

#include "wide.hpp"

namespace kivo::platform {
namespace {

// These are globals because the system calls plain functions: service_main_entry gets no context
// pointer through which the host could be reached.
std::wstring g_service_name;
ServiceMain g_service_main = nullptr;
// Atomic because the handler may be stored on the service's thread while a control arrives on the
// dispatcher's.
std::atomic<ServiceControlHandler> g_handler{nullptr};

void WINAPI service_main_entry(DWORD, LPWSTR*) {
  if (g_service_main != nullptr) g_service_main();
}

// Until a handler is stored, controls are answered with NO_ERROR and otherwise ignored.
DWORD WINAPI control_handler_entry(DWORD control, DWORD, LPVOID, LPVOID) {
  auto handler = g_handler.load();
  return handler != nullptr ? handler(control) : NO_ERROR;
}

class WinServiceHost final : public ServiceHost {
 public:
  std::expected<void, std::uint32_t> run_dispatcher(std::string_view service_name,
                                                    ServiceMain service_main) override {
    // The name and the entry function must be in place before the dispatcher starts, since the
    // table points into this string.
    g_service_name = win32::widen(service_name);
    g_service_main = service_main;
    SERVICE_TABLE_ENTRYW table[] = {{g_service_name.data(), service_main_entry},
                                    {nullptr, nullptr}};
    // Blocks until the service has stopped, so a successful return means its run is over.
    if (!StartServiceCtrlDispatcherW(table)) return std::unexpected(GetLastError());
    return {};
  }

  ServiceStatusHandle register_control_handler(std::string_view service_name,
                                               ServiceControlHandler handler) override {
    // Stored before registering, so a control that arrives at once already finds it.
    g_handler.store(handler);
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(
        win32::widen(service_name).c_str(), control_handler_entry, nullptr);
    return reinterpret_cast<ServiceStatusHandle>(handle);
  }

  void report_status(ServiceStatusHandle handle, ServiceState state) override {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = static_cast<DWORD>(state);
    // Stop and shutdown are accepted only while running; in other states the mask is 0.
    status.dwControlsAccepted =
        state == ServiceState::Running ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    SetServiceStatus(reinterpret_cast<SERVICE_STATUS_HANDLE>(handle), &status);
  }
};

}  // namespace

ServiceHost& system_service_host() {
  static WinServiceHost host;
  return host;
}

}  // namespace kivo::platform

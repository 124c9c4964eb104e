// Service host stand-in: a foreground run whose stop comes from SIGTERM or SIGINT.
#include "kivo/platform/service_host.hpp"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace kivo::platform {
namespace {

std::atomic<int> g_stop_signals{0};

extern "C" void on_stop_signal(int) { g_stop_signals.fetch_add(1); }

std::atomic<ServiceControlHandler> g_handler{nullptr};
std::string g_service_name;

class PosixServiceHost final : public ServiceHost {
 public:
  std::expected<void, std::uint32_t> run_dispatcher(std::string_view service_name,
                                                    ServiceMain service_main) override {
    g_service_name = std::string(service_name);
    // A handler rather than a blocked mask: child processes must not inherit blocked signals.
    struct sigaction action{};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction old_term{}, old_int{};
    sigaction(SIGTERM, &action, &old_term);
    sigaction(SIGINT, &action, &old_int);
    int seen = g_stop_signals.load();

    std::atomic<bool> done{false};
    std::thread main_thread([&] {
      service_main();
      done.store(true);
    });
    // The main thread plays the service manager: it passes each stop signal to the handler.
    while (!done.load()) {
      int now = g_stop_signals.load();
      if (now != seen) {
        seen = now;
        if (auto handler = g_handler.load()) handler(kServiceControlStop);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    main_thread.join();
    sigaction(SIGTERM, &old_term, nullptr);
    sigaction(SIGINT, &old_int, nullptr);
    g_handler.store(nullptr);
    return {};
  }

  ServiceStatusHandle register_control_handler(std::string_view,
                                               ServiceControlHandler handler) override {
    g_handler.store(handler);
    return 1;
  }

  void report_status(ServiceStatusHandle, ServiceState state) override {
    std::string line = g_service_name + ": " + std::string(service_state_name(state)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
};

}  // namespace

ServiceHost& system_service_host() {
  static PosixServiceHost host;
  return host;
}

}  // namespace kivo::platform

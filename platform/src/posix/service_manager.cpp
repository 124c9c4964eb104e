// Stand-in service manager: every service exists, is stopped until this process starts it, and
// then runs.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kivo/platform/service_manager.hpp"

namespace kivo::platform {
namespace {

// Holds the state of each service by name, under one mutex. A name not in the map counts as
// stopped, and the only change ever made is from stopped to running.
class StandInRegistry {
 public:
  ServiceRunState state(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto it = states_.find(name);
    return it == states_.end() ? ServiceRunState::Stopped : it->second;
  }
  // Check and change happen under one lock, so of two callers starting the same service at once
  // exactly one gets true.
  bool start(const std::string& name) {
    std::lock_guard lock(mutex_);
    auto& s = states_.try_emplace(name, ServiceRunState::Stopped).first->second;
    if (s != ServiceRunState::Stopped) return false;
    s = ServiceRunState::Running;
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, ServiceRunState> states_;
};

// Keeps no state of its own: handles opened for the same name see each other's start. The registry
// is held by reference and must outlive the handle.
class StandInService final : public ServiceHandle {
 public:
  StandInService(StandInRegistry& registry, std::string name)
      : registry_(registry), name_(std::move(name)) {}
  std::expected<ServiceRunState, std::uint32_t> query_state() override {
    return registry_.state(name_);
  }
  std::expected<void, std::uint32_t> start() override {
    if (!registry_.start(name_)) return std::unexpected(kErrorServiceAlreadyRunning);
    return {};
  }

 private:
  StandInRegistry& registry_;
  std::string name_;
};

class StandInServiceManager final : public ServiceManager {
 public:
  // Succeeds for any name and leaves the registry untouched.
  std::expected<std::unique_ptr<ServiceHandle>, ServiceOpenError> open_service(
      std::string_view name) override {
    return std::make_unique<StandInService>(registry_, std::string(name));
  }

 private:
  StandInRegistry registry_;
};

}  // namespace

ServiceManager& system_service_manager() {
  static StandInServiceManager manager;
  return manager;
}

// No process stands behind a service here, so there is no id to give for any name.
std::optional<std::uint32_t> service_process_id(std::string_view) {
  return std::nullopt;
}

}  // namespace kivo::platform

#include <map>
#include <mutex>
#include <string>

#include "kivo/platform/resources.hpp"
#include "resource_registry.hpp"

namespace kivo::platform {
namespace {

struct Registry {
  std::mutex mutex;
  std::map<std::string, std::string_view, std::less<>> entries;
};

// Built on first use, so registrations from static objects of any translation unit are safe.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

EmbeddedResourceRegistration::EmbeddedResourceRegistration(std::string_view name,
                                                           std::string_view bytes) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.entries.insert_or_assign(std::string(name), bytes);
}

namespace detail {

std::optional<std::string_view> registered_resource(std::string_view name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.entries.find(name);
  if (it == r.entries.end()) return std::nullopt;
  return it->second;
}

}  // namespace detail
}  // namespace kivo::platform

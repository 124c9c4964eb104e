/*
 * Maps a service state to its fixed upper-case name.
 */
#include "kivo/platform/service_host.hpp"

namespace kivo::platform {

std::string_view service_state_name(ServiceState state) {
  switch (state) {
    case ServiceState::Stopped:
      return "STOPPED";
    case ServiceState::StartPending:
      return "START_PENDING";
    case ServiceState::StopPending:
      return "STOP_PENDING";
    case ServiceState::Running:
      return "RUNNING";
  }
  // Reached only by a value outside the four cases, such as one cast from an integer.
  return "UNKNOWN";
}

}  // namespace kivo::platform

#pragma once
// Xray's TUN adapter on the POSIX build's stand-ins. A stand-in xray.exe started with a TUN inbound
// records itself (its id and start time) in the run's own network state, beside the routing table
// of KIVO_STANDIN_ROUTE_STATE, and the stand-in route print shows the adapter while a recorded
// process lives. So no other test's or other run's engine makes an adapter appear here.
#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../standin-process-tools/process_table.hpp"

namespace kivo_standin {

inline std::string adapter_file(const std::string& route_state) {
  return route_state + ".adapters";
}

// Records the calling process as the adapter's; nothing without a routing table.
inline void record_tun_adapter(const std::string& route_state) {
  if (route_state.empty()) return;
  auto self = read_process(static_cast<std::uint32_t>(::getpid()));
  if (!self) return;
  const std::string line = std::to_string(self->pid) + ' ' + std::to_string(self->started) + '\n';
  // One appended write, as engines of one run may start at once.
  int fd =
      ::open(adapter_file(route_state).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

inline bool tun_adapter_present(const std::string& route_state) {
  if (route_state.empty()) return false;
  std::ifstream in(adapter_file(route_state));
  unsigned long pid = 0;
  unsigned long long started = 0;
  while (in >> pid >> started) {
    auto p = read_process(static_cast<std::uint32_t>(pid));
    if (p && p->started == started) return true;
  }
  return false;
}

}  // namespace kivo_standin
#endif

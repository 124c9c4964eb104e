/*
 * Words a process's exit status or an expired time limit as a short phrase.
 */
#include <cstdio>

#include "kivo/platform/process.hpp"

namespace kivo::platform {

std::string exit_status_text(const ExitStatus& status) {
  char buf[32];
  if (status.signaled) {
    std::snprintf(buf, sizeof buf, "signal: %u", status.code);
  } else if (status.code & 0x80000000u) {
    // Codes with the top bit set are printed in hex: 3221225477 comes out as 0xc0000005.
    std::snprintf(buf, sizeof buf, "exit code: 0x%x", status.code);
  } else {
    std::snprintf(buf, sizeof buf, "exit code: %u", status.code);
  }
  return buf;
}

std::string timed_out_text(std::chrono::milliseconds timeout) {
  // 2000 becomes "2 seconds"; 1500 stays "1500 ms", so no fraction is lost.
  if (timeout.count() % 1000 == 0) {
    return "did not finish within " + std::to_string(timeout.count() / 1000) + " seconds";
  }
  return "did not finish within " + std::to_string(timeout.count()) + " ms";
}

}  // namespace kivo::platform

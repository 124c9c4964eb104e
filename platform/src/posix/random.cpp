// The system's random source: getrandom(2), which blocks only until the pool is first seeded.
#include <errno.h>
#include <sys/random.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/uuid.hpp"

namespace kivo::platform {

std::expected<void, std::string> system_random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("getrandom failed: " + last_system_error_text());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace kivo::platform

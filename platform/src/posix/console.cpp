/*
 * Reads the process's own command line and moves raw bytes over the standard streams by
 * descriptor, retrying calls that a signal interrupts. The console set-up calls do nothing on this
 * build.
 */
#include "kivo/platform/console.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace kivo::platform {
namespace {

bool write_fd(int fd, std::string_view bytes) {
  // Whatever the C runtime buffered goes first, so the order on the stream is kept.
  std::fflush(fd == 1 ? stdout : stderr);
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure, so the loop cannot spin; part of the
    // bytes may already be out.
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> command_line_words() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> words;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    // Each word ends with a NUL, and a missing last one is tolerated. Empty arguments are kept:
    // "a", NUL, NUL, "b", NUL gives "a", "" and "b".
    if (end == std::string::npos) end = all.size();
    words.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return words;
}

void attach_standard_streams() {}
void ignore_console_interrupts() {}
void release_console() {}

bool write_standard_output(std::string_view bytes) {
  return write_fd(1, bytes);
}
bool write_standard_error(std::string_view bytes) {
  return write_fd(2, bytes);
}

std::size_t read_standard_input(char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::read(0, buffer, size);
    if (n < 0 && errno == EINTR) continue;
    // End of input and a read error both come back as 0.
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }
}

}  // namespace kivo::platform

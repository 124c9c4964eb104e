// Listeners of a loopback port from the kernel's socket tables and the processes' descriptors.
#include "kivo/platform/port_listeners.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>
#include <string_view>
#include <utility>

#include "../common/agreed_reads.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::platform {
namespace {

constexpr std::string_view kListenState = "0A";

bool parse_hex(std::string_view text, std::uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

// The tables print an address as 32-bit words, each the kernel's bytes read as a number of this
// machine's order: copied back as they are, the words give the bytes in network order.
bool parse_address(std::string_view hex, std::uint8_t* bytes, std::size_t size) {
  if (hex.size() != size * 2) return false;
  for (std::size_t i = 0; i < size / 4; ++i) {
    std::uint32_t word = 0;
    if (!parse_hex(hex.substr(i * 8, 8), word)) return false;
    std::memcpy(bytes + i * 4, &word, 4);
  }
  return true;
}

bool takes_ipv4_loopback(std::string_view hex) {
  if (hex.size() == 8) {
    in_addr a{};
    if (!parse_address(hex, reinterpret_cast<std::uint8_t*>(&a), 4)) return false;
    const std::uint32_t host = ntohl(a.s_addr);
    return host == INADDR_LOOPBACK || host == INADDR_ANY;
  }
  in6_addr a{};
  if (!parse_address(hex, a.s6_addr, 16)) return false;
  if (IN6_IS_ADDR_UNSPECIFIED(&a)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
  static constexpr std::uint8_t kLoopback[4] = {127, 0, 0, 1};
  static constexpr std::uint8_t kAny[4] = {0, 0, 0, 0};
  return std::memcmp(a.s6_addr + 12, kLoopback, 4) == 0 ||
         std::memcmp(a.s6_addr + 12, kAny, 4) == 0;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The inodes of the LISTEN rows of one table whose socket takes 127.0.0.1:port, in table order,
// each once.
void listening_inodes(std::string_view table, std::uint16_t port, std::vector<std::string>& out) {
  bool header = true;
  while (!table.empty()) {
    const std::size_t end = table.find('\n');
    const std::string_view line = table.substr(0, end);
    table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
    if (std::exchange(header, false)) continue;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    const auto f = fields(line);
    if (f.size() < 10 || f[3] != kListenState) continue;
    const std::size_t colon = f[1].find(':');
    std::uint32_t local_port = 0;
    if (colon == std::string_view::npos || !parse_hex(f[1].substr(colon + 1), local_port) ||
        local_port != port || !takes_ipv4_loopback(f[1].substr(0, colon))) {
      continue;
    }
    if (f[9] != "0") table_detail::add_once(out, std::string(f[9]));
  }
}

bool all_digits(const char* name) {
  if (!*name) return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// For each inode, the processes that hold a descriptor of it, in ascending order. Processes whose
// descriptors this process may not read are passed over.
std::map<std::string, std::vector<std::uint32_t>> holders(const std::vector<std::string>& inodes) {
  std::map<std::string, std::vector<std::uint32_t>> found;
  std::map<std::string, std::string> wanted;  // "socket:[inode]" -> inode
  for (const auto& inode : inodes) wanted.emplace("socket:[" + inode + "]", inode);
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (const dirent* entry = ::readdir(proc)) {
    if (!all_digits(entry->d_name)) continue;
    const std::string fd_dir = std::string("/proc/") + entry->d_name + "/fd";
    DIR* fds = ::opendir(fd_dir.c_str());
    if (!fds) continue;
    while (const dirent* fd = ::readdir(fds)) {
      if (!all_digits(fd->d_name)) continue;
      char target[64];
      const std::string link = fd_dir + "/" + fd->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) continue;
      auto it = wanted.find(std::string(target, static_cast<std::size_t>(n)));
      if (it == wanted.end()) continue;
      const auto pid = static_cast<std::uint32_t>(std::strtoul(entry->d_name, nullptr, 10));
      auto& list = found[it->second];
      if (list.empty() || list.back() != pid) list.push_back(pid);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  for (auto& [inode, pids] : found) std::sort(pids.begin(), pids.end());
  return found;
}

// The listening sockets of the port in both tables, as one read of them shows them (see
// agreed_rows).
std::expected<std::vector<std::string>, std::string> read_listening_inodes(std::uint16_t port) {
  std::vector<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_file(table);
    if (!text) {
      // A system without IPv6 has no second table.
      if (text.error().not_found && std::string_view(table).ends_with('6')) continue;
      return std::unexpected(std::string("could not read ") + table + ": " + text.error().text);
    }
    listening_inodes(*text, port, inodes);
  }
  return inodes;
}

}  // namespace

std::expected<std::vector<PortListener>, std::string> loopback_port_listeners(std::uint16_t port) {
  auto read = table_detail::agreed_rows([port] { return read_listening_inodes(port); });
  if (!read) return std::unexpected(read.error());
  const std::vector<std::string>& inodes = *read;
  std::vector<PortListener> listeners;
  if (inodes.empty()) return listeners;
  const auto held = holders(inodes);
  for (const auto& inode : inodes) {
    auto it = held.find(inode);
    if (it == held.end()) {
      listeners.push_back(PortListener{std::nullopt, {}});
      continue;
    }
    for (std::uint32_t pid : it->second) {
      listeners.push_back(PortListener{pid, process_image_name(pid).value_or("")});
    }
  }
  return listeners;
}

}  // namespace kivo::platform

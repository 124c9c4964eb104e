// Listeners of a loopback port from the system's TCP tables with their owning processes.
#include "kivo/platform/port_listeners.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, which it builds on.
#include <iphlpapi.h>

#include <array>
#include <compare>
#include <cstring>

#include "../common/agreed_reads.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::platform {
namespace {

// The listener rows of one address family; a family the system does not carry gives none.
std::expected<std::vector<char>, std::string> listener_table(ULONG family) {
  std::vector<char> buffer(16 * 1024);
  for (int i = 0; i < 8; ++i) {
    DWORD size = static_cast<DWORD>(buffer.size());
    const DWORD status =
        GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
    if (status == NO_ERROR) return buffer;
    if (status == ERROR_NOT_SUPPORTED && family == AF_INET6) return std::vector<char>{};
    // The table can grow between the two calls. Wine, which reads it from the host's tables, says
    // it is out of memory when it kept growing while it read it.
    if (status == ERROR_OUTOFMEMORY) continue;
    if (status != ERROR_INSUFFICIENT_BUFFER) {
      return std::unexpected("could not read the TCP listener table: " +
                             system_error_text(static_cast<int>(status)));
    }
    buffer.resize(size + 4096);
  }
  return std::unexpected(std::string("could not read the TCP listener table: it kept growing"));
}

bool takes_ipv4_loopback(const UCHAR (&address)[16]) {
  static constexpr UCHAR kZero[16] = {};
  if (std::memcmp(address, kZero, 16) == 0) return true;
  static constexpr UCHAR kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(address, kMapped, 12) != 0) return false;
  static constexpr UCHAR kLoopback[4] = {127, 0, 0, 1};
  return std::memcmp(address + 12, kLoopback, 4) == 0 || std::memcmp(address + 12, kZero, 4) == 0;
}

// One row that takes 127.0.0.1:port: its family, local address and owner.
struct ListenerRow {
  bool v6 = false;
  std::array<UCHAR, 16> address{};
  DWORD owner = 0;
  auto operator<=>(const ListenerRow&) const = default;
};

// The rows of the port in both tables, as one read of them shows them, each once. Windows hands
// out each table whole; Wine builds it from the host's tables, which can repeat or pass over a
// row (see agreed_rows).
std::expected<std::vector<ListenerRow>, std::string> read_listener_rows(std::uint16_t port) {
  std::vector<ListenerRow> rows;
  // Ports in the rows are in network order in the low 16 bits.
  const u_short wanted = htons(port);
  auto v4 = listener_table(AF_INET);
  if (!v4) return std::unexpected(v4.error());
  const auto* table4 = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(v4->data());
  for (DWORD i = 0; i < table4->dwNumEntries; ++i) {
    const auto& row = table4->table[i];
    if (static_cast<u_short>(row.dwLocalPort) != wanted) continue;
    if (row.dwLocalAddr != htonl(INADDR_LOOPBACK) && row.dwLocalAddr != htonl(INADDR_ANY)) continue;
    ListenerRow found{false, {}, row.dwOwningPid};
    std::memcpy(found.address.data(), &row.dwLocalAddr, sizeof row.dwLocalAddr);
    table_detail::add_once(rows, found);
  }
  auto v6 = listener_table(AF_INET6);
  if (!v6) return std::unexpected(v6.error());
  if (v6->empty()) return rows;
  const auto* table6 = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(v6->data());
  for (DWORD i = 0; i < table6->dwNumEntries; ++i) {
    const auto& row = table6->table[i];
    if (static_cast<u_short>(row.dwLocalPort) != wanted || !takes_ipv4_loopback(row.ucLocalAddr)) {
      continue;
    }
    ListenerRow found{true, {}, row.dwOwningPid};
    std::memcpy(found.address.data(), row.ucLocalAddr, sizeof row.ucLocalAddr);
    table_detail::add_once(rows, found);
  }
  return rows;
}

}  // namespace

std::expected<std::vector<PortListener>, std::string> loopback_port_listeners(std::uint16_t port) {
  auto rows = table_detail::agreed_rows([port] { return read_listener_rows(port); });
  if (!rows) return std::unexpected(rows.error());
  std::vector<PortListener> listeners;
  for (const auto& row : *rows) {
    // The table names no process as 0 (Wine, whose server holds every socket, names none at all).
    if (row.owner == 0) {
      listeners.push_back(PortListener{std::nullopt, {}});
    } else {
      listeners.push_back(PortListener{row.owner, process_image_name(row.owner).value_or("")});
    }
  }
  return listeners;
}

}  // namespace kivo::platform

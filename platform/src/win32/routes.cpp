// The IPv4 routing table through the IP helper library.
#include "kivo/platform/routes.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>
// After the socket headers, which they build on.
#include <iphlpapi.h>
#include <netioapi.h>

#include <algorithm>

#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

// The buffer starts zeroed, so a failed conversion gives an empty string.
std::string dotted(const IN_ADDR& address) {
  char text[INET_ADDRSTRLEN] = {};
  InetNtopA(AF_INET, &address, text, sizeof text);
  return text;
}

std::string prefix_mask(unsigned length) {
  IN_ADDR mask{};
  // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined, and lengths
  // above 32 count as 32. A length of 24 shifts by 8, giving 0xFFFFFF00, which htonl puts in
  // network order and dotted prints as 255.255.255.0.
  mask.S_un.S_addr = length == 0 ? 0 : htonl(0xFFFFFFFFu << (32 - std::min(length, 32u)));
  return dotted(mask);
}

}  // namespace

std::expected<std::vector<Ipv4Route>, std::string> ipv4_routes() {
  MIB_IPFORWARD_TABLE2* table = nullptr;
  const DWORD status = GetIpForwardTable2(AF_INET, &table);
  if (status != NO_ERROR) return std::unexpected(system_error_text(static_cast<int>(status)));
  std::vector<Ipv4Route> routes;
  routes.reserve(table->NumEntries);
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const MIB_IPFORWARD_ROW2& row = table->Table[i];
    routes.push_back({dotted(row.DestinationPrefix.Prefix.Ipv4.sin_addr),
                      prefix_mask(row.DestinationPrefix.PrefixLength),
                      dotted(row.NextHop.Ipv4.sin_addr)});
  }
  // The table was allocated by GetIpForwardTable2 and each row refers into it, so it is freed only
  // after the loop has copied the text out.
  FreeMibTable(table);
  return routes;
}

}  // namespace kivo::platform

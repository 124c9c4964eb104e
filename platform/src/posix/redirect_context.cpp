// The original destination of a connection that an iptables REDIRECT (or DNAT) rule sent to our
// listener, given in the Windows socket address layout the relay reads.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kivo/platform/files.hpp"
#include "kivo/platform/redirect_context.hpp"

namespace kivo::platform {
namespace {

// SO_ORIGINAL_DST (netfilter_ipv4.h) and IP6T_SO_ORIGINAL_DST (ip6_tables.h) share the value.
constexpr int kSoOriginalDst = 80;

class OriginalDestinationSource final : public RedirectContextSource {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> query(const Socket& accepted,
                                                              std::size_t) override {
    const int fd = static_cast<int>(accepted.native());
    sockaddr_in v4{};
    socklen_t length = sizeof v4;
    if (::getsockopt(fd, SOL_IP, kSoOriginalDst, &v4, &length) == 0 && v4.sin_family == AF_INET) {
      std::array<std::uint8_t, 4> a;
      std::memcpy(a.data(), &v4.sin_addr, 4);
      return windows_sockaddr_v4(a, ntohs(v4.sin_port));
    }
    const int v4_error = errno;
    sockaddr_in6 v6{};
    length = sizeof v6;
    if (::getsockopt(fd, SOL_IPV6, kSoOriginalDst, &v6, &length) == 0 &&
        v6.sin6_family == AF_INET6) {
      std::array<std::uint8_t, 16> a;
      std::memcpy(a.data(), &v6.sin6_addr, 16);
      return windows_sockaddr_v6(a, ntohs(v6.sin6_port));
    }
    return std::unexpected(system_error_text(v4_error));
  }
};

}  // namespace

RedirectContextSource& system_redirect_context_source() {
  static OriginalDestinationSource source;
  return source;
}

}  // namespace kivo::platform

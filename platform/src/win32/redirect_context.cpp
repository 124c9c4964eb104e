#include <windows.h>
#include <winsock2.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/redirect_context.hpp"

namespace kivo::platform {
namespace {

// _WSAIOR(IOC_WS2, 221); the MinGW-w64 headers do not carry it.
constexpr DWORD kQueryWfpConnectionRedirectContext = 0x480000DD;

class WfpRedirectContextSource final : public RedirectContextSource {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> query(const Socket& accepted,
                                                              std::size_t capacity) override {
    std::vector<std::uint8_t> buffer(capacity, 0);
    DWORD returned = 0;
    if (WSAIoctl(static_cast<SOCKET>(accepted.native()), kQueryWfpConnectionRedirectContext,
                 nullptr, 0, buffer.data(), static_cast<DWORD>(buffer.size()), &returned, nullptr,
                 nullptr) != 0) {
      return std::unexpected(system_error_text(WSAGetLastError()));
    }
    if (returned > buffer.size()) return std::unexpected(std::string("oversized redirect context"));
    buffer.resize(returned);
    return buffer;
  }
};

}  // namespace

RedirectContextSource& system_redirect_context_source() {
  static WfpRedirectContextSource source;
  return source;
}

}  // namespace kivo::platform

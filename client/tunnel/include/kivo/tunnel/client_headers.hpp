#pragma once
// The identification headers of the device authentication request, and the Windows version text
// that goes into one of them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// The client's version, the same as the application's own.
inline constexpr std::string_view kClientAppVersion = "0.1.2";

// X-Client-Platform "windows", X-Client-App-Version, X-Client-Distribution-Channel "direct", and
// X-Client-OS-Version with the given text unchanged when it is not blank. No defined order.
std::vector<std::pair<std::string, std::string>> client_platform_headers(
    const std::optional<std::string>& os_version);
// "major.minor.build" from HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion; none when the key or
// a value is missing or of another type, or the build number is not a 32-bit number above 0.
std::optional<std::string> windows_os_version(const TunnelContext& ctx);

}  // namespace kivo::client

#pragma once
// The user's Windows proxy setting (HKCU Internet Settings: read from the registry, changed through
// the reg tool) in the legacy mode: switched to the local proxy, put back from the snapshot file
// windows-proxy-before-kivo.json, and tested. Nothing here takes the state lock.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/model/app_error.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

inline constexpr std::string_view kInternetSettingsKey =
    R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings)";
inline constexpr std::string_view kLocalProxyServer =
    "http=127.0.0.1:10809;https=127.0.0.1:10809;socks=127.0.0.1:10808";

// Saves the user's three values in the snapshot file, then sets ProxyServer to the local proxy
// and ProxyEnable to 1, and refreshes the Internet settings.
std::expected<void, AppError> enable_system_proxy(const TunnelContext& ctx);
// Writes the snapshot's values back (deleting those that were absent) and removes the snapshot;
// without a snapshot, switches off a setting that still names the local proxy ports.
std::expected<void, AppError> restore_system_proxy(const TunnelContext& ctx);
// Whether ProxyServer names 127.0.0.1:10808 or 127.0.0.1:10809 anywhere.
std::expected<bool, AppError> proxy_points_to_local_xray(const TunnelContext& ctx);
// One Internet Settings value read from the registry, in the form reg prints (a REG_DWORD as
// "0x1"); none when it does not exist; PROXY_STATE_READ_FAILED when it is there but cannot be read.
std::expected<std::optional<std::string>, AppError> query_proxy_value(const TunnelContext& ctx,
                                                                      std::string_view name);
// Writes a value back with its registry type, or deletes it when there is no text (a failed
// delete is ignored: the value may already be absent).
std::expected<void, AppError> restore_proxy_value(const TunnelContext& ctx, std::string_view name,
                                                  std::string_view type,
                                                  const std::optional<std::string>& text);
// Runs reg with the arguments, all output to the null device; {code, context + ": " + cause} when
// it cannot start or exits with a code other than 0.
std::expected<void, AppError> run_reg_command(const TunnelContext& ctx,
                                              const std::vector<std::string>& args,
                                              std::string_view code, std::string_view context);
// RUNDLL32.EXE USER32.DLL,UpdatePerUserSystemParameters, outcome ignored.
void refresh_internet_settings(const TunnelContext& ctx);

}  // namespace kivo::client

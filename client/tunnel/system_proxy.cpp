// The user's Windows proxy setting: read from the registry, changed and put back through the reg
// tool.
#include "kivo/tunnel/system_proxy.hpp"

#include "internal.hpp"
#include "kivo/model/local_files.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/tunnel/tunnel_service.hpp"

namespace kivo::client {
namespace {

// enable_system_proxy writes this file in the client's runtime directory and restore_system_proxy
// removes it. While it exists there are earlier proxy values to put back; its absence sends the
// restore down its other path.
constexpr std::string_view kSnapshotFile = "windows-proxy-before-kivo.json";

// The key's path under HKEY_CURRENT_USER.
constexpr std::string_view kSettingsPath = kInternetSettingsKey.substr(5);
// Guards the substr(5) above: the registry reader takes the root separately and needs the path
// without "HKCU\", while reg is given the whole key with it.
static_assert(kInternetSettingsKey.substr(0, 5) == "HKCU\\");

// A value's data in the form reg prints and reads back: texts unchanged, a DWORD as "0x" and
// lower-case hexadecimal, any other data as upper-case hexadecimal bytes.
std::string value_text(const platform::RegistryValue& value) {
  if (value.type == platform::RegistryType::String ||
      value.type == platform::RegistryType::ExpandString) {
    return value.text;
  }
  constexpr char kDigits[] = "0123456789abcdef";
  // A DWORD whose stored size is not 4 has no number to print and falls through to the byte form.
  if (value.type == platform::RegistryType::Dword && value.size == 4) {
    std::string hex;
    std::uint32_t n = value.dword;
    // The body runs once even for 0, so zero becomes "0x0" and not a bare "0x". Digits come lowest
    // first and go in at the front: 26 gives "a", then "1" before it, so "0x1a".
    do {
      hex.insert(hex.begin(), kDigits[n & 0xF]);
      n >>= 4;
    } while (n != 0);
    return "0x" + hex;
  }
  constexpr char kUpper[] = "0123456789ABCDEF";
  std::string hex;
  // High half first: the byte 0x4F becomes "4F". Empty data gives an empty text.
  for (unsigned char byte : value.bytes) {
    hex += kUpper[byte >> 4];
    hex += kUpper[byte & 0xF];
  }
  return hex;
}

// With /f reg overwrites an existing value without asking; the process runs hidden, so nobody
// could answer a question.
std::vector<std::string> reg_add(std::string_view name, std::string_view type,
                                 std::string_view data) {
  return {"add", std::string(kInternetSettingsKey),
          "/v",  std::string(name),
          "/t",  std::string(type),
          "/d",  std::string(data),
          "/f"};
}

}  // namespace

// Folds two kinds of failure into the caller's code: reg could not be run at all, or it ran and
// ended with a failing exit status. A value in ran alone does not mean that the registry was
// changed.
std::expected<void, AppError> run_reg_command(const TunnelContext& ctx,
                                              const std::vector<std::string>& args,
                                              std::string_view code, std::string_view context) {
  auto ran = ctx.runner.run(ctx.tools.locate("reg"), args, detail::hidden_discard());
  if (!ran) return std::unexpected(detail::error(code, std::string(context) + ": " + ran.error()));
  if (!ran->status.success()) {
    return std::unexpected(detail::error(code, std::string(context) + ": reg.exe exited with " +
                                                   platform::exit_status_text(ran->status)));
  }
  return {};
}

// Belongs after the last registry write of a change. The outcome is dropped, so enabling and
// restoring still succeed when this run fails.
void refresh_internet_settings(const TunnelContext& ctx) {
  (void)ctx.runner.run(ctx.tools.locate("RUNDLL32.EXE"),
                       {"USER32.DLL,UpdatePerUserSystemParameters"}, detail::hidden_discard());
}

// Has three outcomes: an error when the read fails, nullopt when the value does not exist,
// otherwise its text. Absent must stay distinct from empty, because restore_proxy_value deletes
// the value for nullopt and writes it for an empty text.
std::expected<std::optional<std::string>, AppError> query_proxy_value(const TunnelContext& ctx,
                                                                      std::string_view name) {
  // Asked of the registry itself: the state poll reads ProxyServer every time, and a reg run
  // for it would start a program at every poll.
  auto value = ctx.registry.get_value(platform::RegistryRoot::CurrentUser, kSettingsPath, name);
  if (!value) {
    return std::unexpected(detail::error(
        "PROXY_STATE_READ_FAILED",
        "Could not query Windows proxy value " + std::string(name) + ": " + value.error()));
  }
  if (!*value) return std::nullopt;
  return value_text(**value);
}

std::expected<bool, AppError> proxy_points_to_local_xray(const TunnelContext& ctx) {
  auto server = query_proxy_value(ctx, "ProxyServer");
  if (!server) return std::unexpected(server.error());
  if (!*server) return false;
  return (*server)->find("127.0.0.1:10808") != std::string::npos ||
         (*server)->find("127.0.0.1:10809") != std::string::npos;
}

// The inverse of query_proxy_value: a text is written with the given type and nullopt deletes the
// value. A DWORD comes back as text such as "0x1", which reg accepts as data. Failures of the
// write reach the caller, those of the delete do not.
std::expected<void, AppError> restore_proxy_value(const TunnelContext& ctx, std::string_view name,
                                                  std::string_view type,
                                                  const std::optional<std::string>& text) {
  if (text) {
    return run_reg_command(ctx, reg_add(name, type, *text), "PROXY_RESTORE_FAILED",
                           "Could not restore Windows proxy value " + std::string(name));
  }
  // A value that is already absent makes reg fail; that is no failure here.
  (void)run_reg_command(
      ctx, {"delete", std::string(kInternetSettingsKey), "/v", std::string(name), "/f"},
      "PROXY_RESTORE_FAILED", "Could not remove Windows proxy value " + std::string(name));
  return {};
}

// Works in three stages: read the old values, save them to disk, then change the registry. A
// failure in the first two returns with the registry untouched.
std::expected<void, AppError> enable_system_proxy(const TunnelContext& ctx) {
  WindowsProxySnapshot snapshot;
  auto enable = query_proxy_value(ctx, "ProxyEnable");
  if (!enable) return std::unexpected(enable.error());
  auto server = query_proxy_value(ctx, "ProxyServer");
  if (!server) return std::unexpected(server.error());
  auto override_list = query_proxy_value(ctx, "ProxyOverride");
  if (!override_list) return std::unexpected(override_list.error());
  snapshot.proxyEnable = std::move(*enable);
  snapshot.proxyServer = std::move(*server);
  snapshot.proxyOverride = std::move(*override_list);

  auto runtime = client_runtime_dir(ctx);
  if (!runtime) return std::unexpected(runtime.error());
  if (auto made = platform::create_user_directories(*runtime); !made) {
    return std::unexpected(detail::error(
        "PROXY_STATE_DIR_FAILED", "Could not create proxy state directory: " + made.error()));
  }
  // Must come before the first reg add. If the process died between a change and a later save, the
  // user's earlier settings would be lost.
  if (auto written = platform::write_user_file_atomic(*runtime / kSnapshotFile,
                                                 windows_proxy_snapshot_to_json(snapshot));
      !written) {
    return std::unexpected(detail::error(
        "PROXY_STATE_WRITE_FAILED", "Could not save previous proxy settings: " + written.error()));
  }
  // The address is set before the switch, so the proxy is not turned on while ProxyServer still
  // holds the earlier address.
  if (auto set = run_reg_command(ctx, reg_add("ProxyServer", "REG_SZ", kLocalProxyServer),
                                 "PROXY_SERVER_SET_FAILED", "Could not set Windows proxy");
      !set) {
    return set;
  }
  // If this fails, ProxyServer is already changed, but the snapshot stays on disk and
  // restore_system_proxy can still undo it.
  if (auto on = run_reg_command(ctx, reg_add("ProxyEnable", "REG_DWORD", "1"),
                                "PROXY_ENABLE_FAILED", "Could not enable Windows proxy");
      !on) {
    return on;
  }
  refresh_internet_settings(ctx);
  return {};
}

// With a snapshot the saved values are put back. Without one there is nothing to return to, so at
// most a proxy pointing at the local ports is switched off.
std::expected<void, AppError> restore_system_proxy(const TunnelContext& ctx) {
  auto runtime = client_runtime_dir(ctx);
  if (!runtime) return std::unexpected(runtime.error());
  const auto file = *runtime / kSnapshotFile;
  if (!platform::path_exists(file)) {
    auto points = proxy_points_to_local_xray(ctx);
    if (!points) return std::unexpected(points.error());
    // Some other proxy, or none, is the user's own setting and is left as it is.
    if (!*points) return {};
    if (auto off = run_reg_command(ctx, reg_add("ProxyEnable", "REG_DWORD", "0"),
                                   "PROXY_DISABLE_FAILED", "Could not disable Windows proxy");
        !off) {
      return off;
    }
    (void)restore_proxy_value(ctx, "ProxyServer", "REG_SZ", std::nullopt);
    refresh_internet_settings(ctx);
    return {};
  }
  // Reading, the UTF-8 check and parsing all come before the first registry write, so an unusable
  // snapshot changes nothing and stays on disk.
  auto bytes = platform::read_file(file);
  if (!bytes) {
    return std::unexpected(
        detail::error("PROXY_STATE_READ_FAILED",
                      "Could not read previous proxy settings: " + bytes.error().text));
  }
  if (!platform::is_valid_utf8(*bytes)) {
    return std::unexpected(detail::error(
        "PROXY_STATE_READ_FAILED",
        "Could not read previous proxy settings: stream did not contain valid UTF-8"));
  }
  auto snapshot = parse_windows_proxy_snapshot(*bytes);
  if (!snapshot) {
    return std::unexpected(
        detail::error("PROXY_STATE_PARSE_FAILED",
                      "Could not parse previous proxy settings: " + snapshot.error()));
  }
  // A failure in any of the three steps returns before the file is removed, so a later call finds
  // the snapshot and repeats the whole restore. Writing the same values again does no harm.
  if (auto v = restore_proxy_value(ctx, "ProxyEnable", "REG_DWORD", snapshot->proxyEnable); !v) {
    return v;
  }
  if (auto v = restore_proxy_value(ctx, "ProxyServer", "REG_SZ", snapshot->proxyServer); !v) {
    return v;
  }
  if (auto v = restore_proxy_value(ctx, "ProxyOverride", "REG_SZ", snapshot->proxyOverride); !v) {
    return v;
  }
  (void)platform::remove_file(file);
  refresh_internet_settings(ctx);
  return {};
}

}  // namespace kivo::client

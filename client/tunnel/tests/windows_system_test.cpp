// Under Wine: the client's tunnel control on the real Win32 side of the seam: the registry's
// version key, the Internet Settings read from the registry and changed and put back by the real
// reg.exe, the visible windows with a window of the test's own, and the running processes.
#ifdef _WIN32
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>

#include "context_parts.hpp"
#include "kivo/model/local_files.hpp"
#include "kivo/platform/testing/test_window.hpp"
#include "kivo/tunnel/app_catalog.hpp"
#include "kivo/tunnel/client_headers.hpp"
#include "kivo/tunnel/split_rules.hpp"
#include "kivo/tunnel/system_proxy.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::FakeSystem;

// Relative to HKEY_CURRENT_USER. The helpers and the fixture below reach this key through Win32
// directly, so what they read is an independent check on what the tunnel code changed through its
// context.
constexpr const wchar_t* kSettings =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// The System32 tools, but RUNDLL32.EXE: Wine lacks UpdatePerUserSystemParameters and would start
// its debugger for it.
class WineTools final : public platform::ToolLocator {
 public:
  std::filesystem::path locate(std::string_view name) const override {
    if (name == "RUNDLL32.EXE") return std::filesystem::path(KIVO_TUNNEL_STANDINS_DIR) / name;
    return platform::system_tools().locate(name);
  }
};

// The real system for everything but the folders, time and the pipe.
TunnelContext real_context(FakeSystem& sys) {
  // Static because the context is built from its address and is used after this function returns.
  static WineTools tools;
  // Parts not named here stay those of `sys`, such as the temporary folders, so files the tunnel
  // code writes there never reach the user's profile. The fakes are members of `sys`, which
  // therefore has to outlive the context.
  TunnelContext c = testing::mixed_context(sys.ctx(), {.runner = &platform::system_process_runner(),
                                                       .tools = &tools,
                                                       .registry = &platform::system_registry(),
                                                       .windows = &platform::system_window_list(),
                                                       .processes = &platform::system_process_list()});
  c.program_path = platform::current_executable_path();
  return c;
}

// nullopt means the read failed, as it does for an absent value. `size` counts bytes, not
// characters, and RegGetValueW ends the string with a null, so the buffer can be turned into a
// wstring without a length.
std::optional<std::wstring> settings_string(const wchar_t* name) {
  wchar_t buffer[1024];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, kSettings, name, RRF_RT_REG_SZ, nullptr, buffer, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

// An absent value gives nullopt rather than 0, so the fixture can tell "delete it again" from
// "write 0 back".
std::optional<DWORD> settings_dword(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kSettings, name, RRF_RT_REG_DWORD, nullptr, &value, &size) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

constexpr const wchar_t* kVersionKey = L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// Wine's prefix is a Windows 7 one: CurrentBuildNumber without the two version numbers, which
// Windows 10 added. The test adds them for a while and takes them away again.
class VersionKey : public ::testing::Test {
 protected:
  // Deletes only the names that add() recorded, so values that were there before the test survive.
  // It also runs when an ASSERT leaves the test early.
  ~VersionKey() override {
    for (const wchar_t* name : added_) RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, kVersionKey, name);
  }
  // Returns true only if the value was absent and has now been written. The pointer itself is kept
  // until the destructor, so pass string literals.
  bool add(const wchar_t* name, DWORD value) {
    // Any type is accepted and no buffer is given: this asks only whether the value exists.
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kVersionKey, name, RRF_RT_ANY, nullptr, nullptr,
                     nullptr) == ERROR_SUCCESS) {
      return false;  // already there: leave it as it is
    }
    // Recorded before the write; if that write fails, the destructor's delete simply finds
    // nothing.
    added_.push_back(name);
    return RegSetKeyValueW(HKEY_LOCAL_MACHINE, kVersionKey, name, REG_DWORD, &value,
                           sizeof value) == ERROR_SUCCESS;
  }
  std::vector<const wchar_t*> added_;
};

TEST_F(VersionKey, TheVersionComesFromTheRegistrysVersionKey) {
  FakeSystem sys;
  const TunnelContext ctx = real_context(sys);
  wchar_t build[64];
  DWORD size = sizeof build;
  ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, kVersionKey, L"CurrentBuildNumber", RRF_RT_REG_SZ,
                         nullptr, build, &size),
            ERROR_SUCCESS);
  // The cast relies on wchar_t being 16 bits wide on Windows, like char16_t.
  const std::string build_text = platform::utf16_to_utf8(reinterpret_cast<const char16_t*>(build));
  const bool had_numbers = !add(L"CurrentMajorVersionNumber", 10);
  if (!had_numbers) {
    // The major number has just been written but the test has not added the minor one yet, so one
    // missing number is enough for no version.
    EXPECT_EQ(windows_os_version(ctx), std::nullopt);  // as on Windows before 10
  }
  add(L"CurrentMinorVersionNumber", 0);
  auto version = windows_os_version(ctx);
  ASSERT_TRUE(version);
  EXPECT_TRUE(std::regex_match(*version, std::regex("[1-9][0-9]*\\.[0-9]+\\.[1-9][0-9]*")));
  // The exact text is known only when the test supplied 10 and 0: build "7601" then gives
  // "10.0.7601". Otherwise the machine's own numbers count and only the pattern is checked.
  if (!had_numbers) {
    EXPECT_EQ(*version, "10.0." + build_text);
  }
}

// The user's own proxy values, put back however the test ends.
class InternetSettings : public ::testing::Test {
 protected:
  // Reads the values before the test body can change them; nullopt records that a value was
  // absent.
  InternetSettings()
      : server_(settings_string(L"ProxyServer")),
        enable_(settings_dword(L"ProxyEnable")),
        override_(settings_string(L"ProxyOverride")) {}
  // A value that was absent at the start is deleted, not written as empty or 0.
  ~InternetSettings() override {
    put(L"ProxyServer", server_);
    put(L"ProxyOverride", override_);
    if (enable_) {
      RegSetKeyValueW(HKEY_CURRENT_USER, kSettings, L"ProxyEnable", REG_DWORD, &*enable_,
                      sizeof(DWORD));
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettings, L"ProxyEnable");
    }
  }
  // Writes the text, or deletes the value for nullopt. The registry wants the size in bytes with
  // the terminating null: "corp.example:3128" has 17 characters, so 18 * 2 = 36 bytes.
  static void put(const wchar_t* name, const std::optional<std::wstring>& text) {
    if (text) {
      RegSetKeyValueW(HKEY_CURRENT_USER, kSettings, name, REG_SZ, text->c_str(),
                      static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t)));
    } else {
      RegDeleteKeyValueW(HKEY_CURRENT_USER, kSettings, name);
    }
  }

 private:
  std::optional<std::wstring> server_;
  std::optional<DWORD> enable_;
  std::optional<std::wstring> override_;
};

TEST_F(InternetSettings, RegSwitchesToTheLocalProxyAndBack) {
  FakeSystem sys;
  const TunnelContext ctx = real_context(sys);
  put(L"ProxyServer", L"corp.example:3128");
  put(L"ProxyOverride", std::nullopt);
  const DWORD off = 0;
  RegSetKeyValueW(HKEY_CURRENT_USER, kSettings, L"ProxyEnable", REG_DWORD, &off, sizeof off);

  EXPECT_EQ(query_proxy_value(ctx, "ProxyServer").value(), "corp.example:3128");
  // The number arrives as the text reg.exe prints, in hexadecimal.
  EXPECT_EQ(query_proxy_value(ctx, "ProxyEnable").value(), "0x0");
  // An absent value is a success holding nullopt, not an error; value() would throw on an error.
  EXPECT_EQ(query_proxy_value(ctx, "ProxyOverride").value(), std::nullopt);
  EXPECT_EQ(proxy_points_to_local_xray(ctx).value(), false);
  const auto enabled = enable_system_proxy(ctx);
  ASSERT_TRUE(enabled) << enabled.error().code << ": " << enabled.error().message;
  EXPECT_EQ(settings_string(L"ProxyServer"),
            L"http=127.0.0.1:10809;https=127.0.0.1:10809;socks=127.0.0.1:10808");
  EXPECT_EQ(settings_dword(L"ProxyEnable"), 1u);
  EXPECT_EQ(proxy_points_to_local_xray(ctx).value(), true);
  // The snapshot must hold the settings from before the switch, so it shows the corporate proxy
  // although the registry already names the local one.
  auto snapshot = parse_windows_proxy_snapshot(
      platform::read_file(sys.runtime() / "windows-proxy-before-kivo.json").value());
  ASSERT_TRUE(snapshot);
  EXPECT_EQ(snapshot->proxyServer, "corp.example:3128");
  EXPECT_EQ(snapshot->proxyOverride, std::nullopt);
  ASSERT_TRUE(snapshot->proxyEnable);

  ASSERT_TRUE(restore_system_proxy(ctx));
  EXPECT_EQ(settings_string(L"ProxyServer"), L"corp.example:3128");
  EXPECT_EQ(settings_dword(L"ProxyEnable"), 0u);
  EXPECT_EQ(settings_string(L"ProxyOverride"), std::nullopt);
  // Restoring uses up the snapshot, which is what sends the next restore down its other path.
  EXPECT_FALSE(platform::path_exists(sys.runtime() / "windows-proxy-before-kivo.json"));

  // Without a snapshot a setting that still names the local proxy is switched off.
  put(L"ProxyServer", L"socks=127.0.0.1:10808");
  // ProxyEnable is still 0 from the first restore, so the visible change here is that ProxyServer
  // disappears.
  ASSERT_TRUE(restore_system_proxy(ctx));
  EXPECT_EQ(settings_string(L"ProxyServer"), std::nullopt);
  EXPECT_EQ(settings_dword(L"ProxyEnable"), 0u);
}

TEST(WindowsSystem, TheCatalogueAndTheRulesSeeAWindowOfTheTestsOwn) {
  platform::testing::TestWindow window;
  ASSERT_TRUE(window.created());
  window.show();

  FakeSystem sys;
  const TunnelContext ctx = real_context(sys);
  const std::string self = platform::path_to_utf8(*platform::current_executable_path());
  auto candidates = collect_app_catalog_candidates(ctx);
  ASSERT_TRUE(candidates);
  // Paths are compared by Windows rules, since the catalogue may spell the same file differently
  // from `self`.
  auto mine = std::find_if(
      candidates->begin(), candidates->end(),
      [&](const AppCatalogCandidate& c) { return platform::windows_path_equal(c.path, self); });
  ASSERT_NE(mine, candidates->end()) << self;
  EXPECT_TRUE(mine->running);
  EXPECT_EQ(mine->name, "client_tunnel_tests");

  // A rule for this program follows it to where it runs.
  ClientCache cache = testing::sample_cache();
  // The folder is wrong but the file name is that of the running test, which is what lets the rule
  // be moved to the real path.
  cache.splitTunnelRules = {{"t", R"(C:\Old\client_tunnel_tests.exe)", "client_tunnel_tests",
                             SplitTunnelMode::ThroughVpn, true}};
  // True reports that a rule was changed.
  EXPECT_TRUE(sync_catalog_rules(ctx, cache));
  EXPECT_TRUE(platform::windows_path_equal(cache.splitTunnelRules[0].appPath, self));
}

TEST(WindowsSystem, TheRulesFollowARunningProgramWithoutAWindow) {
  FakeSystem sys;
  platform::testing::FakeWindowList no_windows;
  // Puts fakes back over two of the real parts. With an empty window list the match can come only
  // from the real process list, and the recording runner would show any tool that was started.
  const TunnelContext ctx =
      testing::mixed_context(real_context(sys), {.runner = &sys.runner, .windows = &no_windows});
  const std::string self = platform::path_to_utf8(*platform::current_executable_path());
  ClientCache cache = testing::sample_cache();
  // The upper-case file name shows that the match ignores case.
  cache.splitTunnelRules = {{"t", R"(C:\Old\CLIENT_TUNNEL_TESTS.EXE)", "Tunnel tests",
                             SplitTunnelMode::ThroughVpn, true}};
  EXPECT_TRUE(sync_catalog_rules(ctx, cache));
  EXPECT_TRUE(platform::windows_path_equal(cache.splitTunnelRules[0].appPath, self));
  EXPECT_TRUE(sys.lines().empty());  // the process list started no program
}

}  // namespace
}  // namespace kivo::client
#endif

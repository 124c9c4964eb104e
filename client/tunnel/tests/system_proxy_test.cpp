// The Windows proxy setting: read from the registry, changed through reg; the snapshot, the switch
// to the local proxy and back.
#include <gtest/gtest.h>

#include "kivo/model/local_files.hpp"
#include "kivo/tunnel/system_proxy.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::code_of;
using testing::failed_output;
using testing::fails;
using testing::FakeSystem;
using testing::message_of;

const std::string kKey(kInternetSettingsKey);

// The settings key as the fake registry names it.
void set_text(FakeSystem& sys, const std::string& name, const std::string& text) {
  sys.registry.set_string(kKey, name, text);
}
void set_dword(FakeSystem& sys, const std::string& name, std::uint32_t number) {
  sys.registry.set_dword(kKey, name, number);
}

std::filesystem::path snapshot_file(FakeSystem& sys) {
  return sys.runtime() / "windows-proxy-before-kivo.json";
}

TEST(SystemProxy, QueryReadsTheRegistryInRegsForms) {
  FakeSystem sys;
  // No key at all, then the key without the value: no value either way.
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyServer").value(), std::nullopt);
  set_dword(sys, "ProxyEnable", 1);
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyServer").value(), std::nullopt);
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyEnable").value(), "0x1");
  set_dword(sys, "ProxyEnable", 0xC0FFEE);
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyEnable").value(), "0xc0ffee");
  set_dword(sys, "ProxyEnable", 0);
  EXPECT_EQ(query_proxy_value(sys.ctx(), "proxyenable").value(), "0x0");
  // Texts come back exactly as stored: runs of blanks, an empty text, an unexpanded variable.
  set_text(sys, "ProxyOverride", "a.test;   b.test \t <local> ");
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyOverride").value(), "a.test;   b.test \t <local> ");
  set_text(sys, "ProxyServer", "");
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyServer").value(), "");
  sys.registry.set_string(kKey, "AutoConfigURL", "%TEMP%\\p.pac", platform::RegistryType::ExpandString);
  EXPECT_EQ(query_proxy_value(sys.ctx(), "AutoConfigURL").value(), "%TEMP%\\p.pac");
  // Other data as reg prints binary data.
  platform::RegistryValue binary;
  binary.bytes = std::string("\x01\x00\xAB", 3);
  binary.size = 3;
  sys.registry.set_value(kKey, "ProxyEnable", binary);
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyEnable").value(), "0100AB");
  EXPECT_TRUE(sys.lines().empty());  // no program is started for a read

  // A value that is there but cannot be read is a failure, not an absent value: an absent value
  // in the snapshot would delete the user's own at the restore.
  sys.registry.key(kKey).read_errors["ProxyServer"] = "Access is denied. (os error 5)";
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyServer"),
            fails("PROXY_STATE_READ_FAILED",
                  "Could not query Windows proxy value ProxyServer: Access is denied. (os error 5)"));
  EXPECT_EQ(code_of(proxy_points_to_local_xray(sys.ctx())), "PROXY_STATE_READ_FAILED");
  EXPECT_EQ(code_of(enable_system_proxy(sys.ctx())), "PROXY_STATE_READ_FAILED");
  EXPECT_FALSE(platform::path_exists(snapshot_file(sys)));
  EXPECT_TRUE(sys.lines().empty());
}

TEST(SystemProxy, SwitchingOnSavesTheUsersValuesFirst) {
  FakeSystem sys;
  set_dword(sys, "ProxyEnable", 0);
  set_text(sys, "ProxyOverride", "<local>");
  ASSERT_TRUE(enable_system_proxy(sys.ctx()));
  EXPECT_EQ(parse_windows_proxy_snapshot(platform::read_file(snapshot_file(sys)).value()).value(),
            (WindowsProxySnapshot{"0x0", std::nullopt, "<local>"}));
  EXPECT_EQ(sys.lines(),
            (std::vector<std::string>{
                "reg add " + kKey +
                    " /v ProxyServer /t REG_SZ /d "
                    "http=127.0.0.1:10809;https=127.0.0.1:10809;socks=127.0.0.1:10808 /f",
                "reg add " + kKey + " /v ProxyEnable /t REG_DWORD /d 1 /f",
                "RUNDLL32.EXE USER32.DLL,UpdatePerUserSystemParameters"}));
  EXPECT_EQ(sys.runner.calls()[0].options.output, platform::OutputMode::Discard);
  // A tool that hangs is ended: the restore runs under the state lock at the poll.
  EXPECT_EQ(sys.runner.calls()[0].options.timeout, std::chrono::seconds(20));
  EXPECT_EQ(sys.runner.calls()[2].options.timeout, std::chrono::seconds(20));

  // A failed change leaves the snapshot for the restore.
  FakeSystem failing;
  failing.tools_script.on("reg add " + kKey + " /v ProxyEnable", failed_output(5, "denied"));
  EXPECT_EQ(enable_system_proxy(failing.ctx()),
            fails("PROXY_ENABLE_FAILED",
                  "Could not enable Windows proxy: reg.exe exited with exit code: 5"));
  EXPECT_TRUE(platform::path_exists(snapshot_file(failing)));
  failing.tools_script.on("reg add", std::unexpected(std::string("cannot start")));
  EXPECT_EQ(enable_system_proxy(failing.ctx()),
            fails("PROXY_SERVER_SET_FAILED", "Could not set Windows proxy: cannot start"));
}

TEST(SystemProxy, RestoreWritesTheSnapshotBackAndRemovesIt) {
  FakeSystem sys;
  sys.touch(snapshot_file(sys),
            windows_proxy_snapshot_to_json(WindowsProxySnapshot{"0x0", std::nullopt, "<local>"}));
  ASSERT_TRUE(restore_system_proxy(sys.ctx()));
  EXPECT_EQ(sys.lines(), (std::vector<std::string>{
                             "reg add " + kKey + " /v ProxyEnable /t REG_DWORD /d 0x0 /f",
                             "reg delete " + kKey + " /v ProxyServer /f",
                             "reg add " + kKey + " /v ProxyOverride /t REG_SZ /d <local> /f",
                             "RUNDLL32.EXE USER32.DLL,UpdatePerUserSystemParameters"}));
  EXPECT_FALSE(platform::path_exists(snapshot_file(sys)));

  // A value that cannot be written back stops the restore and keeps the snapshot.
  FakeSystem failing;
  failing.touch(snapshot_file(failing),
                windows_proxy_snapshot_to_json(WindowsProxySnapshot{"0x1", "p:1", std::nullopt}));
  failing.tools_script.on("reg add " + kKey + " /v ProxyServer", failed_output(1, ""));
  EXPECT_EQ(restore_system_proxy(failing.ctx()),
            fails("PROXY_RESTORE_FAILED",
                  "Could not restore Windows proxy value ProxyServer: reg.exe exited with "
                  "exit code: 1"));
  EXPECT_TRUE(platform::path_exists(snapshot_file(failing)));

  FakeSystem torn;
  torn.touch(snapshot_file(torn), "{\"proxyEnable\": ");
  auto parsed = restore_system_proxy(torn.ctx());
  EXPECT_EQ(code_of(parsed), "PROXY_STATE_PARSE_FAILED");
  EXPECT_EQ(message_of(parsed).rfind("Could not parse previous proxy settings: ", 0), 0u);
  EXPECT_TRUE(platform::path_exists(snapshot_file(torn)));
  EXPECT_TRUE(torn.lines().empty());
  torn.touch(snapshot_file(torn), "{\"proxyEnable\": \"\xFF\"}");
  EXPECT_EQ(code_of(restore_system_proxy(torn.ctx())), "PROXY_STATE_READ_FAILED");
}

TEST(SystemProxy, RestoreWithoutSnapshotOnlyUndoesTheLocalProxy) {
  FakeSystem sys;
  set_text(sys, "ProxyServer", "socks=127.0.0.1:10808");
  sys.tools_script.on("reg delete", failed_output(1, ""));  // ignored
  ASSERT_TRUE(restore_system_proxy(sys.ctx()));
  EXPECT_EQ(sys.lines(),
            (std::vector<std::string>{"reg add " + kKey + " /v ProxyEnable /t REG_DWORD /d 0 /f",
                                      "reg delete " + kKey + " /v ProxyServer /f",
                                      "RUNDLL32.EXE USER32.DLL,UpdatePerUserSystemParameters"}));

  FakeSystem other;
  set_text(other, "ProxyServer", "corp.proxy:3128");
  ASSERT_TRUE(restore_system_proxy(other.ctx()));
  EXPECT_TRUE(other.lines().empty());
  EXPECT_EQ(proxy_points_to_local_xray(other.ctx()).value(), false);
  set_text(other, "ProxyServer", "corp.proxy:3128;http=127.0.0.1:10809");
  EXPECT_EQ(proxy_points_to_local_xray(other.ctx()).value(), true);
  FakeSystem none;
  EXPECT_EQ(proxy_points_to_local_xray(none.ctx()).value(), false);
}

}  // namespace
}  // namespace kivo::client

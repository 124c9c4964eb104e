// The Windows proxy setting through reg: the snapshot, the switch to the local proxy and back.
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
using testing::ok_output;

const std::string kKey(kInternetSettingsKey);
const std::string kQuery = "reg query " + kKey + " /v ";

std::string reg_listing(const std::string& name, const std::string& type, const std::string& data) {
  return "\r\n" + kKey + "\r\n    " + name + "    " + type + "    " + data + "\r\n\r\n";
}

std::filesystem::path snapshot_file(FakeSystem& sys) {
  return sys.runtime() / "windows-proxy-before-kivo.json";
}

TEST(SystemProxy, QueryReadsRegsListing) {
  FakeSystem sys;
  sys.tools_script.on(kQuery + "ProxyEnable",
                      ok_output(reg_listing("ProxyEnable", "REG_DWORD", "0x1")));
  sys.tools_script.on(
      kQuery + "ProxyOverride",
      ok_output(reg_listing("ProxyOverride", "REG_SZ", "a.test;   b.test \t <local>")));
  sys.tools_script.on(kQuery + "ProxyServer", failed_output(1, "ERROR: not found"));
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyEnable").value(), "0x1");
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyOverride").value(), "a.test; b.test <local>");
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyServer").value(), std::nullopt);
  // A listing without a matching line with data is no value.
  sys.tools_script.on(kQuery + "ProxyEnable", ok_output("\r\n" + kKey + "\r\n    ProxyEnable\r\n"));
  EXPECT_EQ(query_proxy_value(sys.ctx(), "ProxyEnable").value(), std::nullopt);
  EXPECT_EQ(sys.runner.calls()[0].options.output, platform::OutputMode::Capture);
  EXPECT_EQ(sys.runner.calls()[0].options.stdin_mode, platform::StdinMode::Null);
  FakeSystem no_reg;
  no_reg.tools_script.on("reg", std::unexpected(std::string("no reg")));
  EXPECT_EQ(query_proxy_value(no_reg.ctx(), "ProxyEnable"),
            std::unexpected(AppError{"PROXY_STATE_READ_FAILED",
                                     "Could not query Windows proxy value ProxyEnable: no reg"}));
}

TEST(SystemProxy, SwitchingOnSavesTheUsersValuesFirst) {
  FakeSystem sys;
  sys.tools_script.on(kQuery + "ProxyEnable",
                      ok_output(reg_listing("ProxyEnable", "REG_DWORD", "0x0")));
  sys.tools_script.on(kQuery + "ProxyServer", failed_output(1, ""));
  sys.tools_script.on(kQuery + "ProxyOverride",
                      ok_output(reg_listing("ProxyOverride", "REG_SZ", "<local>")));
  ASSERT_TRUE(enable_system_proxy(sys.ctx()));
  EXPECT_EQ(parse_windows_proxy_snapshot(platform::read_file(snapshot_file(sys)).value()).value(),
            (WindowsProxySnapshot{"0x0", std::nullopt, "<local>"}));
  EXPECT_EQ(sys.lines(),
            (std::vector<std::string>{
                kQuery + "ProxyEnable", kQuery + "ProxyServer", kQuery + "ProxyOverride",
                "reg add " + kKey +
                    " /v ProxyServer /t REG_SZ /d "
                    "http=127.0.0.1:10809;https=127.0.0.1:10809;socks=127.0.0.1:10808 /f",
                "reg add " + kKey + " /v ProxyEnable /t REG_DWORD /d 1 /f",
                "RUNDLL32.EXE USER32.DLL,UpdatePerUserSystemParameters"}));
  EXPECT_EQ(sys.runner.calls()[3].options.output, platform::OutputMode::Discard);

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
  sys.tools_script.on(kQuery + "ProxyServer",
                      ok_output(reg_listing("ProxyServer", "REG_SZ", "socks=127.0.0.1:10808")));
  sys.tools_script.on("reg delete", failed_output(1, ""));  // ignored
  ASSERT_TRUE(restore_system_proxy(sys.ctx()));
  EXPECT_EQ(sys.lines(),
            (std::vector<std::string>{kQuery + "ProxyServer",
                                      "reg add " + kKey + " /v ProxyEnable /t REG_DWORD /d 0 /f",
                                      "reg delete " + kKey + " /v ProxyServer /f",
                                      "RUNDLL32.EXE USER32.DLL,UpdatePerUserSystemParameters"}));

  FakeSystem other;
  other.tools_script.on(kQuery + "ProxyServer",
                        ok_output(reg_listing("ProxyServer", "REG_SZ", "corp.proxy:3128")));
  ASSERT_TRUE(restore_system_proxy(other.ctx()));
  EXPECT_EQ(other.lines(), std::vector<std::string>{kQuery + "ProxyServer"});
  EXPECT_EQ(proxy_points_to_local_xray(other.ctx()).value(), false);
  other.tools_script.on(kQuery + "ProxyServer",
                        ok_output(reg_listing("ProxyServer", "REG_SZ", "http=127.0.0.1:10809")));
  EXPECT_EQ(proxy_points_to_local_xray(other.ctx()).value(), true);
}

}  // namespace
}  // namespace kivo::client

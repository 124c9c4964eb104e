// The default split-tunnel rules and the refresh that follows the running applications.
#include <gtest/gtest.h>

#include "kivo/tunnel/split_rules.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::FakeSystem;
using testing::ok_output;

const std::string kPowershell =
    "powershell -NoProfile -ExecutionPolicy Bypass -Command " + std::string(kProcessListCommand);

SplitTunnelRule rule(std::string id, std::string path, std::string name,
                     SplitTunnelMode mode = SplitTunnelMode::ThroughVpn, bool enabled = true) {
  return SplitTunnelRule{std::move(id), std::move(path), std::move(name), mode, enabled};
}

std::vector<std::string> ids(const std::vector<SplitTunnelRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) out.push_back(r.id);
  return out;
}

TEST(SplitRules, AnEmptyListGetsTheFourDefaultsInOrder) {
  FakeSystem sys;
  ClientCache cache = testing::sample_cache();
  EXPECT_TRUE(seed_default_split_rules(sys.ctx(), cache));
  const std::string local = platform::path_to_utf8(sys.temp / "local");
  const std::string roaming = platform::path_to_utf8(sys.temp / "roaming");
  const auto local_join =
      platform::path_to_utf8(sys.temp / "local" / "Programs" / "ChatGPT" / "ChatGPT.exe");
  EXPECT_EQ(
      cache.splitTunnelRules,
      (std::vector<SplitTunnelRule>{
          rule("google-chrome", R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
               "Google Chrome", SplitTunnelMode::Direct),
          rule("chatgpt", local_join, "ChatGPT"),
          rule("whatsapp", platform::path_to_utf8(sys.temp / "local" / "WhatsApp" / "WhatsApp.exe"),
               "WhatsApp"),
          rule("telegram",
               platform::path_to_utf8(sys.temp / "roaming" / "Telegram Desktop" / "Telegram.exe"),
               "Telegram"),
      }));
  EXPECT_FALSE(seed_default_split_rules(sys.ctx(), cache));

  // Without the known folders the relative texts stand in.
  FakeSystem bare;
  bare.folders.remove(platform::KnownFolder::LocalAppData);
  bare.folders.remove(platform::KnownFolder::RoamingAppData);
  EXPECT_EQ(local_app_data_path(bare.ctx(), R"(WhatsApp\WhatsApp.exe)"),
            R"(WhatsApp\WhatsApp.exe)");
  EXPECT_EQ(telegram_desktop_path(bare.ctx()), R"(Telegram Desktop\Telegram.exe)");
}

TEST(SplitRules, ExistingRulesAreKeptAndSelfAndObsoleteRulesGo) {
  FakeSystem sys;
  ClientCache cache = testing::sample_cache();
  cache.splitTunnelRules = {
      rule("telegram", "D:\\Tg\\Telegram.exe", "Telegram", SplitTunnelMode::Direct, false),
      rule("my-chrome", R"(c:\program files\google\chrome\application\CHROME.EXE)", "Chrome"),
      rule("kivo-vpn-self", "x", "x"),
      rule("a", "x", "KIVO VPN"),
      rule("b", "C:\\Apps\\KIVO-VPN-WINDOWS-CLIENT.EXE", "client"),
      rule("codex", "y", "y"),
      rule("Codex", "z", "z"),
  };
  EXPECT_TRUE(seed_default_split_rules(sys.ctx(), cache));
  EXPECT_EQ(ids(cache.splitTunnelRules),
            (std::vector<std::string>{"telegram", "my-chrome", "Codex", "chatgpt", "whatsapp"}));
  EXPECT_EQ(cache.splitTunnelRules[0],
            rule("telegram", "D:\\Tg\\Telegram.exe", "Telegram", SplitTunnelMode::Direct, false));
}

TEST(SplitRules, ProcessRowsFromPowershell) {
  EXPECT_EQ(parse_process_rows(R"({"ProcessName":"chrome","Path":"C:\\C\\chrome.exe"})"),
            (std::vector<RunningProcess>{{"chrome", R"(C:\C\chrome.exe)"}}));
  EXPECT_EQ(parse_process_rows(" [{\"ProcessName\":\"a\",\"Path\":null},{\"ProcessName\":\"b\"},"
                               "{\"ProcessName\":\"c\",\"Path\":\"p\"},7]\r\n"),
            (std::vector<RunningProcess>{{"c", "p"}}));
  EXPECT_TRUE(parse_process_rows("").empty());
  EXPECT_TRUE(parse_process_rows("not json").empty());
  EXPECT_TRUE(parse_process_rows("\"text\"").empty());
}

TEST(SplitRules, RulesFollowTheRunningCopyOfTheirApplication) {
  FakeSystem sys;
  // Chrome runs from another folder (a visible window); Telegram twice in other letter cases.
  const auto chrome = sys.touch(sys.temp / "Portable" / "Chrome" / "chrome.exe");
  sys.windows.add_window(11, platform::path_to_utf8(chrome));
  sys.tools_script.on(kPowershell,
                      ok_output(R"([{"ProcessName":"telegram","Path":"E:\\TG\\TELEGRAM.EXE"},)"
                                R"({"ProcessName":"Telegram","Path":"E:\\TG\\Telegram.exe"},)"
                                R"({"ProcessName":"WhatsApp","Path":"  "},)"
                                R"({"ProcessName":"Foo Desktop","Path":"F:\\foo.exe"}])"));
  ClientCache cache = testing::sample_cache();
  cache.splitTunnelRules = {rule("foo", "G:\\old\\foo.exe", "Foo", SplitTunnelMode::Direct, false)};
  EXPECT_TRUE(sync_catalog_rules(sys.ctx(), cache));
  ASSERT_EQ(cache.splitTunnelRules.size(), 5u);
  EXPECT_EQ(cache.splitTunnelRules[0],
            rule("foo", "F:\\foo.exe", "Foo", SplitTunnelMode::Direct, false));  // only the path
  EXPECT_EQ(cache.splitTunnelRules[1].appPath, platform::path_to_utf8(chrome));
  EXPECT_EQ(cache.splitTunnelRules[4].appPath, "E:\\TG\\TELEGRAM.EXE");  // first after sorting
  EXPECT_NE(cache.splitTunnelRules[3].appPath, "  ");  // a blank path is never taken
  EXPECT_FALSE(sync_catalog_rules(sys.ctx(), cache));  // nothing changed: no change reported

  const auto calls = sys.runner.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].line(), kPowershell);
  EXPECT_EQ(calls[0].options.output, platform::OutputMode::Capture);
  EXPECT_EQ(calls[0].options.stdin_mode, platform::StdinMode::Null);
}

TEST(SplitRules, FailingScansContributeNothing) {
  FakeSystem sys;
  sys.windows.fail = true;
  sys.tools_script.on(kPowershell,
                      testing::failed_output(1, "", R"({"ProcessName":"a","Path":"p"})"));
  ClientCache cache = testing::sample_cache();
  EXPECT_TRUE(sync_catalog_rules(sys.ctx(), cache));  // the defaults still come
  EXPECT_EQ(cache.splitTunnelRules.size(), 4u);
  sys.tools_script.on(kPowershell, std::unexpected(std::string("no powershell")));
  EXPECT_FALSE(sync_catalog_rules(sys.ctx(), cache));
}

}  // namespace
}  // namespace kivo::client

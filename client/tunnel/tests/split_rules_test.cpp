// The default split-tunnel rules and the refresh that follows the running applications.
#include <gtest/gtest.h>

#include "kivo/tunnel/split_rules.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::FakeSystem;

// The defaults match a rule that is switched on and goes through the VPN, so the tests spell out
// only what differs.
SplitTunnelRule rule(std::string id, std::string path, std::string name,
                     SplitTunnelMode mode = SplitTunnelMode::ThroughVpn, bool enabled = true) {
  return SplitTunnelRule{std::move(id), std::move(path), std::move(name), mode, enabled};
}

// Keeps the order of the list, so a comparison checks both which rules are left and where they
// stand.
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
  // Chrome has a fixed path under Program Files and goes direct. The other three are built from
  // the user's own folders and go through the VPN. Other tests here pick defaults by position, so
  // the order matters.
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
  // The result tells whether the list changed, so a second run over a complete list must return
  // false and add no duplicates.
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
  // Each row tests one way to match. The self rules go by id, by display name or by program file
  // name, the last two in any letter case. The obsolete "codex" goes by its exact id, so "Codex"
  // stays.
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
  // Seven rules less four removed leaves three, then two defaults are appended. Telegram is not
  // added because its id is present, nor Chrome because "my-chrome" already has that path in other
  // letter case.
  EXPECT_EQ(ids(cache.splitTunnelRules),
            (std::vector<std::string>{"telegram", "my-chrome", "Codex", "chatgpt", "whatsapp"}));
  // The user's own path, mode and switched-off state survive; seeding must not reset a rule to its
  // default form.
  EXPECT_EQ(cache.splitTunnelRules[0],
            rule("telegram", "D:\\Tg\\Telegram.exe", "Telegram", SplitTunnelMode::Direct, false));
}

TEST(SplitRules, ProcessRowsNameEachProcessWithoutItsExe) {
  // One ending is cut, in any letter case: "app.exe.exe" becomes "app.exe" and ".exe" becomes an
  // empty name. A process without a path is left out, so six rows give five.
  EXPECT_EQ(process_rows({{1, "chrome.exe", R"(C:\C\chrome.exe)"},
                          {2, "TELEGRAM.EXE", R"(E:\TG\TELEGRAM.EXE)"},
                          {3, "Registry", "Registry"},
                          {4, "app.exe.exe", R"(C:\A\app.exe.exe)"},
                          {5, ".exe", R"(C:\A\.exe)"},
                          {6, "gone.exe", ""}}),
            (std::vector<RunningProcess>{{"chrome", R"(C:\C\chrome.exe)"},
                                         {"TELEGRAM", R"(E:\TG\TELEGRAM.EXE)"},
                                         {"Registry", "Registry"},
                                         {"app.exe", R"(C:\A\app.exe.exe)"},
                                         {"", R"(C:\A\.exe)"}}));
}

TEST(SplitRules, RulesFollowTheRunningCopyOfTheirApplication) {
  FakeSystem sys;
  // Chrome runs from another folder (a visible window); Telegram twice in other letter cases.
  const auto chrome = sys.touch(sys.temp / "Portable" / "Chrome" / "chrome.exe");
  // Chrome is known only through its window and is not in the process list, so its new path shows
  // that windows are scanned too.
  sys.windows.add_window(11, platform::path_to_utf8(chrome));
  sys.processes.add("telegram.exe", R"(E:\TG\TELEGRAM.EXE)");
  sys.processes.add("Telegram.exe", R"(E:\TG\Telegram.exe)");
  sys.processes.add("WhatsApp.exe", "  ");
  sys.processes.add("Foo Desktop.exe", R"(F:\foo.exe)");
  ClientCache cache = testing::sample_cache();
  // The old path is on another drive, and the running process is called "Foo Desktop" rather than
  // "Foo". The rule must still be matched and keep its mode and switched-off state.
  cache.splitTunnelRules = {rule("foo", "G:\\old\\foo.exe", "Foo", SplitTunnelMode::Direct, false)};
  EXPECT_TRUE(sync_catalog_rules(sys.ctx(), cache));
  // The user's rule stays first and the four defaults follow it, so index 1 is Chrome, 3 is
  // WhatsApp and 4 is Telegram.
  ASSERT_EQ(cache.splitTunnelRules.size(), 5u);
  EXPECT_EQ(cache.splitTunnelRules[0],
            rule("foo", "F:\\foo.exe", "Foo", SplitTunnelMode::Direct, false));  // only the path
  EXPECT_EQ(cache.splitTunnelRules[1].appPath, platform::path_to_utf8(chrome));
  // The two Telegram paths differ only in letter case, and in byte order a capital E (0x45) comes
  // before a small e (0x65). A fixed choice keeps the path from flipping between refreshes.
  EXPECT_EQ(cache.splitTunnelRules[4].appPath, "E:\\TG\\TELEGRAM.EXE");  // first after sorting
  EXPECT_NE(cache.splitTunnelRules[3].appPath, "  ");  // a blank path is never taken
  EXPECT_FALSE(sync_catalog_rules(sys.ctx(), cache));  // nothing changed: no change reported

  EXPECT_EQ(sys.processes.listings, 2);  // asked afresh at every refresh
  EXPECT_TRUE(sys.runner.calls().empty());  // and no program started for it
}

TEST(SplitRules, FailingScansContributeNothing) {
  FakeSystem sys;
  // Both sources fail although a Telegram process is listed, so its path must not reach the rules
  // yet.
  sys.windows.fail = true;
  sys.processes.fail = true;
  sys.processes.add("Telegram.exe", R"(E:\TG\Telegram.exe)");
  ClientCache cache = testing::sample_cache();
  EXPECT_TRUE(sync_catalog_rules(sys.ctx(), cache));  // the defaults still come
  ASSERT_EQ(cache.splitTunnelRules.size(), 4u);
  EXPECT_EQ(cache.splitTunnelRules[3].appPath, telegram_desktop_path(sys.ctx()));
  // A failed scan is not a change: the paths stay as they are and no save is called for.
  EXPECT_FALSE(sync_catalog_rules(sys.ctx(), cache));
  // The window scan failing alone still leaves the process list.
  sys.processes.fail = false;
  // Windows still fail here, so the new Telegram path can only come from the process list, and it
  // replaces the default path set earlier.
  EXPECT_TRUE(sync_catalog_rules(sys.ctx(), cache));
  EXPECT_EQ(cache.splitTunnelRules[3].appPath, R"(E:\TG\Telegram.exe)");
}

}  // namespace
}  // namespace kivo::client

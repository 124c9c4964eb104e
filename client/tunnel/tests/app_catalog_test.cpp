// The application catalogue: identities, candidates from windows and registry, the merge, and
// the catalogue's rule switch.
#include <gtest/gtest.h>

#include "kivo/tunnel/app_catalog.hpp"
#include "kivo/tunnel/state_file.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the namespace
// of AppCatalogEntry and outside the unnamed one below. A failed comparison then shows the entry
// as JSON.
void PrintTo(const AppCatalogEntry& e, std::ostream* os) {
  *os << json::write_compact(e);
}

namespace {

using testing::FakeSystem;

// Both paths lack the root, so that the tests can put "HKCU\\" or "HKLM\\" in front.
const std::string kUninstall = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
const std::string kAppPaths = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths)";

// An identity decides which paths count as the same application, so the table pairs different
// installs that must meet in one id, and odd paths that must still get one.
TEST(AppCatalog, Identities) {
  struct Case {
    const char* path;
    const char* name;
    const char* id;
  };
  // ChatGPT and Codex meet in one fixed id, whether the path or the name mentions them. A store
  // package keeps its name up to the first underscore, so "Vendor.Thing_2.1_x64__8w" loses its
  // version; "_odd" has nothing before the underscore and gets the plain id. When the display
  // name, without "Desktop" or "Application", equals the folder, the id holds folder and file:
  // "Foo Desktop" in \Foo gives "desktop:foo:app.exe". Otherwise the file name alone counts.
  for (const auto& c : std::vector<Case>{
           {R"(C:\Users\u\AppData\Local\OpenAI\Codex\bin\x.exe)", "x", "chatgpt"},
           {R"(D:\Any\ChatGPT.exe)", "ChatGPT", "chatgpt"},
           {R"(C:\tools\t.exe)", "My CODEX tool", "chatgpt"},
           {R"(C:\Program Files\WindowsApps\OpenAI.Codex_1.0_x64__abc\app\Codex.exe)", "C",
            "chatgpt"},
           {R"(C:\Program Files\WindowsApps\Vendor.Thing_2.1_x64__8w\Thing.exe)", "Thing",
            "store:vendor.thing:thing.exe"},
           {R"(C:\Program Files\WindowsApps\_odd\Thing.exe)", "Thing", "desktop-exe:thing"},
           {R"(C:\A\Foo\app.exe)", "Foo Desktop", "desktop:foo:app.exe"},
           {R"(C:\B\Foo\App.exe)", "Foo", "desktop:foo:app.exe"},
           {R"(C:\B\Bar\launcher.exe)", " Bar Application ", "desktop:bar:launcher.exe"},
           {"C:/one/tool.exe", "Tool One", "desktop-exe:tool"},
           {R"(C:\two\TOOL.EXE)", "tool", "desktop-exe:tool"},
           {R"(C:\dir\)", "x", "desktop-exe:dir"},
           {"", "x", "desktop-exe:application"},
       }) {
    EXPECT_EQ(app_catalog_id(c.path, c.name), c.id) << c.path;
  }
  // The fixed spelling replaces the name passed in; an ordinary application keeps its own, as the
  // next line shows.
  EXPECT_EQ(app_catalog_display_name(R"(D:\x\chatgpt.exe)", "chatgpt"), "ChatGPT");
  EXPECT_EQ(app_catalog_display_name(R"(D:\x\tool.exe)", "tool"), "tool");
  // Folder, repeated ".exe" endings, the word "Desktop" and letter case all drop out of the key.
  EXPECT_EQ(app_match_key(R"(C:\x\Telegram Desktop.exe.exe)"), "telegram");
  EXPECT_EQ(app_match_key("Slack.root.exe"), "slack");
  // "Application", blanks and punctuation go, while digits stay: "my" and "64bit" are joined.
  EXPECT_EQ(app_match_key("My Application (64-bit)"), "my64bit");
  // A wholly Cyrillic name leaves an empty key, so an empty key does not identify an application.
  EXPECT_EQ(app_match_key("Пример"), "");
}

// A rule's file name, the catalogue's base name and the identity all take the path's file name.
TEST(AppCatalog, FileNamesOfAPath) {
  struct Case {
    const char* path;
    const char* file;  // a new rule's appName
    const char* base;  // app_name_from_path
    const char* id;    // app_catalog_id of path and base name
  };
  // Trailing separators and "." components are passed over to reach the file name. A final ".." is
  // not resolved and gives no name, nor does a bare drive, a server or a share. The base drops the
  // last extension, the id only ".exe": "archive.tar.gz" has the base "archive.tar" but keeps its
  // full name in the id. A leading dot starts no extension, so ".hidden" stays whole, while "..x"
  // splits at its second dot and leaves ".".
  for (const auto& c : std::vector<Case>{
           {R"(C:\Tools\Tool.exe)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {"C:/Tools/Tool.exe", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(C:\Tools\Tool.exe\)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(C:\Tools\Tool.exe\.)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(C:\Tools\Tool.exe\.\/.\)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(C:\Tools\.\Tool.exe)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {"C:Tool.exe", "Tool.exe", "Tool", "desktop-exe:tool"},
           {"Tool.exe", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(\\server\share\Tool.exe)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(\\?\C:\Tools\Tool.exe)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(\\?\UNC\server\share\Tool.exe)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(\\.\pipe\Tool.exe)", "Tool.exe", "Tool", "desktop-exe:tool"},
           {R"(C:\A\archive.tar.gz)", "archive.tar.gz", "archive.tar", "desktop-exe:archive.tar.gz"},
           {R"(C:\A\.hidden)", ".hidden", ".hidden", "desktop-exe:.hidden"},
           {R"(C:\A\noext.)", "noext.", "noext", "desktop-exe:noext."},
           {R"(C:\A\..x)", "..x", ".", "desktop-exe:..x"},
           {"", "application.exe", "Application", "desktop-exe:application"},
           {".", "application.exe", "Application", "desktop-exe:application"},
           {"C:", "application.exe", "Application", "desktop-exe:application"},
           {"C:.", "application.exe", "Application", "desktop-exe:application"},
           {R"(C:\)", "application.exe", "Application", "desktop-exe:application"},
           {R"(\)", "application.exe", "Application", "desktop-exe:application"},
           {R"(\\server\share)", "application.exe", "Application", "desktop-exe:application"},
           {R"(\\server\share\)", "application.exe", "Application", "desktop-exe:application"},
           {R"(\\server\share\.)", "application.exe", "Application", "desktop-exe:application"},
           {R"(\\server)", "application.exe", "Application", "desktop-exe:application"},
           {R"(\\?\C:\)", "application.exe", "Application", "desktop-exe:application"},
           {R"(\\?\UNC\server\share\)", "application.exe", "Application",
            "desktop-exe:application"},
           {R"(\\.\pipe)", "application.exe", "Application", "desktop-exe:application"},
           {"..", "application.exe", "Application", "desktop-exe:application"},
           {R"(C:\Tools\..)", "application.exe", "Application", "desktop-exe:application"},
           {R"(C:\Tools\..\.\)", "application.exe", "Application", "desktop-exe:application"},
       }) {
    // A path without a file name gives no value here; the fallback repeats the appName that a new
    // rule gets for such a path.
    EXPECT_EQ(platform::windows_path_file_name(c.path).value_or("application.exe"), c.file)
        << c.path;
    EXPECT_EQ(app_name_from_path(c.path), c.base) << c.path;
    // The base name is passed as the display name, so this also shows that the "Application"
    // fallback still leads to the id of a nameless path.
    EXPECT_EQ(app_catalog_id(c.path, app_name_from_path(c.path)), c.id) << c.path;
  }
  // An ordinary literal is needed, since a raw string would not turn \xFF into a single byte. That
  // byte is never valid in UTF-8, so the fallback name is used.
  EXPECT_EQ(app_name_from_path("C:\\A\\\xFF.exe"), "Application");  // not valid text
}

// The files are really created, because the check looks at the disk as well as at the text of the
// path.
TEST(AppCatalog, CandidatePaths) {
  FakeSystem sys;
  // The upper-case extension shows that letter case does not matter for ".exe".
  const auto app = sys.touch(sys.temp / "Apps" / "Tool.EXE");
  const auto own = sys.touch(sys.temp / "Apps" / "Kivo-VPN-Windows-Client.exe");
  const auto system = sys.touch(sys.temp / "Windows" / "System32" / "cmd.exe");
  // "windows" is in lower case here and capitalised above, so the system folders must be
  // recognised in either spelling.
  const auto wow = sys.touch(sys.temp / "windows" / "SysWOW64" / "x.exe");
  const auto text = sys.touch(sys.temp / "Apps" / "readme.txt");
  // A directory with a fitting name shows that the extension alone is not enough.
  std::filesystem::create_directories(sys.temp / "Apps" / "folder.exe");
  EXPECT_TRUE(is_catalog_candidate_path(platform::path_to_utf8(app)));
  // Surrounding blanks and quotes are accepted, as registry values often carry them.
  EXPECT_TRUE(is_catalog_candidate_path(" \"" + platform::path_to_utf8(app) + "\" "));
  // One reason for refusal per path: the client's own program, the two system folders, a wrong
  // extension, a directory and a file that does not exist.
  for (const auto& p : {own, system, wow, text, sys.temp / "Apps" / "folder.exe",
                        sys.temp / "Apps" / "missing.exe"}) {
    EXPECT_FALSE(is_catalog_candidate_path(platform::path_to_utf8(p))) << p;
  }
}

TEST(AppCatalog, CandidatesComeFromWindowsThenUninstallThenAppPaths) {
  FakeSystem sys;
  const auto editor = platform::path_to_utf8(sys.touch(sys.temp / "Editor" / "editor.exe"));
  const auto game = platform::path_to_utf8(sys.touch(sys.temp / "Game" / "game.exe"));
  const auto viewer = platform::path_to_utf8(sys.touch(sys.temp / "Viewer" / "viewer.exe"));
  const auto chat = platform::path_to_utf8(sys.touch(sys.temp / "Chat" / "chat.exe"));
  // Process id 0 stands for no usable process. It is given a valid image here so that a lookup by
  // mistake would show up in the result.
  sys.windows.add_window(0, editor);
  sys.windows.add_window(20, editor);
  sys.windows.add_window(20, editor);        // two windows of one process: looked at once
  sys.windows.add_window(21, std::nullopt);  // cannot be opened
  // The path is readable but no such file was created, so the window yields no candidate.
  sys.windows.add_window(22, platform::path_to_utf8(sys.temp / "gone.exe"));

  const std::string hkcu = "HKCU\\" + kUninstall;
  // A blank display name counts as none, and the candidate is named "game" after its file.
  sys.registry.set_string(hkcu + "\\Game", "DisplayName", "  ");
  // Blanks, quotes and the icon index ",0" must all be stripped before the path can be checked.
  sys.registry.set_string(hkcu + "\\Game", "DisplayIcon", " \"" + game + "\",0 ");
  // This entry has a name but its icon is no program, and the next has no icon at all; neither
  // gives a path to start.
  sys.registry.set_string(hkcu + "\\Icon", "DisplayName", "Icon only");
  sys.registry.set_string(hkcu + "\\Icon", "DisplayIcon", "C:\\x\\icon.ico");
  sys.registry.set_string(hkcu + "\\NoIcon", "DisplayName", "No icon");
  sys.registry.set_string(
      "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Chat",
      "DisplayName", "Chat 32");
  // The expandable string type is accepted for an icon as well as the plain one.
  sys.registry.set_string(
      "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Chat",
      "DisplayIcon", chat, platform::RegistryType::ExpandString);
  sys.registry.key(hkcu + "\\Broken").unopenable = true;
  sys.registry.key(hkcu).failing_indexes.insert(0);  // one index fails: skipped
  // The failing index 0 needs a subkey of its own. Without this insertion it would hide one of the
  // real entries, and the test could not show that reading goes on after the failure.
  sys.registry.key(hkcu).subkeys.insert(sys.registry.key(hkcu).subkeys.begin(), "Unreadable");
  // The program's path is in the key's default value, which has an empty name.
  sys.registry.set_string("HKLM\\" + kAppPaths + "\\viewer.exe", "", viewer);
  // The editor is already known from its window. Collecting keeps the repeat, marked as not
  // running; removing repeats is left to merge_app_catalog.
  sys.registry.set_string("HKLM\\" + kAppPaths + "\\editor.exe", "", editor);
  platform::RegistryValue empty;
  empty.type = platform::RegistryType::String;
  empty.size = 0;
  sys.registry.set_value("HKLM\\" + kAppPaths + "\\empty.exe", "", empty);

  auto candidates = collect_app_catalog_candidates(sys.ctx());
  ASSERT_TRUE(candidates);
  // The order is part of the contract: windows, then the uninstall keys with the user's before the
  // 32-bit machine entries, then App Paths.
  EXPECT_EQ(*candidates, (std::vector<AppCatalogCandidate>{
                             {editor, "editor", true},
                             {game, "game", false},
                             {chat, "Chat 32", false},
                             {viewer, "viewer", false},
                             {editor, "editor", false},
                         }));
  EXPECT_EQ(sys.windows.image_queries[20], 1);
  EXPECT_EQ(sys.windows.image_queries.count(0), 0u);
  // Each source in its three roots.
  for (const std::string& root : std::vector<std::string>{
           "HKCU\\" + kUninstall, "HKLM\\" + kUninstall,
           "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
           "HKCU\\" + kAppPaths, "HKLM\\" + kAppPaths,
           "HKLM\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\App Paths"}) {
    // Some of these roots were never set up in the fake, so its list records attempts to open a
    // key, not successes.
    EXPECT_NE(std::find(sys.registry.opened.begin(), sys.registry.opened.end(), root),
              sys.registry.opened.end())
        << root;
  }

  // Unlike a bad registry entry, which is skipped, a failed window enumeration fails the whole
  // collection.
  sys.windows.fail = true;
  EXPECT_EQ(collect_app_catalog_candidates(sys.ctx()),
            testing::fails("APP_CATALOG_WINDOW_ENUM_FAILED",
                           "Could not enumerate visible application windows"));
}

TEST(AppCatalog, TheMergeKeepsOneEntryPerIdentityWithRunningFirst) {
  // The repeats arrive with the idle entry first, so that a running candidate has to replace the
  // path of one already merged.
  const std::vector<AppCatalogCandidate> candidates = {
      {R"(C:\Z\zed.exe)", "Zed", false},          {R"( C:/Old/tool.exe )", "Tool (old)", false},
      {R"(C:\New\tool.exe)", "Tool (new)", true}, {R"(C:\A\Foo\app.exe)", "Foo Desktop", false},
      {R"(C:\B\Foo\app.exe)", "Foo", false},      {R"(C:\Users\u\ChatGPT.exe)", "ChatGPT", false},
      {R"(C:\x\y.exe)", "codex helper", true},
  };
  auto entries = merge_app_catalog(candidates);
  // A running candidate supplies the path, while the name "Tool (old)" stays from the first. Of
  // two idle ones the first path stays. Within the running and idle groups the identity decides,
  // not the name: "desktop-exe:zed" sorts before "desktop:foo:app.exe" because "-" comes before
  // ":".
  EXPECT_EQ(entries, (std::vector<AppCatalogEntry>{
                         {R"(C:\x\y.exe)", "ChatGPT", true, false},
                         {R"(C:\New\tool.exe)", "Tool (old)", true, false},
                         {R"(C:\Z\zed.exe)", "Zed", false, false},
                         {R"(C:\A\Foo\app.exe)", "Foo Desktop", false, false},
                     }));
  // The doubled backslashes are JSON's own escapes, since the literal is raw. vpnEnabled is false
  // because the merge is given no rules.
  EXPECT_EQ(
      app_catalog_to_json({entries[0]}),
      R"([{"appPath":"C:\\x\\y.exe","appName":"ChatGPT","isRunning":true,"vpnEnabled":false}])");
  // No running entries: identity order.
  auto idle = merge_app_catalog({{"C:\\b.exe", "b", false}, {"C:\\a.exe", "a", false}});
  EXPECT_EQ(idle[0].appPath, "C:\\a.exe");
}

TEST(AppCatalog, TheStatesRulesJoinTheCatalogue) {
  FakeSystem sys;
  ClientCache cache = testing::sample_cache();
  // One rule per case: enabled through the VPN, enabled but direct, and through the VPN but
  // disabled.
  cache.splitTunnelRules = {
      {"1", R"(C:\Gone\old.exe)", "old", SplitTunnelMode::ThroughVpn, true},
      {"2", R"(C:\Apps\tool.exe)", "tool", SplitTunnelMode::Direct, true},
      {"3", R"(C:\Apps\off.exe)", "off", SplitTunnelMode::ThroughVpn, false},
  };
  AppState state(cache);
  auto catalog = merge_catalog_into_state(state, {{R"(C:\Running\tool.exe)", "tool", true}});
  ASSERT_TRUE(catalog);
  // vpnEnabled needs a rule that is both enabled and through the VPN, so just "old" has it. The
  // tool's rule joins the running entry by identity, although the paths differ, and the running
  // path is shown. Programs that exist as rules alone are listed as not running, "off" before
  // "old".
  EXPECT_EQ(*catalog, (std::vector<AppCatalogEntry>{
                          {R"(C:\Running\tool.exe)", "tool", true, false},
                          {R"(C:\Apps\off.exe)", "off", false, false},
                          {R"(C:\Gone\old.exe)", "old", false, true},
                      }));
  EXPECT_FALSE(platform::path_exists(sys.state_file()));  // nothing saved
}

TEST(AppCatalog, TheSwitchSetsEveryRuleOfTheApplicationAndAddsThePath) {
  FakeSystem sys;
  ClientCache cache = testing::sample_cache();
  cache.splitTunnelRules = {
      {"1", R"(C:\Old\tool.exe)", "Tool", SplitTunnelMode::ThroughVpn, false},
      {"2", R"(C:\Other\x.exe)", "x", SplitTunnelMode::ThroughVpn, true},
  };
  AppState state(cache);
  // Switching off does not disable a rule: it means an enabled rule with the mode Direct.
  auto off = set_app_catalog_rule(sys.ctx(), state, R"(C:\New\TOOL.exe)", false);
  ASSERT_TRUE(off);
  // Rule 1 has the same identity, desktop-exe:tool, so it is enabled, set to Direct and renamed
  // after the path passed in, but keeps its own path. That path is not the new one, so a third
  // rule is appended for it. Rule 2 belongs to another application and stays as it was.
  EXPECT_EQ(*off, (std::vector<SplitTunnelRule>{
                      {"1", R"(C:\Old\tool.exe)", "TOOL", SplitTunnelMode::Direct, true},
                      {"2", R"(C:\Other\x.exe)", "x", SplitTunnelMode::ThroughVpn, true},
                      {"00000000-0000-4000-8000-000000000001", R"(C:\New\TOOL.exe)", "TOOL",
                       SplitTunnelMode::Direct, true},
                  }));
  auto on = set_app_catalog_rule(sys.ctx(), state, R"(c:\new\tool.EXE)", true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->size(), 3u);  // the path is there in other letter case: nothing appended
  EXPECT_EQ((*on)[2].mode, SplitTunnelMode::ThroughVpn);
  // The name follows the spelling of the latest call, where the file was "tool.EXE".
  EXPECT_EQ((*on)[0].appName, "tool");
  // The returned list and the saved one must be the same.
  EXPECT_EQ(read_state_file(sys.ctx(), sys.state_file())->splitTunnelRules, *on);

  auto chat = set_app_catalog_rule(sys.ctx(), state, R"(D:\x\chatgpt.exe)", true);
  ASSERT_TRUE(chat);
  // The stored name is the catalogue's display name, not the file's lower-case base.
  EXPECT_EQ(chat->back().appName, "ChatGPT");
}

// Paths whose file names are found only past a "." component or a drive are two applications, not
// one "application": the switch of one leaves the other's rule, and the catalogue lists both.
TEST(AppCatalog, DistinctFileNamesPastADotOrADriveAreDistinctApplications) {
  // If these paths fell back to the nameless "application" identity, one switch would change all
  // three rules and the catalogue would merge them into a single entry.
  FakeSystem sys;
  ClientCache cache = testing::sample_cache();
  cache.splitTunnelRules = {
      {"1", R"(C:\Tools\Editor.exe\.)", "Editor", SplitTunnelMode::ThroughVpn, true},
      {"2", "D:Player.exe", "Player", SplitTunnelMode::ThroughVpn, true},
  };
  AppState state(cache);
  auto off = set_app_catalog_rule(sys.ctx(), state, R"(E:\Other\Viewer.exe\.)", false);
  ASSERT_TRUE(off);
  ASSERT_EQ(off->size(), 3u);
  // Both earlier rules must be equal in all their compared fields, not just still present.
  EXPECT_EQ((*off)[0], cache.splitTunnelRules[0]);
  EXPECT_EQ((*off)[1], cache.splitTunnelRules[1]);
  EXPECT_EQ((*off)[2].appName, "Viewer");
  // With no candidates, the entries can come from the state's rules alone.
  auto catalog = merge_catalog_into_state(state, {});
  ASSERT_TRUE(catalog);
  // The paths keep the spelling of their rules, including the final "\.". Viewer was switched to
  // Direct, so its vpnEnabled is false.
  EXPECT_EQ(*catalog, (std::vector<AppCatalogEntry>{
                          {R"(C:\Tools\Editor.exe\.)", "Editor", false, true},
                          {"D:Player.exe", "Player", false, true},
                          {R"(E:\Other\Viewer.exe\.)", "Viewer", false, false},
                      }));
}

}  // namespace
}  // namespace kivo::client

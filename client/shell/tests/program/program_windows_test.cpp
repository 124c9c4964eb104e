// The Windows program file (under Wine): its version block, icon group, manifest and subsystem;
// its start-up, which loads the client state (making state.json on a first start); and its window
// on a stand-in of the WebView2 runtime (testing/webview2-standin), which plays a scenario of page
// requests, web messages, navigations and window changes and reports what the host did. Without a
// usable runtime the program ends with 101 and says so. A state file that cannot be parsed ends it
// at the first step, with the file left as it was. The test runs in a Wine prefix of its own, so
// the roaming folder and the registry it changes are nobody else's.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kivo/json/json.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/known_folders.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/shell/assets.hpp"
#include "kivo/shell/bridge.hpp"
#include "kivo/shell/webview_recovery.hpp"
#include "stamped_runtime.hpp"

namespace kivo::shell {
namespace {

// The build names files by their host paths; under Wine the host's root is drive Z:.
std::filesystem::path host_file(std::string path) {
  if (!path.empty() && path.front() == '/') {
    for (char& c : path) {
      if (c == '/') c = '\\';
    }
    path = "Z:" + path;
  }
  return platform::path_from_utf8(path);
}

std::filesystem::path program() {
  return host_file(KIVO_CLIENT_PROGRAM);
}

std::wstring version_string(const std::vector<char>& block, const wchar_t* name) {
  void* value = nullptr;
  UINT size = 0;
  const std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
  if (!VerQueryValueW(block.data(), key.c_str(), &value, &size) || size == 0) return L"(none)";
  return std::wstring(static_cast<const wchar_t*>(value));
}

TEST(WindowsProgram, VersionBlock) {
  const std::wstring file = program().wstring();
  DWORD handle = 0;
  const DWORD size = GetFileVersionInfoSizeW(file.c_str(), &handle);
  ASSERT_GT(size, 0u);
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, size, block.data()));

  EXPECT_EQ(version_string(block, L"CompanyName"), L"vantiro");
  EXPECT_EQ(version_string(block, L"FileDescription"), L"Kivo VPN");
  EXPECT_EQ(version_string(block, L"FileVersion"), L"0.1.2");
  EXPECT_EQ(version_string(block, L"ProductName"), L"Kivo VPN");
  EXPECT_EQ(version_string(block, L"ProductVersion"), L"0.1.2");

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixed_size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_size));
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(1, 0));  // 0.1
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(0, 2));  // 2.0
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(1, 0));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(0, 2));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // Language-neutral, Unicode.
  WORD* translation = nullptr;
  UINT translation_size = 0;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &translation_size));
  ASSERT_EQ(translation_size, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 1200);
}

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

TEST(WindowsProgram, IconGroupManifestAndSubsystem) {
  HMODULE module = LoadLibraryExW(program().wstring().c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(module, nullptr);

  HRSRC group =
      FindResourceW(module, MAKEINTRESOURCEW(32512), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* header =
      static_cast<const GroupIconHeader*>(LockResource(LoadResource(module, group)));
  ASSERT_NE(header, nullptr);
  ASSERT_EQ(header->count, 7);
  const auto* entries = reinterpret_cast<const GroupIconEntry*>(header + 1);
  std::vector<int> sizes;
  for (int i = 0; i < header->count; ++i) {
    sizes.push_back(entries[i].width == 0 ? 256 : entries[i].width);
    EXPECT_EQ(entries[i].width, entries[i].height);
    EXPECT_EQ(entries[i].bit_count, 32);
    HRSRC image =
        FindResourceW(module, MAKEINTRESOURCEW(entries[i].id), MAKEINTRESOURCEW(3));  // RT_ICON
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(SizeofResource(module, image), entries[i].bytes);
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  HRSRC manifest = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(manifest, nullptr);
  const std::string text(static_cast<const char*>(LockResource(LoadResource(module, manifest))),
                         SizeofResource(module, manifest));
  EXPECT_NE(text.find(R"(name="Microsoft.Windows.Common-Controls")"), std::string::npos);
  EXPECT_NE(text.find(R"(version="6.0.0.0")"), std::string::npos);
  EXPECT_NE(text.find(R"(processorArchitecture="*")"), std::string::npos);
  FreeLibrary(module);

  // A windowed program: the GUI subsystem in the optional header.
  const auto bytes = platform::read_file(program());
  ASSERT_TRUE(bytes);
  IMAGE_DOS_HEADER dos;
  std::memcpy(&dos, bytes->data(), sizeof dos);
  IMAGE_NT_HEADERS64 nt;
  std::memcpy(&nt, bytes->data() + dos.e_lfanew, sizeof nt);
  EXPECT_EQ(nt.Signature, static_cast<DWORD>(IMAGE_NT_SIGNATURE));
  EXPECT_EQ(nt.OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

std::filesystem::path state_file() {
  return platform::known_folder(platform::KnownFolder::RoamingAppData).value() / "KivoVPN" /
         "state.json";
}

constexpr std::string_view kMissing =
    "failed to run Kivo VPN client: the WebView2 runtime is missing or too old (";
constexpr wchar_t kClients[] =
    L"Software\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kClientState[] =
    L"Software\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kMachineClients[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-"
    L"00C3A9A7E4C5}";
constexpr wchar_t kMachineClientState[] =
    L"SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-"
    L"00C3A9A7E4C5}";

void set_string(HKEY root, const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  ASSERT_EQ(RegSetKeyValueW(root, key, name, REG_SZ, value.c_str(),
                            static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
            ERROR_SUCCESS);
}

// The runtime's registry entries exist only inside the test that makes them.
void clear_runtime_registry() {
  RegDeleteTreeW(HKEY_CURRENT_USER, kClients);
  RegDeleteTreeW(HKEY_CURRENT_USER, kClientState);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineClients);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, kMachineClientState);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The program in a folder of its own, maybe with a stand-in loader beside it, run with a scenario.
struct ProgramRun {
  platform::testing::TempDir dir;
  std::filesystem::path exe = dir.path() / "kivo-vpn-windows-client.exe";
  std::filesystem::path report = dir.path() / "report.txt";
  platform::RunResult result;
  std::vector<std::string> lines;
  // How many times faster the program's window clock runs, so that its waits of seconds for the
  // runtime take a fraction of them.
  unsigned clock_rate = 1;

  explicit ProgramRun(std::string_view loader = {}) {
    std::filesystem::copy_file(program(), exe);
    if (!loader.empty()) {
      std::filesystem::copy_file(host_file(std::string(loader)), dir.path() / "WebView2Loader.dll");
    }
  }

  // The scenario and the report of the stand-in, for the program started next.
  void prepare(const std::string& scenario) {
    const auto file = dir.path() / "scenario.txt";
    ASSERT_TRUE(platform::write_file_atomic(file, scenario));
    ASSERT_TRUE(platform::set_env("KIVO_WV2_STANDIN_SCENARIO", platform::path_to_utf8(file)));
    ASSERT_TRUE(platform::set_env("KIVO_WV2_STANDIN_REPORT", platform::path_to_utf8(report)));
    if (clock_rate == 1) {
      ASSERT_TRUE(platform::unset_env(kClockRateVariable));
    } else {
      ASSERT_TRUE(platform::set_env(kClockRateVariable, std::to_string(clock_rate)));
    }
  }

  void start(const std::string& scenario) {
    prepare(scenario);
    // The program's first window may start Wine's desktop process, which would keep a captured
    // output pipe open long after the program ended: its output goes to files.
    platform::RunOptions options;
    options.hidden = false;
    options.output = platform::OutputMode::Files;
    options.stdout_file = dir.path() / "out.txt";
    options.stderr_file = dir.path() / "err.txt";
    options.timeout = std::chrono::seconds(120);
    auto ran = platform::system_process_runner().run(exe, {}, options);
    // Under load Wine's CreateProcess now and then fails with an internal error: the program never
    // ran (no report was begun), so it is started once more.
    if (!ran && !platform::path_exists(report)) {
      ran = platform::system_process_runner().run(exe, {}, options);
    }
    lines = lines_of(platform::read_file(report).value_or(""));
    ASSERT_TRUE(ran) << ran.error() << all();
    result = *ran;
    result.out = platform::read_file(options.stdout_file).value_or("");
    result.err = platform::read_file(options.stderr_file).value_or("");
  }

  // Reads the report again (while the program runs).
  void reread() { lines = lines_of(platform::read_file(report).value_or("")); }

  std::string all() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  // The index of the first line that begins with `prefix`, or -1.
  int find(std::string_view prefix) const {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].starts_with(prefix)) return static_cast<int>(i);
    }
    return -1;
  }
  std::string line(std::string_view prefix) const {
    const int i = find(prefix);
    return i < 0 ? std::string("(no line " + std::string(prefix) + ")") : lines[i];
  }
  // The answer the host posted to the page for call `id` (of the document `doc`).
  std::optional<json::Value> reply(std::uint64_t id,
                                   std::optional<std::string> doc = std::nullopt) const {
    for (const auto& l : lines) {
      if (!l.starts_with("posted ")) continue;
      auto v = json::parse_value(std::string_view(l).substr(7));
      if (!v || !v->is_object() || !v->contains("reply") || (*v)["reply"] != id) continue;
      if (doc && (!v->contains("doc") || (*v)["doc"] != *doc)) continue;
      return *v;
    }
    return std::nullopt;
  }
  // How many lines begin with `prefix`.
  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& l : lines) n += l.starts_with(prefix) ? 1 : 0;
    return n;
  }
};

std::string fnv(std::string_view bytes) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return std::to_string(h);
}

// The page's whole contract on the loader beside the program.
TEST(WindowsProgram, TheWindowServesThePageBridgesItsMessagesAndKeepsToTheLocalPage) {
  clear_runtime_registry();
  ProgramRun run(KIVO_WV2_STANDIN_LOADER);
  run.start(
      "request kivo://localhost/index.html\n"
      "request kivo://localhost/assets/index-CQxf95v6.js\n"
      "request kivo://localhost/assets/index-AVbhpsKI.css?v=1\n"
      "request kivo://localhost/nothing.html\n"
      "request kivo://elsewhere/index.html\n"
      "request https://example.com/x.js\n"
      "message kivo://localhost/index.html "
      "{\"id\":1,\"doc\":\"d1\",\"cmd\":\"get_app_state\",\"args\":{}}\n"
      "message kivo://localhost/index.html "
      "{\"id\":2,\"doc\":\"d1\",\"cmd\":\"set_tunnel_mode\",\"args\":{}}\n"
      "message kivo://localhost/index.html "
      "{\"id\":3,\"doc\":\"d1\",\"cmd\":\"plugin:window|set_title\",\"args\":{\"title\":\"x\"}}\n"
      "message kivo://localhost/index.html "
      "{\"id\":4,\"doc\":\"d1\",\"cmd\":\"plugin:opener|open_url\",\"args\":{\"url\":"
      "\"https://example.com/\"}}\n"
      "message https://example.com/ "
      "{\"id\":5,\"cmd\":\"plugin:opener|open_url\",\"args\":{\"url\":\"https://example.com/\"}}\n"
      "message https://example.com/ {\"id\":6,\"cmd\":\"get_app_state\",\"args\":{}}\n"
      "wait-reply 1\n"
      "wait-reply 2\n"
      "wait-reply 3\n"
      "wait-reply 4\n"
      "wait-reply 5\n"
      "wait-reply 6\n"
      // F5 during a command: the reload starts while the old document still runs and calls; the
      // new document's first call has the same id.
      "navigate kivo://localhost/index.html\n"
      "late-message kivo://localhost/index.html "
      "{\"id\":7,\"doc\":\"old\",\"cmd\":\"plugin:window|set_title\",\"args\":{}}\n"
      "message kivo://localhost/index.html "
      "{\"id\":7,\"doc\":\"new\",\"cmd\":\"get_app_state\",\"args\":{}}\n"
      "wait-reply 7 old\n"
      "wait-reply 7 new\n"
      "navigate https://example.com/\n"
      "navigate http://localhost/index.html\n"
      "frame-navigate https://example.com/\n"
      "frame-navigate about:blank\n"
      "frame-navigate kivo://localhost/index.html\n"
      "new-window https://example.com/\n"
      "window\n"
      "resize 400 300\n"
      "resize 1300 900\n"
      "minimize\n"
      "restore\n"
      "close\n");
  const std::string all = run.all();
  EXPECT_EQ(run.result.status.code, 0u) << run.result.err << all;
  EXPECT_EQ(run.result.err, "");

  // The environment: the installed runtime, a data folder under the local application data, the
  // page's scheme registered and no option interface claimed that the host does not have.
  EXPECT_EQ(run.line("loader "), "loader browser-folder=(null)");
  // The runtime makes its own EBWebView folder inside the one it is given.
  const auto local = platform::known_folder(platform::KnownFolder::LocalAppData).value();
  EXPECT_EQ(run.line("user-data "),
            "user-data " + platform::path_to_utf8(local / "ru.vantiro.kivovpn"));
  EXPECT_EQ(run.line("target-version "), "target-version 110.0.1587.40");
  EXPECT_EQ(run.line("options2 "), "options2 E_NOINTERFACE");
  EXPECT_EQ(run.line("scheme "), "scheme kivo secure=1 authority=1 origins=kivo://localhost");
  EXPECT_EQ(run.line("controller-requested"),
            "controller-requested window-class=KivoVpnMainWindow");
  EXPECT_NE(run.find("setting status-bar 0"), -1) << all;
  EXPECT_NE(run.find("setting dev-tools 0"), -1) << all;
  EXPECT_NE(run.find("setting context-menus 0"), -1) << all;
  EXPECT_NE(run.find("visible 1"), -1) << all;
  EXPECT_EQ(run.line("filter "), "filter kivo://localhost/* 0");

  // The scripts are in place before the first navigation.
  const int script = run.find("script 1");
  const int navigate = run.find("navigate ");
  ASSERT_NE(script, -1) << all;
  EXPECT_LT(script, navigate);
  EXPECT_EQ(run.lines[navigate], "navigate kivo://localhost/index.html scripts-completed=1");
  const std::string scripts =
      platform::read_file(std::filesystem::path(run.report.wstring() + L".script-1.js"))
          .value_or("");
  EXPECT_NE(scripts.find(bridge_page_script()), std::string::npos);
  EXPECT_NE(scripts.find(link_click_page_script()), std::string::npos);
  EXPECT_EQ(run.find("script 2"), -1);
  EXPECT_EQ(run.line("navigation kivo://localhost/index.html"),
            "navigation kivo://localhost/index.html cancel=0");

  // The page's files, inflated, with their content types; any other path a 404.
  struct Asset {
    std::string uri, path;
    int body;
  };
  const std::vector<Asset> assets = {
      {"kivo://localhost/index.html", "/index.html", 1},
      {"kivo://localhost/assets/index-CQxf95v6.js", "/assets/index-CQxf95v6.js", 2},
      {"kivo://localhost/assets/index-AVbhpsKI.css?v=1", "/assets/index-AVbhpsKI.css", 3},
  };
  for (const Asset& a : assets) {
    EXPECT_EQ(run.line("response " + a.uri + " "),
              "response " + a.uri + " status=200 type=" + content_type_for(a.path) +
                  " body=" + std::to_string(a.body));
    const auto body = platform::read_file(
        std::filesystem::path(run.report.wstring() + L".body-" + std::to_wstring(a.body)));
    ASSERT_TRUE(body) << a.path;
    EXPECT_EQ(body->size(), built_page_assets().files.at(a.path).size) << a.path;
    EXPECT_EQ(fnv(*body), fnv(serve_asset(built_page_assets(), a.path).body)) << a.path;
  }
  EXPECT_TRUE(run.line("response kivo://localhost/nothing.html ")
                  .starts_with("response kivo://localhost/nothing.html status=404 "))
      << all;
  // Only the page's own origin is asked of the host.
  EXPECT_EQ(run.line("response kivo://elsewhere/"),
            "response kivo://elsewhere/index.html unfiltered");
  EXPECT_EQ(run.line("response https://example.com/"),
            "response https://example.com/x.js unfiltered");
  // The document comes with the page's policy; the files it loads need none.
  auto headers = [&](int body) {
    return platform::read_file(
               std::filesystem::path(run.report.wstring() + L".headers-" + std::to_wstring(body)))
        .value_or("(none)");
  };
  const std::string policy = "Content-Security-Policy: " + std::string(kPageContentSecurityPolicy);
  EXPECT_NE(headers(1).find(policy + "\n"), std::string::npos) << headers(1);
  EXPECT_EQ(headers(2).find("Content-Security-Policy"), std::string::npos) << headers(2);

  // get_app_state: the real dispatcher with the real state.
  const auto state = json::parse_value(platform::read_file(state_file()).value_or("{}"));
  ASSERT_TRUE(state && state->contains("deviceId"));
  auto r1 = run.reply(1);
  ASSERT_TRUE(r1) << all;
  EXPECT_EQ((*r1)["ok"], true);
  auto cache = json::parse_value((*r1)["json"].get<std::string>());
  ASSERT_TRUE(cache && cache->is_object()) << (*r1)["json"];
  EXPECT_EQ((*cache)["deviceId"], (*state)["deviceId"]);
  // A command with a missing argument: refused by the bridge, naming the key and the command.
  auto r2 = run.reply(2);
  ASSERT_TRUE(r2) << all;
  EXPECT_EQ((*r2)["ok"], false);
  const std::string why2 = (*r2)["json"].get<std::string>();
  EXPECT_NE(why2.find("tunnelMode"), std::string::npos) << why2;
  EXPECT_NE(why2.find("set_tunnel_mode"), std::string::npos) << why2;
  // Plug-in calls: one not on the list, one on it (it reaches the link opener, which refuses a
  // link outside its scope), and the same one from a foreign document.
  struct Refusal {
    std::uint64_t id;
    std::string text;
  };
  const std::vector<Refusal> refusals = {
      {3, "\"Command plugin:window|set_title not allowed by ACL\""},
      {4, "\"Not allowed to open url https://example.com/\""},
      {5, "\"Command plugin:opener|open_url not allowed by ACL\""},
      {6, "\"Command get_app_state not allowed from https://example.com/\""},
  };
  for (const Refusal& r : refusals) {
    auto reply = run.reply(r.id);
    ASSERT_TRUE(reply) << r.id << all;
    EXPECT_EQ((*reply)["ok"], false) << r.id;
    EXPECT_EQ((*reply)["json"], r.text) << r.id;
  }
  // Each answer names the document that asked, so the new page never takes the old one's.
  for (const auto& [id, doc] :
       std::vector<std::pair<std::uint64_t, std::string>>{{1, "d1"}, {4, "d1"}, {5, ""}}) {
    auto reply = run.reply(id);
    ASSERT_TRUE(reply) << id;
    EXPECT_EQ((*reply)["doc"], doc) << id;
  }
  auto old_page = run.reply(7, "old");
  auto new_page = run.reply(7, "new");
  EXPECT_TRUE(old_page && new_page) << all;
  if (old_page && new_page) {
    EXPECT_EQ((*old_page)["json"], "\"Command plugin:window|set_title not allowed by ACL\"");
    EXPECT_EQ((*new_page)["ok"], true);
  }

  // Only the local page is shown; nothing opens a window.
  EXPECT_EQ(run.line("navigation https://example.com/"),
            "navigation https://example.com/ cancel=1");
  EXPECT_EQ(run.line("navigation http://localhost/"),
            "navigation http://localhost/index.html cancel=1");
  EXPECT_EQ(run.line("new-window "), "new-window https://example.com/ handled=1 opened=0");
  // No frame of the page leaves it either.
  for (const auto& [uri, cancel] : std::vector<std::pair<std::string, int>>{
           {"https://example.com/", 1}, {"about:blank", 1}, {"kivo://localhost/index.html", 0}}) {
    EXPECT_EQ(run.line("frame-navigation " + uri + " "),
              "frame-navigation " + uri + " cancel=" + std::to_string(cancel));
  }

  // The window: its title, size and icons; the web view follows its client area; never smaller
  // than the minimum.
  const std::string window = run.line("window ");
  EXPECT_TRUE(
      window.starts_with("window title=Kivo VPN client=1180x760 bounds=1180x760 visible=1 "))
      << window;
  EXPECT_NE(window.find("visible=1 foreground=1 small-icon=1 big-icon=1 dpi=96"), std::string::npos)
      << window;
  EXPECT_TRUE(window.ends_with(" background=#07131a")) << window;
  EXPECT_TRUE(run.line("resized 400 300")
                  .starts_with("resized 400 300 title=Kivo VPN client=960x640 bounds=960x640 "))
      << all;
  EXPECT_TRUE(run.line("resized 1300 900")
                  .starts_with("resized 1300 900 title=Kivo VPN client=1300x900 bounds=1300x900 "))
      << all;

  // The web view is hidden while the window is minimised and shown again on restore.
  const int minimized = run.find("minimize iconic=1");
  const int restored = run.find("restore iconic=0");
  ASSERT_NE(minimized, -1) << all;
  ASSERT_NE(restored, -1) << all;
  std::vector<std::string> shown;
  for (int i = run.find("window "); i < static_cast<int>(run.lines.size()); ++i) {
    if (run.lines[i].starts_with("visible ") || i == minimized || i == restored) {
      shown.push_back(run.lines[i]);
    }
  }
  EXPECT_EQ(shown, (std::vector<std::string>{"visible 0", "minimize iconic=1", "visible 1",
                                             "restore iconic=0"}))
      << all;

  // Every call reached the runtime on the window's thread.
  EXPECT_EQ(run.find("wrong-thread"), -1) << all;
  // Closing the window closed the web view and released every object of the runtime.
  EXPECT_NE(run.find("controller-closed"), -1) << all;
  EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
  EXPECT_EQ(run.find("timeout"), -1) << all;
  EXPECT_EQ(run.find("unknown step"), -1) << all;
}

// Without a loader beside it, the program loads the installed runtime itself: found through the
// runtime's registry entries (here per user) and its folder.
TEST(WindowsProgram, TheWindowRunsOnTheInstalledRuntimeThroughItsRegistryEntries) {
  clear_runtime_registry();
  ProgramRun run;
  const auto folder = run.dir.path() / "runtime" / "110.0.1587.40";
  std::filesystem::create_directories(folder / "EBWebView" / "x64");
  std::filesystem::copy_file(host_file(KIVO_WV2_STANDIN_RUNTIME),
                             folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  // Exactly the oldest runtime that serves the page's scheme.
  set_string(HKEY_CURRENT_USER, kClients, L"pv", L"110.0.1587.40");
  set_string(HKEY_CURRENT_USER, kClientState, L"EBWebView", folder.wstring());
  run.start(
      "request kivo://localhost/index.html\n"
      "message kivo://localhost/index.html {\"id\":1,\"cmd\":\"get_app_state\",\"args\":{}}\n"
      "wait-reply 1\n"
      "close\n");
  clear_runtime_registry();
  const std::string all = run.all();
  EXPECT_EQ(run.result.status.code, 0u) << run.result.err << all;
  EXPECT_EQ(run.line("runtime "), "runtime check-running=1 type=0");
  EXPECT_EQ(run.line("scheme "), "scheme kivo secure=1 authority=1 origins=kivo://localhost");
  EXPECT_EQ(run.line("response kivo://localhost/index.html "),
            "response kivo://localhost/index.html status=200 type=" +
                content_type_for("/index.html") + " body=1");
  auto r1 = run.reply(1);
  ASSERT_TRUE(r1) << all;
  EXPECT_EQ((*r1)["ok"], true);
  EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
}

// Without a loader beside it, the program's own loader honours the loader's variables and
// policies: a fixed runtime folder and a user data folder named by the variables, and browser
// arguments by the user's policy for the program, reach the runtime, which is loaded from that
// folder as a fixed one. A folder named by the machine's policy for every program that holds no
// runtime ends the program with 101, naming the folder.
TEST(WindowsProgram, OurOwnLoaderHonoursTheLoadersVariablesAndPolicies) {
  clear_runtime_registry();
  const std::wstring policies = L"Software\\Policies\\Microsoft\\Edge\\WebView2";
  auto clear = [&] {
    platform::unset_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER");
    platform::unset_env("WEBVIEW2_USER_DATA_FOLDER");
    RegDeleteTreeW(HKEY_CURRENT_USER, policies.c_str());
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, policies.c_str());
  };
  clear();
  {
    ProgramRun run;
    const auto folder = run.dir.path() / "fixed";
    ASSERT_TRUE(testing::place_stamped_runtime(
        host_file(KIVO_WV2_STANDIN_RUNTIME),
        folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll", {120, 0, 2210, 91}));
    const auto data = run.dir.path() / "data";
    ASSERT_TRUE(
        platform::set_env("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", platform::path_to_utf8(folder)));
    ASSERT_TRUE(platform::set_env("WEBVIEW2_USER_DATA_FOLDER", platform::path_to_utf8(data)));
    set_string(HKEY_CURRENT_USER, (policies + L"\\AdditionalBrowserArguments").c_str(),
               L"kivo-vpn-windows-client.exe", L"--lang=de");
    run.start("request kivo://localhost/index.html\nclose\n");
    clear();
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, 0u) << run.result.err << all;
    EXPECT_EQ(run.line("runtime "), "runtime check-running=1 type=1");
    EXPECT_EQ(run.line("user-data "), "user-data " + platform::path_to_utf8(data));
    EXPECT_EQ(run.line("arguments "), "arguments --lang=de");
    EXPECT_NE(run.line("response kivo://localhost/index.html ").find(" status=200 "),
              std::string::npos)
        << all;
  }
  {
    ProgramRun run;
    const auto empty = run.dir.path() / "empty";
    std::filesystem::create_directories(empty);
    set_string(HKEY_LOCAL_MACHINE, (policies + L"\\BrowserExecutableFolder").c_str(), L"*",
               empty.wstring());
    run.start("");
    clear();
    EXPECT_EQ(run.result.status.code, 101u);
    EXPECT_EQ(run.result.err,
              std::string(kMissing) + "the runtime folder " + platform::path_to_utf8(empty) +
                  " given by the policy HKLM\\Software\\Policies\\Microsoft\\Edge\\WebView2\\"
                  "BrowserExecutableFolder value * holds no runtime: 0x80070002)\n");
    EXPECT_EQ(run.find("environment-asked"), -1) << run.all();
  }
}

// At 125 % (120 DPI) the window's size and minimum are scaled: logical pixels stay the same.
TEST(WindowsProgram, TheWindowsSizeAndMinimumFollowTheScreensDpi) {
  clear_runtime_registry();
  constexpr wchar_t kDesktop[] = L"Control Panel\\Desktop";
  DWORD before = 0;
  DWORD size = sizeof before;
  const bool had = RegGetValueW(HKEY_CURRENT_USER, kDesktop, L"LogPixels", RRF_RT_REG_DWORD,
                                nullptr, &before, &size) == ERROR_SUCCESS;
  const DWORD dpi = 120;
  ASSERT_EQ(RegSetKeyValueW(HKEY_CURRENT_USER, kDesktop, L"LogPixels", REG_DWORD, &dpi, sizeof dpi),
            ERROR_SUCCESS);
  ProgramRun run(KIVO_WV2_STANDIN_LOADER);
  run.start("window\nresize 100 100\nclose\n");
  if (had) {
    RegSetKeyValueW(HKEY_CURRENT_USER, kDesktop, L"LogPixels", REG_DWORD, &before, sizeof before);
  } else {
    RegDeleteKeyValueW(HKEY_CURRENT_USER, kDesktop, L"LogPixels");
  }
  const std::string all = run.all();
  EXPECT_EQ(run.result.status.code, 0u) << run.result.err << all;
  const std::string window = run.line("window ");
  EXPECT_TRUE(window.starts_with("window title=Kivo VPN client=1475x950 bounds=1475x950 "))
      << window;
  EXPECT_NE(window.find(" dpi=120 "), std::string::npos) << window;
  EXPECT_TRUE(run.line("resized 100 100")
                  .starts_with("resized 100 100 title=Kivo VPN client=1200x800 bounds=1200x800 "))
      << all;
}

constexpr std::string_view kFailed = "failed to run Kivo VPN client: ";
constexpr std::string_view kShownWindow =
    "title=Kivo VPN client=1180x760 visible=1 foreground=1 small-icon=1 big-icon=1 ";

// The window is on the screen, in the page's colours, when the environment is first asked for, so
// a slow or silent runtime still shows one, and the web view is to start in the page's colour too
// (a colour the user set stays). A creation that fails, of the environment or of the web view, at
// the call or at its completion, is tried again as a whole, from the environment, for about 10 s;
// a missing runtime is not. A step the runtime leaves unanswered for 30 s fails too, and ends the
// series, whose time is shorter. What fails for good ends with 101, its text, and the window gone.
TEST(WindowsProgram, TheWindowComesFirstAndAFailedCreationIsTriedAgainAsAWhole) {
  constexpr std::string_view kBackground = "WEBVIEW2_DEFAULT_BACKGROUND_COLOR";
  struct Case {
    std::string name;
    std::string scenario;
    unsigned code;
    int fewest_environments, most_environments;
    std::string err;              // its start, or the whole text when it ends with a newline
    std::string user_background;  // the variable as the program finds it, if set
    std::string err_end = "";     // how the text ends
    unsigned clock_rate = 1;
  };
  const std::string page = "request kivo://localhost/index.html\nclose\n";
  const std::vector<Case> cases = {
      {"the runtime never answers; the window is closed", "create-never\n", 0, 1, 1, "", ""},
      {"the first environment fails", "create-fails-once 8007139f\n" + page, 0, 2, 2, "", ""},
      {"the first environment call fails", "create-call-fails-once 80004005\n" + page, 0, 2, 2, "",
       ""},
      // A browser of the same data folder still ending: the web view's creation refuses.
      {"the first web view finds the browser ending", "controller-fails-once 8007139f\n" + page, 0,
       2, 2, "", ""},
      {"the first web view finds the browser busy", "controller-fails-once 800700aa\n" + page, 0, 2,
       2, "", ""},
      {"the first web view call fails", "controller-call-fails-once 8007139f\n" + page, 0, 2, 2, "",
       ""},
      // The refused call's completion still comes, with a web view: it is closed, not shown.
      {"the first web view call fails and answers late",
       "controller-answers-late 8007139f\n" + page, 0, 2, 2, "", ""},
      // 200 to 500 ms apart for 10 s: at least 20 tries, fewer when each takes its time. On a
      // window clock five times faster, which makes as many.
      {"every environment fails", "create-result 8007139f\n" + page, 101, 10, 51,
       std::string(kFailed) + "the WebView2 environment could not be created (", "", "", 5},
      {"every web view fails", "controller-result 800700aa\n" + page, 101, 10, 51,
       std::string(kFailed) + "the web view could not be created: 0x800700aa\n", "", "", 5},
      {"the runtime is missing", "create-result 80070002\n" + page, 101, 1, 1,
       std::string(kFailed) + "the WebView2 runtime is missing or too old (", ""},
      {"the user's own web view background", page, 0, 1, 1, "", "FF336699"},
      // Its 30 s on a window clock ten times faster.
      {"the environment is never answered", "create-unanswered\n" + page, 101, 1, 1,
       std::string(kFailed) + "the WebView2 environment could not be created (", "",
       "): no answer within 30 s\n", 10},
      {"the web view is never answered", "controller-unanswered\n" + page, 101, 1, 1,
       std::string(kFailed) + "the web view could not be created: no answer within 30 s\n", "", "",
       10},
      {"the page's scripts are never answered", "scripts-unanswered\n" + page, 101, 1, 1,
       std::string(kFailed) +
           "the web view could not be set up: AddScriptToExecuteOnDocumentCreated failed: no "
           "answer within 30 s\n",
       "", "", 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.clock_rate = c.clock_rate;
    if (c.user_background.empty()) {
      ASSERT_TRUE(platform::unset_env(kBackground));
    } else {
      ASSERT_TRUE(platform::set_env(kBackground, c.user_background));
    }
    run.start(c.scenario);
    platform::unset_env(kBackground);
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << all;
    if (c.err.ends_with("\n")) {
      EXPECT_EQ(run.result.err, c.err);
    } else {
      EXPECT_TRUE(run.result.err.starts_with(c.err)) << run.result.err;
    }
    EXPECT_TRUE(run.result.err.ends_with(c.err_end)) << run.result.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.result.err, "");
    }
    const int environments = run.count("user-data ");
    EXPECT_GE(environments, c.fewest_environments) << all;
    EXPECT_LE(environments, c.most_environments) << all;
    EXPECT_TRUE(run.line("environment-asked ")
                    .starts_with("environment-asked " + std::string(kShownWindow)))
        << all;
    EXPECT_TRUE(run.line("environment-asked ").ends_with(" background=#07131a")) << all;
    const std::string background = c.user_background.empty() ? "FF07131A" : c.user_background;
    EXPECT_EQ(run.count("default-background " + background), environments) << all;
    if (c.code == 0 && c.fewest_environments == 2) {
      EXPECT_NE(run.line("response kivo://localhost/index.html ").find(" status=200 "),
                std::string::npos)
          << all;
      // One web view only: the one of the try that succeeded.
      EXPECT_EQ(run.count("navigate "), 1) << all;
      // Each web view is closed: a late one at once, the shown one with the window.
      EXPECT_EQ(run.count("controller-closed"), 1 + run.count("controller-late")) << all;
    }
    if (c.code == 101) {
      EXPECT_TRUE(run.result.err.ends_with("\n")) << run.result.err;
      EXPECT_EQ(run.find("navigate "), -1) << all;
    }
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back().substr(0, 11), "end live=0 ") << all;
    EXPECT_EQ(run.find("wrong-thread"), -1) << all;
  }
}

// The page's first document is served and the page has called in: it runs.
const std::string kPageRuns =
    "request kivo://localhost/index.html\n"
    "message kivo://localhost/index.html {\"id\":1,\"doc\":\"d1\",\"cmd\":\"get_app_state\","
    "\"args\":{}}\n"
    "wait-reply 1 d1\n";

// A page that stops answering, reported again at the runtime's own period of 15 s (on a window
// clock five times faster: 16 s apart).
const std::string kHungPage = "process-failed 2\npause 3200\nprocess-failed 2\n";

// A process of the web view that fails: the browser's makes environment and web view again and
// opens the page anew, the page's renderer's is reloaded, a page that stops answering is waited
// for (a reload comes only after 15 s of it), and what the runtime makes again itself is left to
// it.
TEST(WindowsProgram, AFailedProcessOfTheWebViewIsRecoveredByItsKind) {
  struct Case {
    std::string name;
    std::string failure;
    int environments, navigations, reloads;
    unsigned clock_rate = 1;
  };
  const std::vector<Case> cases = {
      {"the browser process exited", "process-failed 0\n", 2, 2, 0},
      {"the page's render process exited", "process-failed 1\n", 1, 1, 1},
      {"the page's render process stopped responding", "process-failed 2\n", 1, 1, 0},
      {"the page's render process stopped responding for 15 s", kHungPage, 1, 1, 1, 5},
      {"the GPU process exited", "process-failed 6\n", 1, 1, 0},
      // Both in one go: the reload that the first calls for cannot bring the browser back.
      {"the browser exits while the renderer's recovery waits", "process-failed 1,0\n", 2, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.clock_rate = c.clock_rate;
    // After the failure, the page (anew or as it was) still serves and answers.
    run.start(kPageRuns + c.failure +
              "request kivo://localhost/assets/index-CQxf95v6.js\n"
              "message kivo://localhost/index.html {\"id\":2,\"doc\":\"d2\",\"cmd\":"
              "\"get_app_state\",\"args\":{}}\n"
              "wait-reply 2 d2\n"
              "close\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, 0u) << run.result.err << all;
    EXPECT_EQ(run.result.err, "");
    EXPECT_EQ(run.count("user-data "), c.environments) << all;
    EXPECT_EQ(run.count("navigate kivo://localhost/index.html "), c.navigations) << all;
    EXPECT_EQ(run.count("reload"), c.reloads) << all;
    EXPECT_EQ(run.find("dead Reload"), -1) << all;
    if (c.reloads == 1) {
      // Reloaded after the last report it took: a hung page's second.
      const int reload = run.find("reload");
      const auto reports =
          std::count_if(run.lines.begin(), run.lines.begin() + std::max(reload, 0),
                        [](const std::string& l) { return l.starts_with("process-failed "); });
      EXPECT_EQ(reports, run.count("process-failed ")) << all;
    }
    const int failed = run.find("process-failed ");
    EXPECT_NE(failed, -1) << all;
    if (c.environments == 2) {
      // The new web view is set up as the first was, its scripts before its page.
      EXPECT_EQ(run.count("script "), 2) << all;
      EXPECT_EQ(run.count("filter kivo://localhost/* 0"), 2) << all;
      EXPECT_GT(run.find("run 1"), -1);
      int second_navigation = -1;
      for (int i = std::max(failed, 0); i < static_cast<int>(run.lines.size()); ++i) {
        if (run.lines[i].starts_with("navigate ")) {
          second_navigation = i;
          break;
        }
      }
      EXPECT_GT(second_navigation, failed) << all;
      if (second_navigation > failed) {
        EXPECT_EQ(run.lines[second_navigation],
                  "navigate kivo://localhost/index.html scripts-completed=1")
            << all;
      }
    }
    auto served = run.line("response kivo://localhost/assets/index-CQxf95v6.js ");
    EXPECT_NE(served.find(" status=200 "), std::string::npos) << all;
    auto r2 = run.reply(2, "d2");
    EXPECT_TRUE(r2 && (*r2)["ok"] == true) << all;
    EXPECT_EQ(run.find("timeout"), -1) << all;
    EXPECT_EQ(run.find("wrong-thread"), -1) << all;
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
  }
}

// A runtime whose processes fail in a loop ends the program with 101 and the failure named,
// rather than a window that starts again and again.
TEST(WindowsProgram, MoreThanThreeRecoveriesWithinAMinuteEndWith101) {
  struct Case {
    std::string name;
    std::string kind;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"the browser", "0", "the browser process exited"},
      {"the page's renderer", "1", "the page's render process exited"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    std::string scenario = "request kivo://localhost/index.html\n";
    for (int i = 0; i < 4; ++i) scenario += "process-failed " + c.kind + "\n";
    run.start(scenario + "close\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, 101u) << all;
    EXPECT_EQ(run.result.err, std::string(kFailed) + "the web view failed too often: " + c.failure +
                                  " after 3 recoveries within a minute\n");
    EXPECT_EQ(run.count("process-failed "), 4) << all;
    EXPECT_EQ(run.count("user-data "), c.kind == "0" ? 4 : 1) << all;
    EXPECT_EQ(run.count("reload"), c.kind == "1" ? 3 : 0) << all;
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back().substr(0, 11), "end live=0 ") << all;
  }
}

// The page's call of the process plug-in: the web view is closed before the process ends, and on a
// restart before the new copy starts, so the copy does not meet this one's browser still running;
// the copy that finds it ending anyway (its first web view refused) tries again and shows the page.
TEST(WindowsProgram, ExitAndRestartThroughThePageCloseTheWebViewFirst) {
  struct Case {
    std::string name;
    std::string command;
    unsigned code;
    std::string next_run;
  };
  const std::vector<Case> cases = {
      {"exit", "\"plugin:process|exit\",\"args\":{\"code\":7}", 7, ""},
      {"restart", "\"plugin:process|restart\",\"args\":{}", 0,
       "next-run\ncontroller-fails-once 8007139f\nrequest kivo://localhost/index.html\nclose\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.start(kPageRuns + "message kivo://localhost/index.html {\"id\":2,\"doc\":\"d1\",\"cmd\":" +
              c.command + "}\n" + c.next_run);
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << run.all();
    if (!c.next_run.empty()) {
      // The new copy runs on after this one ended.
      for (int i = 0; i < 600 && run.count("end ") < 2; ++i) {
        Sleep(100);
        run.reread();
      }
      const std::string started = run.line("run 2 pid=");
      if (started.starts_with("run 2 pid=")) {
        const DWORD pid = static_cast<DWORD>(std::stoul(started.substr(10)));
        if (HANDLE copy = OpenProcess(SYNCHRONIZE, FALSE, pid)) {
          WaitForSingleObject(copy, 30000);
          CloseHandle(copy);
        }
      }
      run.result.err = platform::read_file(run.dir.path() / "err.txt").value_or("");
    }
    const std::string all = run.all();
    EXPECT_EQ(run.result.err, "") << all;
    const int closed = run.find("controller-closed");
    EXPECT_NE(closed, -1) << all;
    EXPECT_LT(closed, run.find("end ")) << all;
    EXPECT_EQ(run.line("end "), "end live=0 closed=1 host-left=0") << all;
    if (!c.next_run.empty()) {
      const int second = run.find("run 2 ");
      EXPECT_NE(second, -1) << all;
      EXPECT_LT(closed, second) << all;
      EXPECT_EQ(run.count("controller-failed 0x8007139f"), 1) << all;
      const int served = run.find("response kivo://localhost/index.html status=200 ");
      int served_again = -1;
      for (int i = std::max(second, 0); i < static_cast<int>(run.lines.size()); ++i) {
        if (run.lines[i].starts_with("response kivo://localhost/index.html status=200 ")) {
          served_again = i;
        }
      }
      EXPECT_LT(served, second) << all;
      EXPECT_GT(served_again, second) << all;
      EXPECT_EQ(run.count("end live=0 closed=1 host-left=0"), 2) << all;
    }
  }
}

// A restart whose new copy cannot be started (the program's file moved away meanwhile) leaves this
// one running: its web view, closed for the new copy, is made again and opens the page afresh.
TEST(WindowsProgram, ARestartThatCannotStartTheNewCopyRunsOnWithItsPageAnew) {
  clear_runtime_registry();
  ProgramRun run(KIVO_WV2_STANDIN_LOADER);
  const auto moved = run.dir.path() / "moved";
  std::thread mover([&] {
    for (int i = 0; i < 600; ++i) {
      if (platform::read_file(run.report).value_or("").find("\nnavigate ") != std::string::npos) {
        MoveFileW(run.exe.wstring().c_str(), (run.dir.path() / "elsewhere.exe").wstring().c_str());
        platform::write_file_atomic(moved, "");
        return;
      }
      Sleep(100);
    }
  });
  run.start(kPageRuns + "wait-file " + platform::path_to_utf8(moved) +
            "\n"
            "message kivo://localhost/index.html {\"id\":2,\"doc\":\"d1\",\"cmd\":"
            "\"plugin:process|restart\",\"args\":{}}\n"
            "wait-closed\n"
            "request kivo://localhost/index.html\n"
            "message kivo://localhost/index.html {\"id\":3,\"doc\":\"d2\",\"cmd\":"
            "\"get_app_state\",\"args\":{}}\n"
            "wait-reply 3 d2\n"
            "close\n");
  mover.join();
  const std::string all = run.all();
  EXPECT_EQ(run.result.status.code, 0u) << run.result.err << all;
  EXPECT_EQ(run.result.err, "");
  EXPECT_FALSE(std::filesystem::exists(run.exe)) << "the program's file did not move";
  EXPECT_EQ(run.find("run 2 "), -1) << all;
  // Closed for the new copy, made again, and closed with the window at the end.
  EXPECT_EQ(run.count("controller-closed"), 2) << all;
  EXPECT_EQ(run.count("user-data "), 2) << all;
  EXPECT_EQ(run.count("navigate kivo://localhost/index.html "), 2) << all;
  EXPECT_EQ(run.count("response kivo://localhost/index.html status=200 "), 2) << all;
  auto r3 = run.reply(3, "d2");
  EXPECT_TRUE(r3 && (*r3)["ok"] == true) << all;
  EXPECT_EQ(run.find("timeout"), -1) << all;
  EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
}

// Once the page runs, one request that cannot be answered gets a 500 and a line on standard error,
// and the program goes on; before it, the program cannot have its page and ends with 101.
TEST(WindowsProgram, AFailedResponseAfterThePageRanIsA500NotTheEnd) {
  struct Case {
    std::string name;
    std::string before;  // the steps before the failure
    std::string method;
    unsigned code;
  };
  const std::vector<Case> cases = {
      {"the response cannot be made", kPageRuns, "CreateWebResourceResponse", 0},
      {"the response cannot be handed over", kPageRuns, "put_Response", 0},
      {"before the page ran", "request kivo://localhost/index.html\n", "put_Response", 101},
  };
  const std::string script = "kivo://localhost/assets/index-CQxf95v6.js";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.start(c.before + "fail-next " + c.method + " 8007000e\nrequest " + script +
              "\nrequest kivo://localhost/index.html\nclose\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << all;
    EXPECT_NE(run.find("failing " + c.method), -1) << all;
    if (c.code == 0) {
      EXPECT_EQ(run.result.err, "the page's request " + script + " could not be answered: " +
                                    c.method + " failed: 0x8007000e\n");
      EXPECT_TRUE(run.line("response " + script + " ")
                      .starts_with("response " + script + " status=500 type=text/plain "))
          << all;
      // The next request is served as ever.
      EXPECT_EQ(run.count("response kivo://localhost/index.html status=200 "), 2) << all;
    } else {
      EXPECT_EQ(run.result.err, std::string(kFailed) + "the page could not be served: " + c.method +
                                    " failed: 0x8007000e\n");
    }
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
  }
}

// A page opened again (in a web view made anew, reloaded by us or by itself) is a page that has not
// run yet: a document it cannot have ends the program with 101, as at the first start, instead of
// a blank window; once it has run, a request that fails is a 500 again.
TEST(WindowsProgram, APageOpenedAgainIsServedAsTheFirstWas) {
  struct Case {
    std::string name;
    std::string before;  // the steps before the failure
    unsigned code;
  };
  const std::string runs_again =
      "message kivo://localhost/index.html {\"id\":2,\"doc\":\"d2\",\"cmd\":\"get_app_state\","
      "\"args\":{}}\n"
      "wait-reply 2 d2\n";
  const std::vector<Case> cases = {
      {"after the browser exited", kPageRuns + "process-failed 0\n", 101},
      {"after the renderer exited", kPageRuns + "process-failed 1\n", 101},
      {"after the page reloaded itself", kPageRuns + "navigate kivo://localhost/index.html\n", 101},
      {"once the page opened again has run", kPageRuns + "process-failed 1\n" + runs_again, 0},
  };
  const std::string document = "kivo://localhost/index.html";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.start(c.before + "fail-next CreateWebResourceResponse 8007000e\nrequest " + document +
              "\nclose\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << all;
    EXPECT_EQ(run.count("failing CreateWebResourceResponse"), 1) << all;
    if (c.code == 0) {
      EXPECT_EQ(run.result.err, "the page's request " + document +
                                    " could not be answered: CreateWebResourceResponse failed: "
                                    "0x8007000e\n");
      EXPECT_EQ(run.count("response " + document + " status=500 type=text/plain "), 1) << all;
    } else {
      EXPECT_EQ(run.result.err, std::string(kFailed) +
                                    "the page could not be served: CreateWebResourceResponse "
                                    "failed: 0x8007000e\n");
    }
    EXPECT_EQ(run.find("timeout"), -1) << all;
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
  }
}

// A page that never calls in (its document never asked for or never finished, and no process
// reported failed) is reloaded after 30 s; when the page it brings does not call in either, the
// program ends with 101 and says so, instead of a blank window for ever. On a window clock five
// times faster where the reloaded page has to call in within its bound, ten where none does.
TEST(WindowsProgram, APageThatNeverCallsInIsReloadedOnceThenGivenUp) {
  struct Case {
    std::string name;
    std::string silence;
    unsigned code;
    int silent_pages;
    unsigned clock_rate;
  };
  const std::vector<Case> cases = {
      {"the first page never calls in", "page-silent-once\n", 0, 1, 5},
      {"no page ever calls in", "page-silent\n", 101, 2, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.clock_rate = c.clock_rate;
    run.start(c.silence + kPageRuns + "close\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << all;
    EXPECT_EQ(run.count("page-silent"), c.silent_pages) << all;
    // Reloaded in the same web view, once.
    EXPECT_EQ(run.count("user-data "), 1) << all;
    EXPECT_EQ(run.count("navigate kivo://localhost/index.html "), 1) << all;
    EXPECT_EQ(run.count("reload"), 1) << all;
    EXPECT_LT(run.find("page-silent"), run.find("reload")) << all;
    if (c.code == 0) {
      EXPECT_EQ(run.result.err, "");
      auto r1 = run.reply(1, "d1");
      EXPECT_TRUE(r1 && (*r1)["ok"] == true) << all;
    } else {
      EXPECT_EQ(run.result.err, std::string(kFailed) +
                                    "the page could not be opened: no answer within 30 s\n");
    }
    EXPECT_EQ(run.find("timeout"), -1) << all;
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
  }
}

// A document opened earlier runs on until the next one commits and may still call: it is answered,
// but only the document opened last, by the mark the host gave it, tells that the page runs. After
// F5 or the window's own reload of a hung page, a late call of the old document leaves the new page
// loading: one that never calls in is reloaded, and a document it cannot have ends the program as
// at the first start. The pages call in before they load, as on real machines. On a window clock
// ten times faster (five where a hung page's reports come 16 s apart).
TEST(WindowsProgram, OnlyTheDocumentOpenedLastTellsThatThePageRuns) {
  struct Case {
    std::string name;
    std::string reopen;  // how the page is opened again
    unsigned code;
    int reloads;
    unsigned clock_rate = 10;
  };
  const std::string late_call =
      "late-message kivo://localhost/index.html {\"id\":2,\"doc\":\"d1\",\"cmd\":"
      "\"get_app_state\",\"args\":{}}\n"
      "wait-reply 2 d1\n";
  // The new document never calls in: it is reloaded, and the page it brings runs.
  const std::string reloaded_runs =
      "wait-reload\n"
      "message kivo://localhost/index.html {\"id\":1,\"doc\":\"d3\",\"cmd\":\"get_app_state\","
      "\"args\":{}}\n"
      "wait-reply 1 d3\n";
  const std::string cannot_be_served =
      "fail-next CreateWebResourceResponse 8007000e\nrequest kivo://localhost/index.html\n";
  const std::string f5 = "navigate kivo://localhost/index.html\n";
  const std::vector<Case> cases = {
      {"F5, a late call of the old page, a new page that never calls in",
       f5 + late_call + reloaded_runs, 0, 1},
      {"the hung page reloaded, a late call of it, a new page that never calls in",
       kHungPage + late_call + reloaded_runs, 0, 2, 5},
      {"F5, a late call of the old page, a document the new page cannot have",
       f5 + late_call + cannot_be_served, 101, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.clock_rate = c.clock_rate;
    run.start("load-after-first-call\n" + kPageRuns + c.reopen + "close\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << all;
    if (c.code == 0) {
      EXPECT_EQ(run.result.err, "");
      auto again = run.reply(1, "d3");
      EXPECT_TRUE(again && (*again)["ok"] == true) << all;
    } else {
      EXPECT_EQ(run.result.err, std::string(kFailed) +
                                    "the page could not be served: CreateWebResourceResponse "
                                    "failed: 0x8007000e\n");
    }
    // The old document's late call is answered all the same.
    auto late = run.reply(2, "d1");
    EXPECT_TRUE(late && (*late)["ok"] == true) << all;
    EXPECT_EQ(run.count("reload"), c.reloads) << all;
    EXPECT_EQ(run.count("user-data "), 1) << all;
    // Each document the host opened got a mark of its own once it loaded.
    std::vector<std::string> marks;
    for (const auto& l : run.lines) {
      if (l.starts_with("posted {\"page\":")) marks.push_back(l);
    }
    EXPECT_EQ(std::set<std::string>(marks.begin(), marks.end()).size(), marks.size()) << all;
    EXPECT_EQ(run.find("timeout"), -1) << all;
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
  }
}

// A browser that exits while the window is made, here while the page's scripts are added, fails
// that try like any other creation failure, whatever became of the scripts' answer (already on
// its way, failed, or never given): the next try makes the window. Only when it exits at every
// try does the series end the program (on a window clock five times faster).
TEST(WindowsProgram, ABrowserThatExitsWhileTheWindowIsMadeIsOneMoreTry) {
  struct Case {
    std::string exit;
    unsigned code;
    unsigned clock_rate = 1;
  };
  const std::vector<Case> cases = {
      {"queued", 0},
      {"failed", 0},
      {"unanswered", 0},
      {"unanswered always", 101, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exit);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.clock_rate = c.clock_rate;
    run.start("scripts-browser-exits " + c.exit + "\n" + kPageRuns + "close\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << all;
    EXPECT_NE(run.find("browser-exits "), -1) << all;
    if (c.code == 0) {
      EXPECT_EQ(run.result.err, "");
      EXPECT_EQ(run.count("user-data "), 2) << all;
      EXPECT_EQ(run.count("browser-exits "), 1) << all;
      // The page scripts' success reached the host after the exit: the browser refused the page.
      EXPECT_EQ(run.find("dead Navigate") != -1, c.exit == "queued") << all;
      EXPECT_EQ(run.count("navigate kivo://localhost/index.html "), 1) << all;
      auto r1 = run.reply(1, "d1");
      EXPECT_TRUE(r1 && (*r1)["ok"] == true) << all;
      EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0")
          << all;
    } else {
      EXPECT_EQ(run.result.err,
                std::string(kFailed) +
                    "the web view could not be set up: AddScriptToExecuteOnDocumentCreated failed: "
                    "the browser process exited\n");
      EXPECT_GE(run.count("user-data "), 10) << all;
      EXPECT_EQ(run.find("navigate "), -1) << all;
    }
    EXPECT_EQ(run.find("timeout"), -1) << all;
  }
}

// A page whose document cannot be loaded is a page that cannot be opened at once: it is reloaded,
// and when the reloaded one cannot be loaded either the program ends with 101 and says so. A
// navigation that ends cancelled (replaced by another, or stopped) is left to the page's bound.
TEST(WindowsProgram, APageWhoseDocumentCannotBeLoadedIsReloadedAtOnce) {
  struct Case {
    std::string name;
    std::string failing;
    unsigned code;
    std::string err;
    unsigned clock_rate = 1;
  };
  const std::vector<Case> cases = {
      {"the first document cannot be loaded", "navigation-fails-once 16\n", 0, ""},
      {"no document can be loaded", "navigation-fails 16\n", 101,
       std::string(kFailed) +
           "the page could not be opened: its document could not be loaded (web error status "
           "16)\n"},
      {"every navigation ends cancelled", "navigation-fails 14\n", 101,
       std::string(kFailed) + "the page could not be opened: no answer within 30 s\n", 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.clock_rate = c.clock_rate;
    run.start(c.failing + kPageRuns + "close\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << all;
    EXPECT_EQ(run.result.err, c.err);
    EXPECT_EQ(run.count("reload"), 1) << all;
    EXPECT_EQ(run.count("navigation-failed "), c.code == 0 ? 1 : 2) << all;
    EXPECT_EQ(run.count("user-data "), 1) << all;
    if (c.code == 0) {
      auto r1 = run.reply(1, "d1");
      EXPECT_TRUE(r1 && (*r1)["ok"] == true) << all;
    }
    EXPECT_EQ(run.find("timeout"), -1) << all;
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
  }
}

// No wait is left without its bound: a timer the machine refuses fails the try whose step it was
// to bound (the next try makes the window), and when no timer can be set at all the program ends
// with 101 and says so, without a window waiting for ever.
TEST(WindowsProgram, AWaitThatCannotBeBoundedFailsItsTry) {
  struct Case {
    std::string name;
    std::string refused;
    unsigned code;
    int environments;
  };
  const std::vector<Case> cases = {
      {"the web view's bound", "timer-refused environment\n", 0, 2},
      {"the page scripts' bound", "timer-refused controller\n", 0, 2},
      {"the first page's bound", "timer-refused scripts\n", 0, 2},
      {"every timer", "timers-refused\n", 101, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.start(c.refused + kPageRuns + "close\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, c.code) << run.result.err << all;
    EXPECT_EQ(run.find("timers-not-intercepted"), -1) << all;
    EXPECT_EQ(run.count("user-data "), c.environments) << all;
    if (c.code == 0) {
      EXPECT_EQ(run.result.err, "");
      EXPECT_EQ(run.count("timer-refused"), 1) << all;
      auto r1 = run.reply(1, "d1");
      EXPECT_TRUE(r1 && (*r1)["ok"] == true) << all;
      EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0")
          << all;
    } else {
      EXPECT_TRUE(run.result.err.starts_with(std::string(kFailed) +
                                             "the WebView2 environment could not be created ("))
          << run.result.err;
      EXPECT_TRUE(run.result.err.ends_with(
          "): no timer could bound the wait for it: SetTimer failed: error 1450\n"))
          << run.result.err;
    }
  }
}

// A step of the web view's set-up, or a later one the page's safety rests on, that the runtime
// refuses ends the program with 101 and names the step, instead of a blank window or one that can
// leave the page. While the window is made (up to the page's first opening) such a refusal, as of
// a browser that exited meanwhile, fails the try: the series of tries ends it. On a window clock
// ten times faster.
TEST(WindowsProgram, AStepTheRuntimeRefusesEndsWith101AndSaysWhich) {
  struct Case {
    std::string method;
    std::string steps;  // after the first navigation
    bool while_made;
  };
  const std::vector<Case> cases = {
      {"put_IsVisible", "", true},
      {"put_AreDevToolsEnabled", "", true},
      {"add_NavigationStarting", "", true},
      {"add_NavigationCompleted", "", true},
      {"add_FrameNavigationStarting", "", true},
      {"add_WebResourceRequested", "", true},
      {"AddWebResourceRequestedFilter", "", true},
      {"AddScriptToExecuteOnDocumentCreated", "", true},
      {"Navigate", "", true},
      {"put_Response", "request kivo://localhost/index.html\n", false},
      {"put_Cancel", "navigate https://example.com/\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    clear_runtime_registry();
    ProgramRun run(KIVO_WV2_STANDIN_LOADER);
    run.clock_rate = 10;
    run.start("fail " + c.method + " 8007139f\n" + c.steps + "close\n");
    const std::string all = run.all();
    EXPECT_EQ(run.result.status.code, 101u) << run.result.err << all;
    EXPECT_TRUE(run.result.err.starts_with(kFailed)) << run.result.err;
    EXPECT_NE(run.result.err.find(c.method + " failed: 0x8007139f\n"), std::string::npos)
        << run.result.err;
    EXPECT_NE(run.find("failing " + c.method), -1) << all;
    if (c.while_made) {
      EXPECT_GE(run.count("user-data "), 2) << all;
    } else {
      EXPECT_EQ(run.count("user-data "), 1) << all;
    }
    EXPECT_EQ(run.lines.empty() ? "" : run.lines.back(), "end live=0 closed=1 host-left=0") << all;
  }
}

// A loader whose runtime is a preview channel reports it after the version; the window runs on it.
TEST(WindowsProgram, APreviewChannelOfTheLoaderServesThePage) {
  clear_runtime_registry();
  ProgramRun run(KIVO_WV2_STANDIN_LOADER);
  run.start("version 120.0.6099.71 beta\nrequest kivo://localhost/index.html\nclose\n");
  const std::string all = run.all();
  EXPECT_EQ(run.result.status.code, 0u) << run.result.err << all;
  EXPECT_NE(run.line("response kivo://localhost/index.html ").find(" status=200 "),
            std::string::npos)
      << all;
}

// No usable runtime: the program ends with 101 and says why, without a window.
TEST(WindowsProgram, WithoutAUsableRuntimeItEndsWith101AndSaysSo) {
  struct Case {
    std::string name;
    std::string loader;    // stand-in put beside the program as WebView2Loader.dll
    std::wstring machine;  // per-machine "pv"
    std::string scenario;
    std::string why;  // after kMissing
  };
  const std::vector<Case> cases = {
      {"no runtime at all", "", L"", "", "no runtime is installed)"},
      {"a loader without its entry", KIVO_WV2_STANDIN_LOADER_NO_CREATE, L"", "",
       "WebView2Loader.dll has no CreateCoreWebView2EnvironmentWithOptions)"},
      {"the loader finds no runtime", KIVO_WV2_STANDIN_LOADER, L"", "version missing\n",
       "no installed runtime was found, 0x80070002)"},
      {"the loader's runtime is too old", KIVO_WV2_STANDIN_LOADER, L"", "version 109.0.1518.78\n",
       "the runtime 109.0.1518.78 is older than 110.0.1587.40)"},
      {"environment creation finds no runtime", KIVO_WV2_STANDIN_LOADER, L"",
       "create-result 80070002\n", ""},
      {"the installed runtime is too old", "", L"109.0.1518.78", "",
       "the runtime 109.0.1518.78 is older than 110.0.1587.40)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clear_runtime_registry();
    ProgramRun run(c.loader);
    if (!c.machine.empty()) {
      set_string(HKEY_LOCAL_MACHINE, kMachineClients, L"pv", c.machine);
      set_string(HKEY_LOCAL_MACHINE, kMachineClientState, L"EBWebView",
                 (run.dir.path() / "runtime").wstring());
    }
    run.start(c.scenario);
    clear_runtime_registry();
    EXPECT_EQ(run.result.status.code, 101u);
    EXPECT_TRUE(run.result.err.starts_with(std::string(kMissing) + c.why)) << run.result.err;
    EXPECT_TRUE(run.result.err.ends_with(")\n")) << run.result.err;
    EXPECT_EQ(run.find("controller-requested"), -1) << run.all();
  }
}

std::atomic<int> g_console_interrupts{0};
std::atomic<int> g_console_breaks{0};
BOOL WINAPI count_console_interrupt(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  ++(event == CTRL_C_EVENT ? g_console_interrupts : g_console_breaks);
  return TRUE;
}

// Whether the process is attached to this process's console.
bool on_console(DWORD pid) {
  DWORD pids[64];
  const DWORD n = GetConsoleProcessList(pids, 64);
  return std::find(pids, pids + std::min<DWORD>(n, 64), pid) != pids + std::min<DWORD>(n, 64);
}

// Started from a console, without standard handles of its own, the program takes that console
// for its start-up texts. The console's Ctrl+C and Ctrl+Break do not end it, and once its page
// runs it lets go of the console, whose closing can then not end it either: it ends with 0 when
// its window closes.
TEST(WindowsProgram, TheConsoleItWasStartedFromDoesNotEndIt) {
  clear_runtime_registry();
  ProgramRun run(KIVO_WV2_STANDIN_LOADER);
  const auto interrupted = run.dir.path() / "interrupted";
  const auto released = run.dir.path() / "released";
  std::string scenario = "request kivo://localhost/index.html\n";
  scenario += "wait-file " + platform::path_to_utf8(interrupted) + "\n";
  scenario +=
      "message kivo://localhost/index.html "
      "{\"id\":1,\"doc\":\"d\",\"cmd\":\"get_app_state\",\"args\":{}}\n";
  scenario += "wait-reply 1\n";
  scenario += "wait-file " + platform::path_to_utf8(released) + "\nclose\n";
  run.prepare(scenario);
  const HANDLE saved[] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                          GetStdHandle(STD_ERROR_HANDLE)};
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  SetConsoleCtrlHandler(&count_console_interrupt, TRUE);
  auto restore = [&] {
    SetConsoleCtrlHandler(&count_console_interrupt, FALSE);
    FreeConsole();
    SetStdHandle(STD_INPUT_HANDLE, saved[0]);
    SetStdHandle(STD_OUTPUT_HANDLE, saved[1]);
    SetStdHandle(STD_ERROR_HANDLE, saved[2]);
  };
  // No standard handles: as from a console's prompt.
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION child{};
  std::wstring command = L"\"" + run.exe.wstring() + L"\"";
  if (!CreateProcessW(run.exe.wstring().c_str(), command.data(), nullptr, nullptr, FALSE, 0,
                      nullptr, run.dir.path().wstring().c_str(), &startup, &child)) {
    restore();
    FAIL() << "CreateProcessW: " << GetLastError();
  }
  auto wait_for = [&](std::string_view prefix) {
    for (int i = 0; i < 600; ++i) {
      run.reread();
      if (run.find(prefix) != -1) return true;
      if (WaitForSingleObject(child.hProcess, 100) == WAIT_OBJECT_0) return false;
    }
    return false;
  };
  const bool page = wait_for("response kivo://localhost/index.html ");
  const bool attached = on_console(child.dwProcessId);
  g_console_interrupts = 0;
  g_console_breaks = 0;
  const BOOL sent_c = GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
  // Wine's console does not make Ctrl+Break for all of its processes; Windows does.
  const BOOL sent_break = GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0);
  for (int i = 0; i < 100 && (g_console_interrupts < 1 || (sent_break && g_console_breaks < 1));
       ++i) {
    Sleep(50);
  }
  // Long enough for a default handler to have ended it.
  const bool survived = WaitForSingleObject(child.hProcess, 1000) == WAIT_TIMEOUT;
  platform::write_file_atomic(interrupted, "");
  const bool answered = survived && wait_for("posted {\"doc\":\"d\"");
  const bool still_attached = on_console(child.dwProcessId);
  platform::write_file_atomic(released, "");
  const DWORD ended = WaitForSingleObject(child.hProcess, 60000);
  DWORD code = 0;
  GetExitCodeProcess(child.hProcess, &code);
  if (ended != WAIT_OBJECT_0) TerminateProcess(child.hProcess, 1);
  CloseHandle(child.hProcess);
  CloseHandle(child.hThread);
  restore();

  run.reread();
  const std::string all = run.all();
  ASSERT_TRUE(page) << all;
  EXPECT_TRUE(attached) << "the program did not take the console over";
  EXPECT_TRUE(sent_c);
  EXPECT_EQ(g_console_interrupts, 1);
  EXPECT_EQ(g_console_breaks, sent_break ? 1 : 0);
  EXPECT_TRUE(survived) << "ended with 0x" << std::hex << code << "\n" << all;
  EXPECT_TRUE(answered) << all;
  EXPECT_FALSE(still_attached) << "the program kept the console after its page ran";
  EXPECT_EQ(ended, WAIT_OBJECT_0);
  EXPECT_EQ(code, 0u) << all;
}

TEST(WindowsProgram, AStateFileThatCannotBeParsedEndsItAtTheFirstStep) {
  const std::string broken = "{\"deviceId\": \"d-1\", \"token\": ";
  std::filesystem::create_directories(state_file().parent_path());
  ASSERT_TRUE(platform::write_file_atomic(state_file(), broken));
  auto run = platform::system_process_runner().run(program(), {});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->status.code, 101u);
  EXPECT_TRUE(run->err.starts_with("failed to load app state")) << run->err;
  EXPECT_NE(run->err.find("STATE_PARSE_FAILED"), std::string::npos) << run->err;
  EXPECT_EQ(run->err.find("window host"), std::string::npos) << run->err;
  EXPECT_EQ(platform::read_file(state_file()).value_or(""), broken);
  std::filesystem::remove(state_file());
}

}  // namespace
}  // namespace kivo::shell

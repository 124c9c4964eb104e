// The Windows program file (under Wine): its version block, icon group, manifest and subsystem;
// its start-up, which loads the client state (making state.json on a first start); and its window
// on a stand-in of the WebView2 runtime (testing/webview2-standin), which plays a scenario of page
// requests, web messages, navigations and window changes and reports what the host did. Without a
// usable runtime the program ends with 101 and says so. A state file that cannot be parsed ends it
// at the first step, with the file left as it was. The test runs in a Wine prefix of its own, so
// the roaming folder and the registry it changes are nobody else's.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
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

  explicit ProgramRun(std::string_view loader = {}) {
    std::filesystem::copy_file(program(), exe);
    if (!loader.empty()) {
      std::filesystem::copy_file(host_file(std::string(loader)), dir.path() / "WebView2Loader.dll");
    }
  }

  void start(const std::string& scenario) {
    const auto file = dir.path() / "scenario.txt";
    ASSERT_TRUE(platform::write_file_atomic(file, scenario));
    ASSERT_TRUE(platform::set_env("KIVO_WV2_STANDIN_SCENARIO", platform::path_to_utf8(file)));
    ASSERT_TRUE(platform::set_env("KIVO_WV2_STANDIN_REPORT", platform::path_to_utf8(report)));
    // The program's first window may start Wine's desktop process, which would keep a captured
    // output pipe open long after the program ended: its output goes to files.
    platform::RunOptions options;
    options.hidden = false;
    options.output = platform::OutputMode::Files;
    options.stdout_file = dir.path() / "out.txt";
    options.stderr_file = dir.path() / "err.txt";
    options.timeout = std::chrono::seconds(120);
    auto ran = platform::system_process_runner().run(exe, {}, options);
    lines = lines_of(platform::read_file(report).value_or(""));
    ASSERT_TRUE(ran) << ran.error() << all();
    result = *ran;
    result.out = platform::read_file(options.stdout_file).value_or("");
    result.err = platform::read_file(options.stderr_file).value_or("");
  }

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
  // The answer the host posted to the page for call `id`.
  std::optional<json::Value> reply(std::uint64_t id) const {
    for (const auto& l : lines) {
      if (!l.starts_with("posted ")) continue;
      auto v = json::parse_value(std::string_view(l).substr(7));
      if (v && v->is_object() && v->contains("reply") && (*v)["reply"] == id) return *v;
    }
    return std::nullopt;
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
      "message kivo://localhost/index.html {\"id\":1,\"cmd\":\"get_app_state\",\"args\":{}}\n"
      "message kivo://localhost/index.html {\"id\":2,\"cmd\":\"set_tunnel_mode\",\"args\":{}}\n"
      "message kivo://localhost/index.html "
      "{\"id\":3,\"cmd\":\"plugin:window|set_title\",\"args\":{\"title\":\"x\"}}\n"
      "message kivo://localhost/index.html "
      "{\"id\":4,\"cmd\":\"plugin:opener|open_url\",\"args\":{\"url\":\"https://example.com/\"}}\n"
      "message https://example.com/ "
      "{\"id\":5,\"cmd\":\"plugin:opener|open_url\",\"args\":{\"url\":\"https://example.com/\"}}\n"
      "message https://example.com/ {\"id\":6,\"cmd\":\"get_app_state\",\"args\":{}}\n"
      "wait-reply 1\n"
      "wait-reply 2\n"
      "wait-reply 3\n"
      "wait-reply 4\n"
      "wait-reply 5\n"
      "wait-reply 6\n"
      "message-then-reload kivo://localhost/index.html "
      "{\"id\":7,\"cmd\":\"plugin:window|set_title\",\"args\":{}}\n"
      "message kivo://localhost/index.html "
      "{\"id\":8,\"cmd\":\"plugin:window|set_title\",\"args\":{}}\n"
      "wait-reply 8\n"
      "navigate https://example.com/\n"
      "navigate http://localhost/index.html\n"
      "new-window https://example.com/\n"
      "window\n"
      "resize 400 300\n"
      "resize 1300 900\n"
      "close\n");
  const std::string all = run.all();
  EXPECT_EQ(run.result.status.code, 0u) << run.result.err << all;
  EXPECT_EQ(run.result.err, "");

  // The environment: the installed runtime, a data folder under the local application data, the
  // page's scheme registered and no option interface claimed that the host does not have.
  EXPECT_EQ(run.line("loader "), "loader browser-folder=(null)");
  const auto local = platform::known_folder(platform::KnownFolder::LocalAppData).value();
  EXPECT_EQ(run.line("user-data "),
            "user-data " + platform::path_to_utf8(local / "ru.vantiro.kivovpn" / "EBWebView"));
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
  // The answer for the page that went away is dropped; the next page's answer arrives.
  EXPECT_FALSE(run.reply(7)) << all;
  EXPECT_TRUE(run.reply(8)) << all;

  // Only the local page is shown; nothing opens a window.
  EXPECT_EQ(run.line("navigation https://example.com/"),
            "navigation https://example.com/ cancel=1");
  EXPECT_EQ(run.line("navigation http://localhost/"),
            "navigation http://localhost/index.html cancel=1");
  EXPECT_EQ(run.line("new-window "), "new-window https://example.com/ handled=1 opened=0");

  // The window: its title, size and icons; the web view follows its client area; never smaller
  // than the minimum.
  const std::string window = run.line("window ");
  EXPECT_TRUE(
      window.starts_with("window title=Kivo VPN client=1180x760 bounds=1180x760 visible=1 "))
      << window;
  EXPECT_NE(window.find("visible=1 foreground=1 small-icon=1 big-icon=1 dpi=96"), std::string::npos)
      << window;
  EXPECT_TRUE(run.line("resized 400 300")
                  .starts_with("resized 400 300 title=Kivo VPN client=960x640 bounds=960x640 "))
      << all;
  EXPECT_TRUE(run.line("resized 1300 900")
                  .starts_with("resized 1300 900 title=Kivo VPN client=1300x900 bounds=1300x900 "))
      << all;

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

// Finding the WebView2 runtime: the installed one through its updater's registry entries, or a
// fixed runtime folder, as the loader's variables and policies say (a fake registry and
// environment), with the runtime stand-in as the runtime's library in folders of the test's own;
// and the variables and policies themselves, read from the process's environment and the registry
// (Wine's, in the test's own prefix).
#include "webview2_runtime.hpp"

#include <gtest/gtest.h>

#include <windows.h>

#include <array>
#include <string>
#include <vector>

#include "kivo/platform/paths.hpp"
#include "kivo/platform/testing/fake_environment.hpp"
#include "kivo/platform/testing/fake_registry.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "stamped_runtime.hpp"

namespace kivo::shell {
namespace {

// Client id of the stable channel. The tests put it below both `Clients`, which gives the version,
// and `ClientState`, which gives the folder, so the two entries of one install are paired by root
// and id.
constexpr const char* kStable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kBeta = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";

// Turns a path given at build time into one that Windows calls accept. Slashes become backslashes,
// and a path from the host's root gets the drive letter by which Wine shows that root:
// "/build/rt.dll" becomes "Z:\build\rt.dll", while "C:/build/rt.dll" just becomes
// "C:\build\rt.dll". The path must not be empty, since its first character is read.
std::filesystem::path host_file(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return platform::path_from_utf8(path.front() == '\\' ? "Z:" + path : path);
}

// One runtime as the updater would have registered it. `machine` picks the registry root, and
// `version` is both the registered version and the name of the folder. Without `has_library` the
// folders are still made and the entries still written, so that the missing library is the one
// thing wrong with the install.
struct Install {
  bool machine;
  const char* client;
  std::string version;
  bool has_library;  // the version's folder holds the runtime's library
};

// A set of installs and what the search must make of them. `chosen` indexes `installs`, and
// `libraries` in the test too, as that is filled in the same order.
struct Case {
  std::string name;
  std::vector<Install> installs;
  int chosen;         // the index of the install used, or -1
  std::string error;  // then: a part of the text
};

TEST(WebView2Runtime, TheInstalledRuntimeIsFoundThroughItsRegistryEntries) {
  // The rows set the search's orders against each other. Within a channel the machine's install
  // comes before the user's, even when the user's is newer (120 is taken over 121). The channel
  // counts for more than the root: a user's stable runtime at index 1 is taken over a machine-wide
  // beta at index 0. An install that is too old or has no library is passed over, and its reason
  // shows in the error when nothing else serves. The version 110.0.1587.40 itself is accepted, so
  // the lower bound is inclusive.
  const std::vector<Case> cases = {
      {"per machine and per user: the machine's",
       {{true, kStable, "120.0.2210.91", true}, {false, kStable, "121.0.2277.83", true}},
       0,
       ""},
      {"a broken first install falls through to the next",
       {{true, kStable, "120.0.2210.91", false}, {false, kStable, "120.0.2210.91", true}},
       1,
       ""},
      {"one too old falls through to the next",
       {{true, kStable, "109.0.1518.78", true}, {false, kStable, "110.0.1587.40", true}},
       1,
       ""},
      {"a preview channel only", {{false, kBeta, "121.0.2277.4", true}}, 0, ""},
      {"a stable runtime before a preview channel",
       {{true, kBeta, "121.0.2277.4", true}, {false, kStable, "120.0.2210.91", true}},
       1,
       ""},
      {"the only one is too old",
       {{true, kStable, "109.0.1518.78", true}},
       -1,
       "the runtime 109.0.1518.78 is older than 110.0.1587.40"},
      {"the only one cannot be loaded",
       {{false, kBeta, "121.0.2277.4", false}},
       -1,
       "cannot be loaded"},
      {"none", {}, -1, "no runtime is installed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder and registry are made anew for each case, so that no install of an earlier row can be
    // found by a later one.
    platform::testing::TempDir dir;
    platform::testing::FakeRegistry registry;
    std::vector<std::filesystem::path> libraries;
    for (std::size_t i = 0; i < c.installs.size(); ++i) {
      const Install& install = c.installs[i];
      // The index keeps apart two installs of the same version, as in the second row. In a shared
      // folder the second install's library would also make the first one loadable.
      const auto folder = dir.path() / ("install-" + std::to_string(i)) / install.version;
      const auto library = folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
      std::filesystem::create_directories(library.parent_path());
      if (install.has_library) {
        std::filesystem::copy_file(host_file(KIVO_WV2_STANDIN_RUNTIME), library);
      }
      libraries.push_back(library);
      // The updater's machine-wide entries are in the 32-bit view of the registry, which 64-bit
      // Windows keeps below WOW6432Node. The user's Software key has no such split.
      const std::string root = install.machine ? "HKLM\\SOFTWARE\\WOW6432Node" : "HKCU\\Software";
      const std::string id(install.client);
      registry.set_string(root + "\\Microsoft\\EdgeUpdate\\Clients\\" + id, "pv", install.version);
      registry.set_string(root + "\\Microsoft\\EdgeUpdate\\ClientState\\" + id, "EBWebView",
                          platform::path_to_utf8(folder));
    }
    // No loader beside the program: the program's folder is an empty one.
    const auto program = dir.path() / "program";
    std::filesystem::create_directories(program);
    // Left empty, so that no variable overrides the search and the registry entries alone decide.
    platform::testing::FakeEnvironment environment;
    auto runtime =
        find_webview2_runtime(program / "kivo-vpn-windows-client.exe", registry, environment);
    if (c.chosen < 0) {
      // A failed ASSERT leaves the whole test, not just this row, so the rows after it do not run.
      ASSERT_FALSE(runtime);
      EXPECT_TRUE(runtime.error().starts_with(kRuntimeMissingText)) << runtime.error();
      EXPECT_NE(runtime.error().find(c.error), std::string::npos) << runtime.error();
      continue;
    }
    ASSERT_TRUE(runtime) << runtime.error();
    // The path tells which install was taken, as every copied library has the same content. With
    // no loader beside the program, the runtime's own entry point is filled in and the
    // loader-style one stays null.
    EXPECT_EQ(runtime->where, platform::path_to_utf8(libraries[c.chosen]));
    EXPECT_NE(runtime->create_internal, nullptr);
    EXPECT_EQ(runtime->create_with_options, nullptr);
  }
}

// Serves both as the program's file name and as the value name below a policy's key, because a
// policy meant for one program is stored under that program's file name.
constexpr const char* kProgramName = "kivo-vpn-windows-client.exe";
// Has no root, so that the tests can put HKLM or HKCU in front, or open it below a real root key.
constexpr const char* kPolicies = "Software\\Policies\\Microsoft\\Edge\\WebView2";

// Builds the text by which a policy is named as the source of a setting, which must match to the
// letter. For HKCU, "UserDataFolder" and "*" it gives "the policy
// HKCU\Software\Policies\Microsoft\Edge\WebView2\UserDataFolder value *".
std::string policy(const std::string& root, const std::string& setting, const std::string& name) {
  return "the policy " + root + "\\" + kPolicies + "\\" + setting + " value " + name;
}

// A fixed runtime folder named by the variable or a policy is loaded from there, its library
// checked as the installed one's; a folder that holds no usable runtime fails, naming it, and the
// installed runtime is never taken in its place.
TEST(WebView2Runtime, AFixedRuntimeFolderIsLoadedFromThereOrFailsNamingIt) {
  struct Case {
    std::string name;
    bool by_policy;       // the user's policy ("rt"), else WEBVIEW2_BROWSER_EXECUTABLE_FOLDER
    std::string folder;   // below the test's folder
    std::string library;  // "" none, "plain" the stand-in without a version, else its version
    std::string error;    // the end of the text, or "" when it is loaded
  };
  // The second row's 110.0.1587.40 is the oldest version accepted. The last row's library has a
  // good version and is still refused, so there it is the folder's place below Edge\Application
  // that decides. The codes are Windows errors as HRESULTs: 0x80070002 is "file not found",
  // 0x80070032 is "not supported".
  const std::vector<Case> cases = {
      {"by the variable", false, "fixed\\120", "120.0.2210.91", ""},
      {"by a policy, relative to the program's folder", true, "program\\rt", "110.0.1587.40", ""},
      {"a folder without a runtime", false, "empty", "", "holds no runtime: 0x80070002)"},
      {"a runtime that is too old", false, "old", "109.0.1518.78",
       "holds the runtime 109.0.1518.78, older than 110.0.1587.40)"},
      {"a library without a version", false, "plain", "plain", "has no version)"},
      {"a browser's own folder", false, "Microsoft\\Edge\\Application\\120.0.2210.91",
       "120.0.2210.91", "is a browser's installation, not a runtime: 0x80070032)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempDir dir;
    const auto program = dir.path() / "program";
    std::filesystem::create_directories(program);
    const auto folder = (dir.path() / c.folder).lexically_normal();
    const auto dll = folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    // Made even when no library goes in, so that the row without a runtime meets an existing but
    // empty folder.
    std::filesystem::create_directories(folder);
    if (c.library == "plain") {
      std::filesystem::create_directories(dll.parent_path());
      std::filesystem::copy_file(host_file(KIVO_WV2_STANDIN_RUNTIME), dll);
    } else if (!c.library.empty()) {
      // A version block keeps each part in 16 bits, hence the narrowing, which a braced list would
      // reject without the casts. "109.0.1518.78" becomes {109, 0, 1518, 78}. A row with a
      // malformed version throws here.
      auto v = parse_runtime_version(c.library).value();
      ASSERT_TRUE(
          testing::place_stamped_runtime(host_file(KIVO_WV2_STANDIN_RUNTIME), dll,
                                         {static_cast<WORD>(v[0]), static_cast<WORD>(v[1]),
                                          static_cast<WORD>(v[2]), static_cast<WORD>(v[3])}));
    }
    // A usable installed runtime that must not serve in the folder's place.
    const auto installed = dir.path() / "installed";
    std::filesystem::create_directories(installed / "EBWebView" / "x64");
    std::filesystem::copy_file(host_file(KIVO_WV2_STANDIN_RUNTIME),
                               installed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    platform::testing::FakeRegistry registry;
    registry.set_string(std::string("HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\") + kStable,
                        "pv", "120.0.2210.91");
    registry.set_string(
        std::string("HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\") + kStable, "EBWebView",
        platform::path_to_utf8(installed));
    platform::testing::FakeEnvironment environment;
    std::string source;
    if (c.by_policy) {
      // The relative "rt" must resolve to program\rt below the test's folder, where this row has
      // put its library. Counted from the current directory it would miss it.
      registry.set_string(std::string("HKCU\\") + kPolicies + "\\BrowserExecutableFolder",
                          kProgramName, "rt");
      source = policy("HKCU", "BrowserExecutableFolder", kProgramName);
    } else {
      environment.set("WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", platform::path_to_utf8(folder));
      source = "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER";
    }
    auto runtime = find_webview2_runtime(program / kProgramName, registry, environment);
    if (!c.error.empty()) {
      ASSERT_FALSE(runtime);
      // The start proves which folder was tried and who named it, and the end gives the reason.
      // The program's-folder row, too, is reported by its resolved path, never by "rt".
      EXPECT_TRUE(
          runtime.error().starts_with(std::string(kRuntimeMissingText) + " (the runtime folder " +
                                      platform::path_to_utf8(folder) + " given by " + source))
          << runtime.error();
      EXPECT_TRUE(runtime.error().ends_with(c.error)) << runtime.error();
      continue;
    }
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(runtime->where, platform::path_to_utf8(dll));
    // The installed runtime would report the evergreen type, so this and the path together show
    // that the named folder was used.
    EXPECT_EQ(runtime->runtime_type, webview2::kRuntimeTypeFixed);
    EXPECT_NE(runtime->create_internal, nullptr);
  }
}

// The user data folder and the browser arguments given from outside are handed on with the
// runtime; a relative folder counts from the program's folder. The installed runtime is searched
// by the channels and in the order the overrides say.
TEST(WebView2Runtime, TheOverridesChooseTheChannelAndReachTheEnvironment) {
  // The three searches below share one registry and one environment, and the settings pile up:
  // what the second search sets still holds for the third.
  platform::testing::TempDir dir;
  const auto program = dir.path() / "program";
  std::filesystem::create_directories(program);
  platform::testing::FakeRegistry registry;
  // The order gives the indices into `libraries`: 0 is the stable runtime, 1 the beta.
  const char* channels[] = {kStable, kBeta};
  std::vector<std::filesystem::path> libraries;
  // Both channels get the same version and root, so nothing but the channel order can decide
  // between them.
  for (const char* id : channels) {
    const auto folder = dir.path() / id;
    libraries.push_back(folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    std::filesystem::create_directories(libraries.back().parent_path());
    std::filesystem::copy_file(host_file(KIVO_WV2_STANDIN_RUNTIME), libraries.back());
    registry.set_string(std::string("HKCU\\Software\\Microsoft\\EdgeUpdate\\Clients\\") + id, "pv",
                        "120.0.2210.91");
    registry.set_string(std::string("HKCU\\Software\\Microsoft\\EdgeUpdate\\ClientState\\") + id,
                        "EBWebView", platform::path_to_utf8(folder));
  }
  platform::testing::FakeEnvironment environment;
  auto runtime = find_webview2_runtime(program / kProgramName, registry, environment);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(runtime->where, platform::path_to_utf8(libraries[0]));
  EXPECT_EQ(runtime->runtime_type, webview2::kRuntimeTypeEvergreen);
  // No folder given is an absent value, while no arguments given is an empty string.
  EXPECT_EQ(runtime->user_data_folder, std::nullopt);
  EXPECT_EQ(runtime->browser_arguments, "");

  // "1" turns the search round to canary, dev, beta, stable. The first two are not installed, so
  // beta is now found before stable.
  environment.set("WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "1");
  // Counted from the program's folder: program\..\data is the folder `data` beside `program`.
  environment.set("WEBVIEW2_USER_DATA_FOLDER", "..\\data");
  registry.set_string(std::string("HKLM\\") + kPolicies + "\\AdditionalBrowserArguments", "*",
                      "--lang=de");
  runtime = find_webview2_runtime(program / kProgramName, registry, environment);
  ASSERT_TRUE(runtime) << runtime.error();
  EXPECT_EQ(runtime->where, platform::path_to_utf8(libraries[1]));
  EXPECT_EQ(runtime->user_data_folder, (dir.path() / "data").lexically_normal());
  EXPECT_EQ(runtime->browser_arguments, "--lang=de");

  // Only channels that are not installed: nothing serves in their place.
  environment.set("WEBVIEW2_RELEASE_CHANNELS", "2,3");
  // 2 is dev and 3 is canary. The preference set above still holds, so the error names them in the
  // reversed order, Canary before Dev.
  runtime = find_webview2_runtime(program / kProgramName, registry, environment);
  ASSERT_FALSE(runtime);
  EXPECT_EQ(runtime.error(), std::string(kRuntimeMissingText) +
                                 " (no runtime of the release channels Canary, Dev is installed)");
}

// Joins the channels in search order, such as "dev,stable". The names are indexed by the enum's
// value, so they must stay in its order, stable 0 to canary 3; a new channel needs a name here as
// well.
std::string channel_list(const std::vector<ReleaseChannel>& channels) {
  static constexpr const char* kNames[] = {"stable", "beta", "dev", "canary"};
  std::string out;
  for (ReleaseChannel c : channels) {
    out += (out.empty() ? "" : ",") + std::string(kNames[static_cast<int>(c)]);
  }
  return out;
}

// Puts value and source into one text, so that a single comparison checks both what was chosen and
// where it came from.
std::string described(const std::optional<LoaderSetting>& setting) {
  return setting ? setting->value + " from " + setting->source : "(none)";
}

// The loader's variables and policies, each setting on its own: its variable when set, else the
// machine's policy before the user's, the program's own value before the one for every program.
TEST(WebView2Loader, VariablesAndPoliciesApplyInTheDocumentedOrder) {
  // One variable or policy value to set before a case. `name` is not used for a variable, and
  // `value` is not used for a REG_DWORD, which is written as the number 1.
  struct Given {
    std::string where;    // "env", "HKLM" or "HKCU"
    std::string setting;  // the variable or the policy's key
    std::string name;     // the policy's value name
    std::string value;
    DWORD type = REG_SZ;
  };
  // The defaults are what is expected when nothing is given, so a row states just what differs.
  // The members are filled by position: a row that expects other channels must first spell out the
  // three "(none)".
  struct Case {
    std::string name;
    std::vector<Given> given;
    std::string folder = "(none)", data = "(none)", arguments = "(none)";
    std::string channels = "stable,beta,dev,canary";
  };
  const std::string bef = "BrowserExecutableFolder";
  // The channel rows fix how two settings for one order combine. The variables come first, then
  // each root in turn, the search kind before the preference: in HKLM a kind of 0 beats a
  // preference of 1, but HKLM's preference beats HKCU's kind. A channel list selects without
  // ordering: "2,0" searched in reverse gives dev, stable. In "3, x ,9" the 3 is canary, and both
  // other entries count as stable, which is listed once.
  const std::vector<Case> cases = {
      {"nothing given", {}},
      {"the user's policy for the program",
       {{"HKCU", bef, kProgramName, "C:\\u"}},
       "C:\\u from " + policy("HKCU", bef, kProgramName)},
      {"the machine's policy before the user's, even one for every program",
       {{"HKCU", bef, kProgramName, "C:\\u"}, {"HKLM", bef, "*", "C:\\m"}},
       "C:\\m from " + policy("HKLM", bef, "*")},
      {"the program's own value before the one for every program",
       {{"HKLM", bef, "*", "C:\\all"}, {"HKLM", bef, kProgramName, "C:\\own"}},
       "C:\\own from " + policy("HKLM", bef, kProgramName)},
      {"the variable before every policy",
       {{"HKLM", bef, kProgramName, "C:\\m"},
        {"env", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "", "C:\\v"}},
       "C:\\v from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"},
      {"an empty variable or value is none",
       {{"env", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "", ""},
        {"HKLM", bef, kProgramName, ""},
        {"HKCU", bef, "*", "C:\\u"}},
       "C:\\u from " + policy("HKCU", bef, "*")},
      {"another program's value, or one that is not a string, is none",
       {{"HKLM", bef, "other.exe", "C:\\o"}, {"HKCU", bef, kProgramName, "1", REG_DWORD}}},
      {"every setting from its own source",
       {{"env", "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", "", "C:\\v"},
        {"HKCU", "UserDataFolder", kProgramName, "D:\\data"},
        {"HKLM", "AdditionalBrowserArguments", "*", "--lang=de"}},
       "C:\\v from WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",
       "D:\\data from " + policy("HKCU", "UserDataFolder", kProgramName),
       "--lang=de from " + policy("HKLM", "AdditionalBrowserArguments", "*")},
      {"the user data folder never for every program",
       {{"HKLM", "UserDataFolder", "*", "D:\\all"}}},
      {"the variables of the data folder and the arguments",
       {{"env", "WEBVIEW2_USER_DATA_FOLDER", "", "D:\\v"},
        {"HKLM", "UserDataFolder", kProgramName, "D:\\m"},
        {"env", "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "", "--a"},
        {"HKLM", "AdditionalBrowserArguments", kProgramName, "--b"}},
       "(none)",
       "D:\\v from WEBVIEW2_USER_DATA_FOLDER",
       "--a from WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"},
      {"the release channel preference reverses the search",
       {{"HKCU", "ReleaseChannelPreference", "*", "1"}},
       "(none)",
       "(none)",
       "(none)",
       "canary,dev,beta,stable"},
      {"the search kind before the preference it replaced, per root",
       {{"HKLM", "ChannelSearchKind", kProgramName, "0"},
        {"HKLM", "ReleaseChannelPreference", kProgramName, "1"}}},
      {"the machine's preference before the user's search kind",
       {{"HKCU", "ChannelSearchKind", kProgramName, "0"},
        {"HKLM", "ReleaseChannelPreference", "*", "1"}},
       "(none)",
       "(none)",
       "(none)",
       "canary,dev,beta,stable"},
      {"the preference's variable",
       {{"env", "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "", "1"}},
       "(none)",
       "(none)",
       "(none)",
       "canary,dev,beta,stable"},
      {"the search kind's variable before the preference's",
       {{"env", "WEBVIEW2_CHANNEL_SEARCH_KIND", "", "0"},
        {"env", "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE", "", "1"}}},
      {"the release channels, in the search kind's order",
       {{"HKLM", "ReleaseChannels", "*", "2,0"}, {"HKCU", "ChannelSearchKind", "*", "1"}},
       "(none)",
       "(none)",
       "(none)",
       "dev,stable"},
      {"an entry that names no channel counts as the stable one",
       {{"HKCU", "ReleaseChannels", kProgramName, "3, x ,9"}},
       "(none)",
       "(none)",
       "(none)",
       "stable,canary"},
      {"the channels' variable before their policy",
       {{"HKLM", "ReleaseChannels", kProgramName, "3"},
        {"env", "WEBVIEW2_RELEASE_CHANNELS", "", "1"},
        {"env", "WEBVIEW2_CHANNEL_SEARCH_KIND", "", "1"}},
       "(none)",
       "(none)",
       "(none)",
       "beta"},
  };
  // Must name every variable that a row sets; one left out would stay set and leak into the rows
  // after it.
  const char* variables[] = {
      "WEBVIEW2_BROWSER_EXECUTABLE_FOLDER",    "WEBVIEW2_USER_DATA_FOLDER",
      "WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS", "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE",
      "WEBVIEW2_CHANNEL_SEARCH_KIND",          "WEBVIEW2_RELEASE_CHANNELS"};
  // The path helper serves here, and for the names and values below, as a plain conversion from
  // UTF-8 to the wide text that the registry calls take.
  const std::wstring policies = platform::path_from_utf8(kPolicies).wstring();
  // Removes the variables from the process and the whole policy key from both real roots, not from
  // fakes. The results are not checked, since the key need not exist, as before the first row.
  auto clear = [&] {
    for (const char* v : variables) platform::unset_env(v);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, policies.c_str());
    RegDeleteTreeW(HKEY_CURRENT_USER, policies.c_str());
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, whatever the one before it set.
    clear();
    for (const Given& g : c.given) {
      if (g.where == "env") {
        ASSERT_TRUE(platform::set_env(g.setting, g.value));
        continue;
      }
      // Each setting is a key of its own below the policies, and the value's name says for which
      // program it is, "*" standing for every program.
      const std::wstring key = policies + L"\\" + platform::path_from_utf8(g.setting).wstring();
      const std::wstring name = platform::path_from_utf8(g.name).wstring();
      const std::wstring text = platform::path_from_utf8(g.value).wstring();
      const DWORD number = 1;
      const LSTATUS status =
          g.type == REG_DWORD
              ? RegSetKeyValueW(g.where == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                key.c_str(), name.c_str(), REG_DWORD, &number, sizeof number)
              : RegSetKeyValueW(g.where == "HKLM" ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER,
                                key.c_str(), name.c_str(), REG_SZ, text.c_str(),
                                static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
      ASSERT_EQ(status, ERROR_SUCCESS);
    }
    // Reads the real environment and registry, so this also covers the platform's own readers,
    // which the tests with fakes pass by. The program is given by its bare file name, the form in
    // which the policies name it.
    const LoaderOverrides got =
        loader_overrides(platform::system_environment(), platform::system_registry(), kProgramName);
    EXPECT_EQ(described(got.browser_folder), c.folder);
    EXPECT_EQ(described(got.user_data_folder), c.data);
    EXPECT_EQ(described(got.browser_arguments), c.arguments);
    EXPECT_EQ(channel_list(got.channels), c.channels);
  }
  // Keeps the last row's settings from reaching whatever runs later in this process or reads the
  // same registry.
  clear();
}

// Parts left out count as 0, and a channel name after the number is accepted but dropped, so a
// beta compares by its number alone.
TEST(WebView2Runtime, VersionsCompareByTheirNumbersAndMayNameAPreviewChannel) {
  using V = std::array<unsigned long, 4>;
  EXPECT_EQ(parse_runtime_version("120.0.2210.91"), (V{120, 0, 2210, 91}));
  EXPECT_EQ(parse_runtime_version("120.0.6099.71 beta"), (V{120, 0, 6099, 71}));
  EXPECT_EQ(parse_runtime_version("110"), (V{110, 0, 0, 0}));
  // As text "9" would sort after "40"; as numbers 9 is less.
  EXPECT_LT(*parse_runtime_version("110.0.1587.9"), *parse_runtime_version("110.0.1587.40"));
  // Refused are an empty text, a fifth part, an empty part, anything but digits in a part, and a
  // suffix that is not one space and a lower-case channel name: a lone space, two spaces, a
  // capital or a digit at the end.
  for (const char* bad : {"", "120.0.2210.91.1", "120..1", "v120", "120.0 ", "120.0 Beta",
                          "120.0  beta", "120.0 beta1", "120.0.x"}) {
    EXPECT_FALSE(parse_runtime_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::shell

// Finding the installed WebView2 runtime through its updater's registry entries (a fake registry),
// with the runtime stand-in as the runtime's library in folders of the test's own.
#include "webview2_runtime.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kivo/platform/paths.hpp"
#include "kivo/platform/testing/fake_registry.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

namespace kivo::shell {
namespace {

constexpr const char* kStable = "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr const char* kBeta = "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";

std::filesystem::path host_file(std::string path) {
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  return platform::path_from_utf8(path.front() == '\\' ? "Z:" + path : path);
}

struct Install {
  bool machine;
  const char* client;
  std::string version;
  bool has_library;  // the version's folder holds the runtime's library
};

struct Case {
  std::string name;
  std::vector<Install> installs;
  int chosen;         // the index of the install used, or -1
  std::string error;  // then: a part of the text
};

TEST(WebView2Runtime, TheInstalledRuntimeIsFoundThroughItsRegistryEntries) {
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
    platform::testing::TempDir dir;
    platform::testing::FakeRegistry registry;
    std::vector<std::filesystem::path> libraries;
    for (std::size_t i = 0; i < c.installs.size(); ++i) {
      const Install& install = c.installs[i];
      const auto folder = dir.path() / ("install-" + std::to_string(i)) / install.version;
      const auto library = folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
      std::filesystem::create_directories(library.parent_path());
      if (install.has_library) {
        std::filesystem::copy_file(host_file(KIVO_WV2_STANDIN_RUNTIME), library);
      }
      libraries.push_back(library);
      const std::string root = install.machine ? "HKLM\\SOFTWARE\\WOW6432Node" : "HKCU\\Software";
      const std::string id(install.client);
      registry.set_string(root + "\\Microsoft\\EdgeUpdate\\Clients\\" + id, "pv", install.version);
      registry.set_string(root + "\\Microsoft\\EdgeUpdate\\ClientState\\" + id, "EBWebView",
                          platform::path_to_utf8(folder));
    }
    // No loader beside the program: the program's folder is an empty one.
    const auto program = dir.path() / "program";
    std::filesystem::create_directories(program);
    auto runtime = find_webview2_runtime(program, registry);
    if (c.chosen < 0) {
      ASSERT_FALSE(runtime);
      EXPECT_TRUE(runtime.error().starts_with(kRuntimeMissingText)) << runtime.error();
      EXPECT_NE(runtime.error().find(c.error), std::string::npos) << runtime.error();
      continue;
    }
    ASSERT_TRUE(runtime) << runtime.error();
    EXPECT_EQ(runtime->where, platform::path_to_utf8(libraries[c.chosen]));
    EXPECT_NE(runtime->create_internal, nullptr);
    EXPECT_EQ(runtime->create_with_options, nullptr);
  }
}

TEST(WebView2Runtime, VersionsCompareByTheirNumbersAndMayNameAPreviewChannel) {
  using V = std::array<unsigned long, 4>;
  EXPECT_EQ(parse_runtime_version("120.0.2210.91"), (V{120, 0, 2210, 91}));
  EXPECT_EQ(parse_runtime_version("120.0.6099.71 beta"), (V{120, 0, 6099, 71}));
  EXPECT_EQ(parse_runtime_version("110"), (V{110, 0, 0, 0}));
  EXPECT_LT(*parse_runtime_version("110.0.1587.9"), *parse_runtime_version("110.0.1587.40"));
  for (const char* bad : {"", "120.0.2210.91.1", "120..1", "v120", "120.0 ", "120.0 Beta",
                          "120.0  beta", "120.0 beta1", "120.0.x"}) {
    EXPECT_FALSE(parse_runtime_version(bad)) << bad;
  }
}

}  // namespace
}  // namespace kivo::shell

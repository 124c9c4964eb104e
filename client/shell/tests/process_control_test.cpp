// The system's process control closes the window's web view before the process ends and before a
// successor starts, and makes it again when the successor could not be started.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kivo/shell/plugins.hpp"

namespace kivo::shell {
namespace {

class SystemProcessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_webview_shutdown(WebViewShutdown{[this] { steps.push_back("close"); },
                                         [this] { steps.push_back("reopen"); }});
  }
  void TearDown() override { set_webview_shutdown(std::nullopt); }
  std::vector<std::string> steps;
};

TEST_F(SystemProcessControlTest, ASuccessorStartsOnlyOnceTheWebViewIsClosed) {
  struct Case {
    const char* name;
    bool starts;
    std::vector<std::string> steps;
  };
  const Case cases[] = {
      {"it starts", true, {"close", "start"}},
      {"it cannot be started: the window gets its web view back",
       false,
       {"close", "start", "reopen"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    steps.clear();
    auto started =
        system_process_control().start_successor([&]() -> std::expected<void, std::string> {
          steps.push_back("start");
          if (!c.starts) return std::unexpected(std::string("no such program"));
          return {};
        });
    EXPECT_EQ(started.has_value(), c.starts);
    EXPECT_EQ(steps, c.steps);
  }
  // Without a window there is nothing to close.
  set_webview_shutdown(std::nullopt);
  steps.clear();
  EXPECT_TRUE(
      system_process_control().start_successor([] { return std::expected<void, std::string>{}; }));
  EXPECT_TRUE(steps.empty());
}

TEST_F(SystemProcessControlTest, ExitClosesTheWebViewThenEndsWithTheCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  set_webview_shutdown(WebViewShutdown{[] { std::fputs("web view closed\n", stderr); }, {}});
  EXPECT_EXIT(system_process_control().exit(7), ::testing::ExitedWithCode(7), "web view closed");
}

}  // namespace
}  // namespace kivo::shell

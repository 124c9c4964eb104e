/*
 * Tests the tool helpers in two ways: the CSV parsing on literal listings, and the process runs
 * through the fixture's fake runner. That runner answers with whatever on_run was last given and
 * records its calls, so a test can check both the result drawn from an output and the exact
 * command and options used to get it.
 */
#include "common/common.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/engine_test_support.hpp"

namespace kivo::service {
namespace {

using platform::testing::failed_output;
using platform::testing::ok_output;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Covers quoted and bare fields. Spaces inside quotes are kept and an empty quoted field is still
// a field, whereas an unclosed quote, a blank line or an empty bare field gives none.
TEST(FirstCsvField, Cases) {
  struct Case {
    const char* line;
    std::optional<std::string> field;
  };
  for (const auto& c : {
           Case{R"("xray.exe","1234","Services","0","10,240 K")", "xray.exe"},
           Case{"xray.exe,1234", "xray.exe"},
           Case{"  xray.exe  ", "xray.exe"},
           Case{R"("" ,"1")", ""},
           Case{R"("  spaced name.exe  ","1")", "  spaced name.exe  "},
           Case{R"("xray.exe,1234)", std::nullopt},
           Case{"", std::nullopt},
           Case{"   \t", std::nullopt},
           Case{" ,1234", std::nullopt},
       }) {
    EXPECT_EQ(first_csv_field(c.line), c.field) << c.line;
  }
}

TEST(FindConflictingVpnProcesses, FirstSpellingOfEachInOrder) {
  // Mixes in what the parser must get past: a second spelling of a name already found, an empty
  // line, an unclosed quote, a bare field ending in \n alone, and a last line without a newline.
  // openvpn-gui.exe must not be reported, because whole names are compared and not prefixes.
  std::string listing =
      "\"svchost.exe\",\"100\",\"Services\",\"0\",\"1 K\"\r\n"
      "\"NordVPN.exe\",\"200\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"openvpn.exe\",\"300\",\"Console\",\"1\",\"1 K\"\r\n"
      "\"nordvpn.exe\",\"201\",\"Console\",\"1\",\"1 K\"\r\n"
      "\r\n"
      "\"unterminated\r\n"
      "wireguard.exe,400\n"
      "\"openvpn-gui.exe\",\"500\"\n"
      "\"ExpressVPN.EXE\",\"600\"";
  EXPECT_THAT(find_conflicting_vpn_processes(listing),
              ElementsAre("NordVPN.exe", "openvpn.exe", "wireguard.exe", "ExpressVPN.EXE"));
  // The INFO line has no comma, so the whole sentence becomes the field, and it equals no known
  // name.
  EXPECT_THAT(find_conflicting_vpn_processes(
                  "INFO: No tasks are running which match the specified criteria.\r\n"),
              IsEmpty());
  // These three clients are missing from the listing above, so that together the checks reach the
  // whole table of known names.
  for (const char* name : {"itopvpn.exe", "protonvpn.exe", "surfshark.exe"}) {
    EXPECT_THAT(find_conflicting_vpn_processes(std::string("\"") + name + "\",\"1\""),
                ElementsAre(name));
  }
}

class SystemToolsTest : public testing::EngineFixture {};

TEST_F(SystemToolsTest, ProcessIsRunningAsksTasklistForTheId) {
  runner.on_run([](const auto&) {
    return ok_output("\"xray.exe\",\"1234\",\"Services\",\"0\",\"10,240 K\"\r\n");
  });
  EXPECT_TRUE(process_is_running(ctx(), 1234));
  // The id anywhere in the output counts, even as part of another number.
  EXPECT_TRUE(process_is_running(ctx(), 23));
  EXPECT_FALSE(process_is_running(ctx(), 99));

  // The first recorded call is the one for 1234; the later ids come after it.
  auto call = runner.calls().front();
  EXPECT_EQ(call.program, tool("tasklist"));
  EXPECT_THAT(call.args, ElementsAre("/FI", "PID eq 1234", "/FO", "CSV", "/NH"));
  EXPECT_EQ(call.options.output, platform::OutputMode::Capture);
  EXPECT_EQ(call.options.stdin_mode, platform::StdinMode::Null);
  EXPECT_TRUE(call.options.hidden);

  // The text of this run holds the id, but the failed exit status must decide before any output is
  // searched.
  runner.on_run([](const auto&) { return failed_output(1, "", "1234"); });
  EXPECT_FALSE(process_is_running(ctx(), 1234));
  // Here the tool does not start at all, which also has to read as not running.
  runner.on_run([](const auto&) -> std::expected<platform::RunResult, std::string> {
    return std::unexpected(std::string("not found"));
  });
  EXPECT_FALSE(process_is_running(ctx(), 1234));
}

TEST_F(SystemToolsTest, RunHiddenOutput) {
  struct Case {
    std::expected<platform::RunResult, std::string> result;
    std::optional<std::string> output;
  };
  // Trimming affects the ends only, and the stray byte 0xFF becomes U+FFFD (EF BF BD). A failed
  // run gives nothing even though it printed text.
  for (auto& c : std::vector<Case>{
           {ok_output("  route table\r\n\r\n"), "route table"},
           {ok_output("bad \xFF byte"), "bad \xEF\xBF\xBD byte"},
           {ok_output(" \r\n\t"), std::nullopt},
           {failed_output(1, "error text", "output"), std::nullopt},
           {std::unexpected(std::string("cannot start")), std::nullopt},
       }) {
    // Capturing c by reference works because the run happens within the same iteration, and the
    // next on_run replaces the handler.
    runner.on_run([&](const auto&) { return c.result; });
    EXPECT_EQ(run_hidden_output(ctx(), "route", {"print", "0.0.0.0"}), c.output);
  }
  // The arguments are the same in each case, so the first call can stand for the others.
  auto call = runner.calls().front();
  EXPECT_EQ(call.line(), "route print 0.0.0.0");
  EXPECT_EQ(call.options.stdin_mode, platform::StdinMode::Null);
  EXPECT_TRUE(call.options.hidden);
}

}  // namespace
}  // namespace kivo::service

/*
 * Runs the probe against a fixture that fakes the port listeners, the clock, the resolver and the
 * tools, and compares whole error texts and command lines. The cases follow the probe's own order:
 * waiting for the inbound, refusing a foreign listener, starting curl, and reporting a failed
 * fetch with its snapshots. No real time passes, because the pauses are only recorded by the fake
 * clock, whose sleep hook can also change the fixture between two looks. The last test covers the
 * line trimming that the snapshots use.
 */
#include "full_tunnel/full_tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "full_tunnel/tests/route_test_support.hpp"

namespace kivo::service {
namespace {

using platform::testing::failed_output;
using platform::testing::ok_output;
using testing::answer;
using ::testing::ElementsAre;
using testing::Fixture;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunAnswer;
using namespace std::chrono_literals;

// Uses the default inbound address, so the lines match only while the fixture's probe port is
// 18089.
std::string curl_line(const settings::ProbeTarget& target) {
  std::string line = "curl.exe";
  for (const auto& a : probe_arguments(target)) line += " " + a;
  return line;
}

const std::string kFirst(settings::probe_targets[0].label);
const std::string kExplanation(kProbeTimeoutExplanation);

TEST(ProbeFullTunnel, FetchesBothTargetsThroughTheProbeInbound) {
  Fixture f;
  int checks_until_open = 3;
  f.port_is_open = false;
  // The count goes from 3 to 2 on the first pause and to 1 on the second, which opens the port, so
  // the third look is the first to find it open.
  f.clock.on_sleep([&] { f.port_is_open = --checks_until_open <= 1; });
  auto ctx = f.context();
  ASSERT_TRUE(probe_full_tunnel(ctx, "203.0.113.7", Fixture::kXrayPid));
  EXPECT_EQ(f.port_checks, 3);
  EXPECT_THAT(f.clock.sleeps(), ElementsAre(100ms, 100ms));
  EXPECT_THAT(f.runner.lines(), ElementsAre(curl_line(settings::probe_targets[0]),
                                            curl_line(settings::probe_targets[1])));
  const auto& first = settings::probe_targets[0];
  // Spelled out word by word, because curl_line is itself built from probe_arguments and would
  // follow any change there.
  EXPECT_THAT(
      f.runner.calls()[0].args,
      ElementsAre("--silent", "--show-error", "--ssl-no-revoke", "--proxy",
                  "http://127.0.0.1:18089", "--resolve",
                  std::string(first.host) + ":443:" + std::string(first.pinned_address),
                  "--connect-timeout", "8", "--max-time", "12", "-I", std::string(first.url)));
  EXPECT_EQ(f.runner.calls()[0].options.stdin_mode, platform::StdinMode::Null);
}

TEST(ProbeFullTunnel, GivesUpWhenNothingListens) {
  Fixture f;
  f.port_is_open = false;
  auto ctx = f.context();
  auto r = probe_full_tunnel(ctx, "203.0.113.7", Fixture::kXrayPid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "XRAY_PROXY_PROBE_FAILED: Xray probe HTTP inbound did not open on 127.0.0.1:18089");
  // The first look comes before any pause, so 50 looks need only 49 pauses.
  EXPECT_EQ(f.port_checks, 50);
  EXPECT_EQ(f.clock.sleeps().size(), 49u);
  EXPECT_TRUE(f.runner.calls().empty());
}

// The attack: a local user listens on the probe inbound's port, beside Xray's inbound or in its
// place. The probe sends nothing there.
TEST(ProbeFullTunnel, AttackAnotherProcessOnTheProbeInboundGetsNoProbe) {
  // With true the foreign process listens beside Xray, with false it is alone on the port; both
  // must give the same error.
  for (bool xray_listens : {true, false}) {
    Fixture f;
    f.port_is_open = xray_listens;
    f.squatter = platform::PortListener{666, "evil.exe"};
    auto ctx = f.context();
    auto r = probe_full_tunnel(ctx, "203.0.113.7", Fixture::kXrayPid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(),
              "XRAY_PROXY_PROBE_FAILED: Xray TUN engine could not use local HTTP probe port "
              "127.0.0.1:18089: held by process 666 (evil.exe)");
    // One look is enough: a foreign listener ends the wait at once instead of being polled until
    // it goes away.
    EXPECT_EQ(f.port_checks, 1);
    EXPECT_TRUE(f.runner.calls().empty());
  }
}

TEST(ProbeFullTunnel, CurlThatCannotStartFailsWithoutDiagnostics) {
  Fixture f;
  answer(f.runner, {{"curl.exe", RunAnswer(std::unexpect, "program not found")}});
  auto ctx = f.context();
  auto r = probe_full_tunnel(ctx, "203.0.113.7", Fixture::kXrayPid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "XRAY_PROXY_PROBE_FAILED: could not run " + kFirst +
                           " full tunnel HTTPS probe: program not found");
  // The single call is curl itself, so neither tasklist nor route was started for the report.
  EXPECT_EQ(f.runner.calls().size(), 1u);
}

TEST(ProbeFullTunnel, FailedFetchCarriesRoutingSnapshots) {
  Fixture f;
  std::string long_listing;
  for (int i = 1; i <= 200; ++i) long_listing += "line " + std::to_string(i) + "\r\n   \r\n";
  std::string first80;
  for (int i = 1; i <= 80; ++i) first80 += (i > 1 ? "\n" : "") + ("line " + std::to_string(i));
  // The two spellings of nordvpn.exe must be named once, and the route print that exits with 1
  // must leave its section out.
  answer(
      f.runner,
      {{"curl.exe", failed_output(28, "")},
       {"tasklist /FO CSV /NH",
        ok_output(
            "\"svchost.exe\",\"812\"\r\n\"nordvpn.exe\",\"4410\"\r\n\"NordVPN.exe\",\"4411\"\r\n")},
       {"route print 203.0.113.7",
        ok_output("Active Routes:\r\n  203.0.113.7  255.255.255.255  192.168.1.1\r\n")},
       {"route print 0.0.0.0", ok_output(long_listing)},
       {"route print 128.0.0.0", failed_output(1, "", "ignored")}});
  auto ctx = f.context();
  auto r = probe_full_tunnel(ctx, "203.0.113.7", Fixture::kXrayPid);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "XRAY_PROXY_PROBE_FAILED: full tunnel HTTPS probe failed: " + kFirst +
                           ": curl.exe exited with exit code: 28\n" + kExplanation +
                           "\nactive VPN processes: nordvpn.exe\n"
                           "route to VPN server (203.0.113.7):\nActive Routes:\n"
                           "  203.0.113.7  255.255.255.255  192.168.1.1\n"
                           "default route snapshot:\n" +
                           first80);
  // The second target is never fetched.
  auto lines = f.runner.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.starts_with("curl.exe"); }),
            1);
}

TEST(ProbeFullTunnel, FetchFailureDetailAndServerSection) {
  struct Case {
    const char* name;
    std::string host;
    std::vector<std::pair<std::string, RunAnswer>> answers;
    std::string expected;
  };
  const std::string second(settings::probe_targets[1].label);
  const std::string head = "XRAY_PROXY_PROBE_FAILED: full tunnel HTTPS probe failed: ";
  // The first case answers only the second target's exact line, so the first target has to pass
  // before the failure. It also shows that commands without a prepared answer add no section.
  const std::vector<Case> cases = {
      {"curl's error text, no diagnostics",
       "203.0.113.7",
       {{curl_line(settings::probe_targets[1]),
         failed_output(35, "curl: (35) schannel: failed to receive handshake\r\n")}},
       head + second + ": curl: (35) schannel: failed to receive handshake\n" + kExplanation},
      {"unresolved host keeps its text",
       "v6only.example",
       {{"curl.exe", failed_output(7, "", "refused")},
        {"route print v6only.example", ok_output("Active Routes:\nNone\n")}},
       head + kFirst + ": refused\n" + kExplanation +
           "\nroute to VPN server (v6only.example):\nActive Routes:\nNone"},
      {"option-like host never reaches route",
       "-f",
       {{"curl.exe", failed_output(7, "", "refused")}, {"route", ok_output("table")}},
       head + kFirst + ": refused\n" + kExplanation +
           "\ndefault route snapshot:\ntable\nfull tunnel high route snapshot:\ntable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Gives only an IPv6 address, so v6only.example and -f both stay unresolved and reach the
    // argument check as written.
    f.resolver = [](std::string_view) { return std::vector<std::string>{"2001:db8::1"}; };
    answer(f.runner, c.answers);
    auto ctx = f.context();
    auto r = probe_full_tunnel(ctx, c.host, Fixture::kXrayPid);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected);
    EXPECT_THAT(f.runner.lines(), Not(::testing::Contains(HasSubstr("print -f"))));
  }
}

TEST(HeadLines, KeepsTheFirstEightyLinesThatAreNotBlank) {
  std::string text;
  // Each row comes after a blank line of a space and a tab, so 200 lines hold 100 that count, row0
  // to row99, and row79 is the last one kept.
  for (int i = 0; i < 100; ++i) text += " \t\r\nrow" + std::to_string(i) + "\r\n";
  auto head = head_lines(text);
  EXPECT_TRUE(head.starts_with("row0\nrow1\n"));
  EXPECT_TRUE(head.ends_with("\nrow79"));
  // Eighty lines joined by line feeds have 79 of them, with none at the end.
  EXPECT_EQ(std::count(head.begin(), head.end(), '\n'), 79);
  // Kept lines are not trimmed: the leading spaces stay, and so does a carriage return that no
  // line feed follows.
  EXPECT_EQ(head_lines("  a \n\n b\r"), "  a \n b\r");
  EXPECT_EQ(head_lines(""), "");
}

}  // namespace
}  // namespace kivo::service

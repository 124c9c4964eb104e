/*
 * Checks the set-up of the full tunnel, its verification and its removal by the exact commands
 * they run, in order, on a fixture with fake tools, clock, resolver and routing table. Most set-up
 * cases start from a machine where every step works and override the answer of one command, so the
 * error and the number of commands show where the set-up stopped. The record of added host routes
 * links the two halves: set-up writes it into the runtime folder, and the restore reads it to tell
 * the service's rows from another program's. The parsers and the host look-up have tables of
 * inputs and results.
 */
#include "full_tunnel/full_tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/common.hpp"
#include "full_tunnel/tests/route_test_support.hpp"

namespace kivo::service {
namespace {

using platform::testing::failed_output;
using platform::testing::FakeChild;
using platform::testing::ok_output;
using testing::answer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::Fixture;
using testing::judged;
using testing::read_text;
using testing::RunAnswer;
using testing::write_text;
using namespace std::chrono_literals;

constexpr std::string_view kRouteTable =
    "IPv4 Route Table\n"
    "Active Routes:\n"
    "Network Destination        Netmask          Gateway       Interface  Metric\n"
    "          0.0.0.0        128.0.0.0       172.19.0.1       172.19.0.1      1\n"
    "        128.0.0.0        128.0.0.0       172.19.0.1       172.19.0.1      1\n";

// The adapter is interface 17 and the physical card is 12, so a command that mixes up the two
// indexes shows in the expected lines.
constexpr std::string_view kInterfaceList =
    "===========================================================================\r\n"
    "Interface List\r\n"
    " 12...00 15 5d 01 02 03 ......Intel(R) Ethernet Connection\r\n"
    " 17...........................Xray Tunnel\r\n"
    "  1...........................Software Loopback Interface 1\r\n";

// The server host is the only part of the request that differs between the tests.
ProductTunnelRequest request_for(std::string host) {
  ProductTunnelRequest request;
  request.tunnelMode = "full";
  request.transport = "XRAY";
  request.config = json::Value{{"server", {{"host", host}, {"port", 443}}}};
  request.splitTunnelPolicy = json::Value{{"rules", json::Value::array()}};
  return request;
}

// The exception record as configure_full_tunnel writes it: each host route it added, through the
// physical next hop.
std::string host_rows(std::vector<std::string> addresses, std::string gateway = "192.168.1.1") {
  std::string text;
  for (const auto& a : addresses) {
    text += std::string(text.empty() ? "" : ",") + R"({"destination":")" + a +
            R"(","mask":"255.255.255.255","gateway":")" + gateway + "\"}";
  }
  return "[" + text + "]";
}

// The recorded line joins the arguments with spaces, so it cannot show where the query begins and
// ends; the argument count is checked apart from it.
std::string query_line() {
  return "powershell -NoProfile -ExecutionPolicy Bypass -Command " +
         std::string(kDefaultRouteQuery);
}

// A machine where every step works: physical route via 192.168.1.1 on interface 12, the adapter
// as interface 17, the back end at 198.51.100.4.
struct HealthyMachine : Fixture {
  // Any other name resolves to nothing, so a test that looks up an unexpected host fails instead
  // of passing by luck.
  HealthyMachine() {
    resolver = [](std::string_view host) {
      if (host == settings::control_plane_host) return std::vector<std::string>{"198.51.100.4"};
      if (host == "v6only.example") return std::vector<std::string>{"2001:db8::1"};
      return std::vector<std::string>{};
    };
  }
  std::vector<std::pair<std::string, RunAnswer>> table(
      std::vector<std::pair<std::string, RunAnswer>> overrides = {}) {
    // The defaults go in behind the overrides, and the failure cases rely on the earlier of two
    // entries for the same command being used.
    overrides.push_back({"powershell", ok_output("{\"NextHop\":\"192.168.1.1\",\"ifIndex\":12}")});
    overrides.push_back({"route print", ok_output(std::string(kInterfaceList))});
    overrides.push_back({"route print 0.0.0.0", ok_output(std::string(kRouteTable))});
    overrides.push_back({"route print 128.0.0.0", ok_output(std::string(kRouteTable))});
    return overrides;
  }
};

TEST(ConfigureFullTunnel, RunsEveryCommandInOrderAndRecordsTheExceptions) {
  HealthyMachine m;
  answer(m.runner, m.table());
  auto ctx = m.context();
  FakeChild xray(900);

  ASSERT_TRUE(configure_full_tunnel(ctx, judged(ctx), request_for("203.0.113.7"),
                                    "KivoVPN-1700000000000", xray));

  // The order carries meaning. The host routes go in first, while traffic still takes the physical
  // route; once the two half routes are there, they win over the default route because a /1 is
  // more specific than a /0. The /32 host routes are more specific still, so the VPN server, the
  // back end and the resolvers stay reachable through 192.168.1.1.
  EXPECT_THAT(m.runner.lines(),
              ElementsAre(query_line(), "route print",
                          "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1 if 12 metric 1",
                          "route add 198.51.100.4 mask 255.255.255.255 192.168.1.1 if 12 metric 1",
                          "route add 1.1.1.1 mask 255.255.255.255 192.168.1.1 if 12 metric 1",
                          "route add 8.8.8.8 mask 255.255.255.255 192.168.1.1 if 12 metric 1",
                          "netsh interface ip set address name=KivoVPN-1700000000000 static "
                          "172.19.0.1 255.255.255.252",
                          "netsh interface ip set dns name=KivoVPN-1700000000000 static 1.1.1.1 "
                          "primary",
                          "route add 0.0.0.0 mask 128.0.0.0 172.19.0.1 if 17 metric 1",
                          "route add 128.0.0.0 mask 128.0.0.0 172.19.0.1 if 17 metric 1",
                          "route print 0.0.0.0", "route print 128.0.0.0"));
  // The query is one argument, and every command is hidden with its output captured.
  auto calls = m.runner.calls();
  // These are -NoProfile, -ExecutionPolicy, Bypass, -Command and the whole query as the fifth.
  EXPECT_EQ(calls[0].args.size(), 5u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.options.stdin_mode, platform::StdinMode::Null) << call.line();
    EXPECT_EQ(call.options.output, platform::OutputMode::Capture) << call.line();
    EXPECT_TRUE(call.options.hidden) << call.line();
  }
  EXPECT_EQ(read_text(ctx.runtime / kRouteExceptionsFile),
            host_rows({"203.0.113.7", "198.51.100.4", "1.1.1.1", "8.8.8.8"}));
  // Only the back end needed a look-up; the verification ends with the settling pause.
  EXPECT_THAT(m.looked_up, ElementsAre(std::string(settings::control_plane_host)));
  // The only pause is the settling one: the adapter index and both half routes are found at the
  // first look.
  EXPECT_THAT(m.clock.sleeps(), ElementsAre(1200ms));
}

TEST(ConfigureFullTunnel, ServerAtAResolverAddressGivesThreeExceptions) {
  HealthyMachine m;
  answer(m.runner, m.table());
  auto ctx = m.context();
  FakeChild xray(900);
  ASSERT_TRUE(configure_full_tunnel(ctx, judged(ctx), request_for("8.8.8.8"), "KivoVPN-1", xray));
  EXPECT_EQ(read_text(ctx.runtime / kRouteExceptionsFile),
            host_rows({"8.8.8.8", "198.51.100.4", "1.1.1.1"}));
}

// One way for the set-up to fail: the answers replace those of the healthy machine, and the error
// must match to the letter.
struct SetupFailure {
  const char* name;
  std::string host;
  std::vector<std::pair<std::string, RunAnswer>> answers;
  std::string error;
  size_t commands;  // how many tools ran before it stopped
};

TEST(ConfigureFullTunnel, StopsAtTheFirstFailureWithItsText) {
  // Shared by every query answer that parses to no usable route, whether it is empty, has no next
  // hop or has a bad index.
  const std::string no_route =
      "could not find Windows default route interface for VPN server exception";
  auto query = [](std::string out) {
    return std::pair<std::string, RunAnswer>{"powershell", ok_output(out)};
  };
  // The command counts follow the healthy order, the failing command included. The query is 1, the
  // interface list 2, the host routes 3 to 6, the adapter address 7, DNS 8 and the half routes 9
  // and 10. A refused second host route therefore stops at 4 and a refused upper half at 10. The
  // two cases with 0 fail on the server host, before any tool runs.
  const std::vector<SetupFailure> cases = {
      {"host missing", "", {}, "could not configure full tunnel: config server host is missing", 0},
      {"IPv6-only server",
       "v6only.example",
       {},
       "could not resolve VPN server route host from v6only.example",
       0},
      {"query cannot start",
       "203.0.113.7",
       {{"powershell", RunAnswer(std::unexpect, "The system cannot find the file specified.")}},
       "could not inspect Windows default route: The system cannot find the file specified.",
       1},
      {"query fails with text",
       "203.0.113.7",
       {{"powershell", failed_output(1, "  access denied \r\n")}},
       "could not inspect Windows default route: access denied",
       1},
      {"query fails silently",
       "203.0.113.7",
       {{"powershell", failed_output(1, "")}},
       "could not inspect Windows default route: powershell exited with exit code: 1",
       1},
      {"empty answer", "203.0.113.7", {query("")}, no_route, 1},
      {"empty array", "203.0.113.7", {query("[]")}, no_route, 1},
      {"next hop 0.0.0.0",
       "203.0.113.7",
       {query("{\"NextHop\":\"0.0.0.0\",\"ifIndex\":3}")},
       no_route,
       1},
      {"negative index",
       "203.0.113.7",
       {query("{\"NextHop\":\"10.0.0.1\",\"ifIndex\":-1}")},
       no_route,
       1},
      {"fractional index",
       "203.0.113.7",
       {query("{\"NextHop\":\"10.0.0.1\",\"ifIndex\":1.5}")},
       no_route,
       1},
      {"second exception route",
       "203.0.113.7",
       {{"route add 198.51.100.4 mask 255.255.255.255 192.168.1.1 if 12 metric 1",
         failed_output(1, "The route addition failed: The object already exists.\r\n")}},
       "full tunnel network command failed: The route addition failed: The object already exists.",
       4},
      {"adapter address",
       "203.0.113.7",
       {{"netsh",
         failed_output(1, "",
                       "The filename, directory name, or volume label syntax is incorrect.\r\n")}},
       "full tunnel network command failed: The filename, directory name, or volume label syntax "
       "is "
       "incorrect.",
       7},
      {"upper half route",
       "203.0.113.7",
       {{"route add 128.0.0.0 mask 128.0.0.0 172.19.0.1 if 17 metric 1", failed_output(2, "")}},
       "full tunnel network command failed: route exited with exit code: 2",
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HealthyMachine m;
    answer(m.runner, m.table(c.answers));
    auto ctx = m.context();
    FakeChild xray(900);
    auto request = request_for(c.host);
    // Takes the server entry out altogether, so this case covers a missing key and not an empty
    // text.
    if (c.host.empty()) request.config = json::Value::object();
    auto result = configure_full_tunnel(ctx, judged(ctx), request, "KivoVPN-1", xray);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // A count above the expected one would mean that the set-up went on after the failure or tried
    // to undo its work.
    EXPECT_EQ(m.runner.calls().size(), c.commands);
  }
}

// A set-up that fails half-way leaves a record of exactly the rows it added: the first host route
// was added before the second was refused, because that very row was there already (someone
// else's, which the restore must leave alone).
TEST(ConfigureFullTunnel, HalfDoneSetupRecordsOnlyTheRowsItAdded) {
  HealthyMachine m;
  answer(m.runner,
         m.table({{"route add 198.51.100.4 mask 255.255.255.255 192.168.1.1 if 12 metric 1",
                   failed_output(1, "The route addition failed: The object already exists.")}}));
  auto ctx = m.context();
  FakeChild xray(900);
  ASSERT_FALSE(
      configure_full_tunnel(ctx, judged(ctx), request_for("203.0.113.7"), "KivoVPN-1", xray));
  // The refused row is absent and the first one is present, so the record is already right when
  // the set-up stops between two routes.
  EXPECT_EQ(read_text(ctx.runtime / kRouteExceptionsFile), host_rows({"203.0.113.7"}));

  // Drops the set-up's commands, so the lines compared below come from the restore alone.
  m.runner.clear();
  // Both rows have the same mask and gateway, so the table alone cannot tell whose they are; only
  // the record does.
  m.routes = std::vector<platform::Ipv4Route>{{"203.0.113.7", "255.255.255.255", "192.168.1.1"},
                                              {"198.51.100.4", "255.255.255.255", "192.168.1.1"}};
  restore_routing(ctx, open_runtime_dir(ctx.runtime));
  EXPECT_THAT(m.runner.lines(),
              ElementsAre("route delete 203.0.113.7 mask 255.255.255.255 192.168.1.1"));
}

// Goes through three looks at the interface list and also feeds the default route in its other
// form, an array with the index as text.
TEST(ConfigureFullTunnel, WaitsForTheAdapterIndex) {
  HealthyMachine m;
  int prints = 0;
  m.runner.on_run([&](const platform::testing::RecordedCall& call) -> RunAnswer {
    if (call.program == "powershell")
      return ok_output("[{\"NextHop\":\"192.168.1.1\",\"ifIndex\":\"12\"}]");
    if (call.line() == "route print") {
      // Not there yet, then a line that names the adapter without an index, then the index.
      if (++prints <= 2) return ok_output(" 12...00 15 5d ......Ethernet\n");
      // The first line names the adapter but has x where the number belongs, so it is passed over
      // and 23 comes from the second.
      return ok_output(" x...Xray Tunnel\n 23...Xray Tunnel\n");
    }
    return ok_output(std::string(kRouteTable));
  });
  auto ctx = m.context();
  FakeChild xray(900);
  ASSERT_TRUE(
      configure_full_tunnel(ctx, judged(ctx), request_for("203.0.113.7"), "KivoVPN-1", xray));
  EXPECT_EQ(prints, 3);
  EXPECT_THAT(m.clock.sleeps(), ElementsAre(100ms, 100ms, 1200ms));
  auto lines = m.runner.lines();
  // The query and three interface lists take places 0 to 3, so the first host route is at 4.
  EXPECT_EQ(lines[4], "route add 203.0.113.7 mask 255.255.255.255 192.168.1.1 if 12 metric 1");
  // Four host routes take 4 to 7 and the two netsh commands 8 and 9. The half route must use the
  // adapter's 23, not the physical 12.
  EXPECT_EQ(lines[10], "route add 0.0.0.0 mask 128.0.0.0 172.19.0.1 if 23 metric 1");
}

// Four ways for the search to end without an index. Each one fails the set-up with its own text.
TEST(ConfigureFullTunnel, IndexSearchEndsWithXrayOrAfterAHundredTries) {
  {
    SCOPED_TRACE("Xray exits");
    HealthyMachine m;
    answer(m.runner, m.table({{"route print", ok_output("no adapter")}}));
    auto ctx = m.context();
    // The error must end with this text, which shows that the set-up reads Xray's error log from
    // the runtime folder when the process is gone.
    write_text(ctx.runtime / "product-xray-stderr.log", "failed to create tun\n");
    FakeChild xray(900);
    // Xray is alive at the first look and exits during the first pause, so the exit is noticed
    // while polling and the remaining tries are not used.
    m.clock.on_sleep([&] { xray.exit_with({23, false}); });
    auto result =
        configure_full_tunnel(ctx, judged(ctx), request_for("203.0.113.7"), "KivoVPN-1", xray);
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error(),
        "Xray TUN engine exited before creating interface: exit code: 23: failed to create tun");
  }
  {
    SCOPED_TRACE("status unknown");
    HealthyMachine m;
    answer(m.runner, m.table());
    auto ctx = m.context();
    FakeChild xray(900);
    // Every command would answer well here, so the error shows that the process status is asked
    // before an index is accepted.
    xray.fail_try_wait("Access is denied. (os error 5)");
    auto result =
        configure_full_tunnel(ctx, judged(ctx), request_for("203.0.113.7"), "KivoVPN-1", xray);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(),
              "could not check Xray TUN interface startup: Access is denied. (os error 5)");
  }
  {
    SCOPED_TRACE("never shows");
    HealthyMachine m;
    answer(m.runner, m.table({{"route print", ok_output("Interface List\n")}}));
    auto ctx = m.context();
    FakeChild xray(900);
    auto result =
        configure_full_tunnel(ctx, judged(ctx), request_for("203.0.113.7"), "KivoVPN-1", xray);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not find Xray Tunnel interface index");
    // One query and 100 interface lists.
    EXPECT_EQ(m.runner.calls().size(), 101u);
    // There is no pause after the last of the 100 tries, which leaves 99.
    EXPECT_EQ(m.clock.sleeps(), std::vector<std::chrono::milliseconds>(99, 100ms));
    // The index is needed before the first route is added, so a failed search has nothing to
    // record.
    EXPECT_FALSE(std::filesystem::exists(ctx.runtime / kRouteExceptionsFile));
  }
  {
    SCOPED_TRACE("route cannot start");
    HealthyMachine m;
    // A tool that cannot start is an error of its own, not a look that found nothing.
    answer(m.runner, m.table({{"route print", RunAnswer(std::unexpect, "not found")}}));
    auto ctx = m.context();
    FakeChild xray(900);
    auto result =
        configure_full_tunnel(ctx, judged(ctx), request_for("203.0.113.7"), "KivoVPN-1", xray);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "could not inspect Windows interface list: not found");
  }
}

TEST(ParseDefaultRoute, ReadsTheQueryAnswer) {
  const std::optional<DefaultRoute> none;
  const DefaultRoute via{"192.168.1.1", "12"};
  // The rules behind the table: an array counts by its first element, and an index may be a whole
  // number from 0 up or a text that is not empty. The key IfIndex goes before ifIndex, and when it
  // is there with null the other is not tried. A next hop must be a text other than the empty one
  // and 0.0.0.0. Anything that is not JSON, such as PowerShell's own error text, gives no route.
  const std::vector<std::pair<std::string, std::optional<DefaultRoute>>> cases = {
      {R"({"NextHop":"192.168.1.1","ifIndex":12})", via},
      {R"([{"NextHop":"192.168.1.1","ifIndex":12},{"NextHop":"10.0.0.1","ifIndex":3}])", via},
      {R"({"NextHop":"192.168.1.1","ifIndex":"12"})", via},
      {R"({"NextHop":"192.168.1.1","IfIndex":12,"ifIndex":99})", via},
      {R"({"NextHop":"192.168.1.1","IfIndex":null,"ifIndex":12})", none},
      {R"({"NextHop":"192.168.1.1","ifIndex":""})", none},
      {R"({"NextHop":"192.168.1.1","ifIndex":-1})", none},
      {R"({"NextHop":"192.168.1.1","ifIndex":1.5})", none},
      {R"({"NextHop":"192.168.1.1","ifIndex":true})", none},
      {R"({"NextHop":"192.168.1.1"})", none},
      {R"({"NextHop":"","ifIndex":12})", none},
      {R"({"NextHop":"0.0.0.0","ifIndex":12})", none},
      {R"({"NextHop":7,"ifIndex":12})", none},
      {R"([["192.168.1.1"]])", none},
      {"[]", none},
      {"", none},
      {"Get-NetRoute : No matching MSFT_NetRoute objects found", none},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_default_route(text), expected) << text;
  }
}

TEST(XrayTunnelInterfaceIndex, TakesTheFirstNumberedLine) {
  // A line counts only when digits alone stand before the first dots. In the second text the bare
  // name and " 5 Xray Tunnel" are passed over, 8 is taken, and 9 is not reached. 4a is no index at
  // all.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {std::string(kInterfaceList), "17"},
      {"Xray Tunnel\n 5 Xray Tunnel\n 8...Xray Tunnel\n 9...Xray Tunnel", "8"},
      {" 4...Ethernet\n", std::nullopt},
      {" 4a...Xray Tunnel\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(xray_tunnel_interface_index(text), expected) << text;
  }
}

TEST(ResolveRouteHostIpv4, UsesTheResolverOnlyForNames) {
  struct Case {
    std::string host;
    std::optional<std::string> expected;
    bool looked_up;
  };
  const std::string suffix(settings::wildcard_dns_suffix);
  // A dashed name counts only when it has exactly four parts, each in the range of an IPv4 part,
  // with or without the suffix. The edge- prefix makes five parts, 256 is too large, and a suffix
  // in capitals does not match, so those three go to the resolver and come back as 192.0.2.1.
  // both.example shows that an IPv6 address ahead of the IPv4 one is skipped.
  const std::vector<Case> cases = {
      {"203.0.113.7", "203.0.113.7", false},
      {"203-0-113-7" + suffix, "203.0.113.7", false},
      {"10-0-0-1", "10.0.0.1", false},
      {"+10-0-0-01" + suffix, "+10.0.0.01", false},  // the parts as written
      {"edge-203-0-113-7" + suffix, "192.0.2.1", true},
      {"256-0-113-7" + suffix, "192.0.2.1", true},
      {"203-0-113-7.SSLIP.IO", "192.0.2.1", true},
      {"300.1.1.1", "192.0.2.1", true},
      {"vpn.example", "192.0.2.1", true},
      {"v6only.example", std::nullopt, true},
      {"both.example", "192.0.2.9", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    Fixture f;
    f.resolver = [](std::string_view host) {
      if (host == "v6only.example") return std::vector<std::string>{"2001:db8::1"};
      if (host == "both.example") return std::vector<std::string>{"2001:db8::1", "192.0.2.9"};
      return std::vector<std::string>{"192.0.2.1"};
    };
    auto ctx = f.context();
    EXPECT_EQ(resolve_route_host_ipv4(ctx, c.host), c.expected);
    // A host that already holds its address must not cause a DNS query, and the result alone would
    // not show one.
    EXPECT_EQ(!f.looked_up.empty(), c.looked_up);
  }
}

TEST(RunNetworkCommand, TurnsAFailureIntoItsText) {
  // The failure text is the tool's output first, then its error stream, each trimmed and used only
  // if something is left, then the exit status. The empty command is paired with a successful
  // answer, so its error can only come from the check made before the tool runs.
  const std::vector<std::tuple<std::vector<std::string>, RunAnswer, std::string>> cases = {
      {{}, ok_output(""), "empty network command"},
      {{"netsh", "x"}, RunAnswer(std::unexpect, "not found"), "could not run netsh: not found"},
      {{"route", "add"},
       failed_output(1, " bad  \n", "ignored"),
       "full tunnel network command failed: bad"},
      {{"route", "add"},
       failed_output(1, " \n", " usage \n"),
       "full tunnel network command failed: usage"},
      {{"route", "add"},
       failed_output(0xC0000005u, ""),
       "full tunnel network command failed: route exited with exit code: 0xc0000005"},
  };
  for (const auto& [words, result, error] : cases) {
    Fixture f;
    f.runner.on_run([&](const auto&) { return result; });
    auto ctx = f.context();
    auto r = run_network_command(ctx, words);
    ASSERT_FALSE(r) << error;
    EXPECT_EQ(r.error(), error);
  }
  Fixture f;
  f.runner.on_run([](const auto&) { return ok_output("whatever it prints"); });
  auto ctx = f.context();
  // With exit code 0 the output does not matter, whatever it says.
  EXPECT_TRUE(run_network_command(ctx, {"route", "add"}));
}

// The lower half is asked first in each try, so counting its queries counts the tries.
TEST(VerifyFullTunnelRoutes, PollsUntilBothHalvesShow) {
  Fixture f;
  int tries = 0;
  f.runner.on_run([&](const platform::testing::RecordedCall& call) -> RunAnswer {
    if (call.line() == "route print 0.0.0.0") ++tries;
    // The upper half appears a try later than the lower one.
    if (tries < 2) return ok_output("0.0.0.0 128.0.0.0 10.0.0.1");
    // On the second try the lower half is right, but the upper answer lacks the tunnel's gateway,
    // so the try as a whole must fail. On the third try both queries get the full table.
    if (tries < 3 && call.line() == "route print 128.0.0.0") return ok_output("128.0.0.0 10.0.0.1");
    return ok_output(std::string(kRouteTable));
  });
  auto ctx = f.context();
  ASSERT_TRUE(verify_full_tunnel_routes(ctx));
  EXPECT_EQ(tries, 3);
  // Two pauses between the three tries, then the longer settling pause that only a success takes.
  EXPECT_THAT(f.clock.sleeps(), ElementsAre(100ms, 100ms, 1200ms));
}

TEST(VerifyFullTunnelRoutes, FailsAfterThirtyTriesOrWhenRouteCannotRun) {
  {
    Fixture f;
    auto ctx = f.context();
    auto r = verify_full_tunnel_routes(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "full tunnel routes did not become active");
    // Thirty tries with two queries each: the upper half is asked even when the lower one is
    // missing.
    EXPECT_EQ(f.runner.calls().size(), 60u);
    // Pauses stand only between tries, and a failure skips the settling pause.
    EXPECT_EQ(f.clock.sleeps().size(), 29u);
  }
  // A route tool that cannot run ends the check at once, with the half it was asking for in the
  // text; no pause shows that it was not tried again.
  for (std::string which : {"0.0.0.0", "128.0.0.0"}) {
    Fixture f;
    answer(f.runner, {{"route print " + which, RunAnswer(std::unexpect, "denied")}});
    auto ctx = f.context();
    auto r = verify_full_tunnel_routes(ctx);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "could not inspect full tunnel " + which + "/1 route: denied");
    EXPECT_TRUE(f.clock.sleeps().empty());
  }
}

// The attack (and the everyday case of two VPN clients): another VPN's routes, its half-default
// routes through its own gateway and its host route to the very server this tunnel uses, which
// the old restore deleted whoever owned them. Only the rows the service recorded adding go, each
// by its gateway, and only those the table holds; with nothing of ours there no tool starts.
TEST(RestoreRouting, AttackAnotherVpnsRoutesAreLeftAlone) {
  using Routes = std::optional<std::vector<platform::Ipv4Route>>;
  const platform::Ipv4Route other_low{"0.0.0.0", "128.0.0.0", "10.8.0.1"};
  const platform::Ipv4Route other_high{"128.0.0.0", "128.0.0.0", "10.8.0.1"};
  const platform::Ipv4Route our_low{"0.0.0.0", "128.0.0.0", "172.19.0.1"};
  const platform::Ipv4Route our_high{"128.0.0.0", "128.0.0.0", "172.19.0.1"};
  const platform::Ipv4Route physical{"0.0.0.0", "0.0.0.0", "192.168.1.1"};
  // This makes the table row of a host route and the next helper the command that deletes it; both
  // default to the physical next hop.
  auto host_route = [](std::string a, std::string gateway = "192.168.1.1") {
    return platform::Ipv4Route{std::move(a), "255.255.255.255", std::move(gateway)};
  };
  auto host = [](std::string a, std::string gateway = "192.168.1.1") {
    return "route delete " + a + " mask 255.255.255.255 " + gateway;
  };
  const std::string low = "route delete 0.0.0.0 mask 128.0.0.0 172.19.0.1";
  const std::string high = "route delete 128.0.0.0 mask 128.0.0.0 172.19.0.1";
  struct Case {
    const char* name;
    // No value means that no record is written before the restore. For the routes below, no value
    // means that the table could not be read.
    std::optional<std::string> file;
    Routes routes;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"another VPN's routes only",
       std::nullopt,
       std::vector{physical, other_low, other_high, host_route("1.1.1.1")},
       {}},
      {"our half routes beside another VPN's; no record, so no host route of ours",
       std::nullopt,
       std::vector{other_low, our_low, our_high, other_high, host_route("8.8.8.8")},
       {low, high}},
      {"our record beside another VPN's route to the same server",
       host_rows({"203.0.113.7", "8.8.8.8"}),
       std::vector{our_low, host_route("203.0.113.7", "10.8.0.1"), host_route("203.0.113.7")},
       {low, host("203.0.113.7")}},
      {"an older service's record of addresses: the rows through the physical next hop",
       R"(["203.0.113.7"])",
       std::vector{physical, host_route("203.0.113.7", "10.8.0.1"), host_route("203.0.113.7"),
                   host_route("1.0.0.1"), host_route("198.51.100.4")},
       {host("203.0.113.7"), host("1.0.0.1")}},
      {"a file that is neither form",
       R"(["203.0.113.7",5])",
       std::vector{physical, our_low, host_route("203.0.113.7"), host_route("1.0.0.1")},
       {low}},
      {"the table cannot be read: every command, each through its own gateway",
       host_rows({"203.0.113.7", "8.8.8.8"}),
       std::nullopt,
       {low, high, low, high, host("203.0.113.7"), host("8.8.8.8")}},
      {"the table cannot be read, an older record: no row can be told from another's",
       R"(["203.0.113.7","8.8.8.8"])",
       std::nullopt,
       {low, high, low, high}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // Every tool failing changes nothing.
    f.runner.on_run([](const auto&) { return RunAnswer(std::unexpect, "not found"); });
    f.routes = c.routes;
    auto ctx = f.context();
    if (c.file) write_text(ctx.runtime / kRouteExceptionsFile, *c.file);
    // The folder is judged afresh here, since the restore reads the record only from a runtime
    // folder that is the service's own.
    restore_routing(ctx, open_runtime_dir(ctx.runtime));
    EXPECT_THAT(f.runner.lines(), ElementsAreArray(c.expected));
    for (const auto& call : f.runner.calls()) {
      // The restore does not read what the tools print, because a failed delete changes nothing in
      // what it does next.
      EXPECT_EQ(call.options.output, platform::OutputMode::Discard);
      EXPECT_EQ(call.options.stdin_mode, platform::StdinMode::Null);
      // A time limit on each command keeps a hanging tool from holding up the restore for good.
      EXPECT_TRUE(call.options.timeout.has_value());
    }
    // The record is gone afterwards in every case, even when it had neither form or when none of
    // the commands could start.
    EXPECT_FALSE(std::filesystem::exists(ctx.runtime / kRouteExceptionsFile));
  }
}

}  // namespace
}  // namespace kivo::service

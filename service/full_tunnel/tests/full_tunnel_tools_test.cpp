// The full-tunnel set-up, the restore and a failed probe against the stand-in Windows tools, run
// as real child processes: command lines survive the platform's quoting and the tools' output
// comes back through real pipes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "common/common.hpp"
#include "full_tunnel/full_tunnel.hpp"
#include "full_tunnel/tests/route_test_support.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/process.hpp"

namespace kivo::service {
namespace {

using platform::testing::FakeChild;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::host_path;
using testing::judged;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr std::string_view kScript =
    R"(# a machine with one physical adapter and the Xray adapter up
prefix powershell -NoProfile
out {"NextHop":"192.168.1.1","ifIndex":12}
match route print
out ===========================================================================
out Interface List
out  12...00 15 5d 01 02 03 ......Ethernet
out  17...........................Xray Tunnel
match route print 0.0.0.0
out           0.0.0.0        128.0.0.0       172.19.0.1       172.19.0.1      1
out         128.0.0.0        128.0.0.0       172.19.0.1       172.19.0.1      1
match route print 128.0.0.0
out         128.0.0.0        128.0.0.0       172.19.0.1       172.19.0.1      1
prefix curl
exit 28
match tasklist /FO CSV /NH
out "System Idle Process","0","Services","0","8 K"
out "openvpn.exe","2210","Console","1","9,120 K"
)";

// The routing table that the stand-in route keeps, one "destination mask gateway" line per row.
std::vector<platform::Ipv4Route> read_routes(const std::filesystem::path& file) {
  std::vector<platform::Ipv4Route> routes;
  std::istringstream in(read_text(file));
  // Extraction skips spaces and line breaks alike, so rows are really groups of three words.
  // Reading stops at the first incomplete group, and an empty file gives an empty table.
  platform::Ipv4Route r;
  while (in >> r.destination >> r.mask >> r.gateway) routes.push_back(r);
  return routes;
}

// Joins the real process runner to fakes for everything that is not a command-line tool. The child
// processes share three files in `temp` with the test: the script they answer from, the log of
// their calls and the routing table. Their paths travel in environment variables, which belong to
// the whole process, so two instances must not be alive at once.
struct StandInTools {
  // Declared before `log` and `routes`, whose initialisers call temp.path(); members are
  // initialised in order of declaration.
  TempDir temp;
  testing::SeamFakes seams;
  platform::DirectoryTools tools{host_path(KIVO_TEST_STANDIN_TOOLS_DIR)};
  platform::testing::FakeClock clock;
  std::filesystem::path log = temp.path() / "calls.log";
  std::filesystem::path routes = temp.path() / "routes.txt";

  StandInTools() {
    write_text(temp.path() / "script.txt", kScript);
    write_text(routes, "");
    platform::set_env("KIVO_STANDIN_LOG", platform::path_to_utf8(log));
    platform::set_env("KIVO_STANDIN_SCRIPT", platform::path_to_utf8(temp.path() / "script.txt"));
    platform::set_env("KIVO_STANDIN_ROUTE_STATE", platform::path_to_utf8(routes));
    // context() only names this folder, so it has to exist before set-up or restore works in it.
    std::filesystem::create_directories(temp.path() / "runtime");
  }
  ~StandInTools() {
    // Runs before the members are destroyed, so the variables are gone before `temp` is, and later
    // tests in this process don't inherit them.
    platform::unset_env("KIVO_STANDIN_LOG");
    platform::unset_env("KIVO_STANDIN_SCRIPT");
    platform::unset_env("KIVO_STANDIN_ROUTE_STATE");
  }
  // The lambdas and references in the result point into this object, so the context must not
  // outlive it.
  ServiceContext context() {
    return ServiceContext{platform::system_process_runner(),
                          tools,
                          clock,
                          clock,
                          temp.path() / "runtime",
                          [](std::uint16_t) {
                            // Whatever the port, the listener is process 900, the same id the test
                            // gives its FakeChild.
                            return std::expected<std::vector<platform::PortListener>, std::string>(
                                std::vector<platform::PortListener>{{900, "xray.exe"}});
                          },
                          [](std::uint32_t) { return std::optional<std::string>(); },
                          platform::testing::no_process_started,
                          std::nullopt,
                          temp.path(),
                          [](std::string_view) { return std::vector<std::string>{"198.51.100.4"}; },
                          [this]() -> std::expected<std::vector<platform::Ipv4Route>, std::string> {
                            // Reads the file anew at each call, so rows that a route child process
                            // has just added or deleted are seen.
                            return read_routes(routes);
                          },
                          seams.device,
                          seams.services,
                          testing::shared_redirects(),
                          seams.wfp.opener(),
                          testing::SeamFakes::kServicePid};
  }
  // Returns the calls logged since the previous call of this function and empties the log, so each
  // phase of a test can be checked alone. Text after the last line break is dropped: "a\nb\nc"
  // gives "a" and "b".
  std::vector<std::string> calls() {
    std::vector<std::string> lines;
    std::string text = read_text(log);
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    std::remove(platform::path_to_utf8(log).c_str());
    return lines;
  }
};

// Against the stand-in route, which keeps a routing table as Windows' does. The attack: the
// server host of the request is another VPN's server, to which that VPN keeps a host route through
// its own gateway. The restore once deleted every host route to the address; the other VPN's row
// outlives the session, and the table ends as it began.
TEST(FullTunnelWithStandInTools, SetsUpRestoresAndProbes) {
  StandInTools t;
  const std::string before =
      "0.0.0.0 0.0.0.0 192.168.1.1\n"
      "0.0.0.0 128.0.0.0 10.8.0.1\n"
      "203.0.113.7 255.255.255.255 10.8.0.1\n";
  // Must follow the constructor, which writes an empty table.
  write_text(t.routes, before);
  auto ctx = t.context();
  FakeChild xray(900);
  ProductTunnelRequest request{
      "full", "XRAY", json::Value{{"server", {{"host", "203.0.113.7"}}}}, {}};

  auto configured = configure_full_tunnel(ctx, judged(ctx), request, "KivoVPN-42", xray);
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_THAT(
      t.calls(),
      ElementsAre(
          R"(["powershell","-NoProfile","-ExecutionPolicy","Bypass","-Command",")" +
              std::string(kDefaultRouteQuery) + R"("])",
          R"(["route","print"])",
          R"(["route","add","203.0.113.7","mask","255.255.255.255","192.168.1.1","if","12","metric","1"])",
          R"(["route","add","198.51.100.4","mask","255.255.255.255","192.168.1.1","if","12","metric","1"])",
          R"(["route","add","1.1.1.1","mask","255.255.255.255","192.168.1.1","if","12","metric","1"])",
          R"(["route","add","8.8.8.8","mask","255.255.255.255","192.168.1.1","if","12","metric","1"])",
          R"(["netsh","interface","ip","set","address","name=KivoVPN-42","static","172.19.0.1","255.255.255.252"])",
          R"(["netsh","interface","ip","set","dns","name=KivoVPN-42","static","1.1.1.1","primary"])",
          R"(["route","add","0.0.0.0","mask","128.0.0.0","172.19.0.1","if","17","metric","1"])",
          R"(["route","add","128.0.0.0","mask","128.0.0.0","172.19.0.1","if","17","metric","1"])",
          R"(["route","print","0.0.0.0"])", R"(["route","print","128.0.0.0"])"));

  auto probed = probe_full_tunnel(ctx, "203.0.113.7", xray.pid());
  ASSERT_FALSE(probed);
  EXPECT_THAT(
      probed.error(),
      HasSubstr(": curl.exe exited with exit code: 28\n" + std::string(kProbeTimeoutExplanation) +
                "\nactive VPN processes: openvpn.exe\ndefault route snapshot:\n"));
  // Kept in a variable because a second calls() would come back without these lines. Taking them
  // here also keeps the probe's calls out of the restore's list below.
  auto probe_calls = t.calls();
  ASSERT_FALSE(probe_calls.empty());
  EXPECT_THAT(probe_calls[0], HasSubstr(R"(["curl","--silent","--show-error",)"));

  EXPECT_EQ(read_routes(t.routes).size(), 9u);  // four host routes and two half routes added
  // Gets nothing from `configured`: the context and the opened runtime folder are all it has to
  // find the added routes.
  restore_routing(ctx, open_runtime_dir(ctx.runtime));
  // The half routes go first, then the host routes, each named with its gateway so that the other
  // VPN's rows don't match.
  EXPECT_THAT(
      t.calls(),
      ElementsAre(R"(["route","delete","0.0.0.0","mask","128.0.0.0","172.19.0.1"])",
                  R"(["route","delete","128.0.0.0","mask","128.0.0.0","172.19.0.1"])",
                  R"(["route","delete","203.0.113.7","mask","255.255.255.255","192.168.1.1"])",
                  R"(["route","delete","198.51.100.4","mask","255.255.255.255","192.168.1.1"])",
                  R"(["route","delete","1.1.1.1","mask","255.255.255.255","192.168.1.1"])",
                  R"(["route","delete","8.8.8.8","mask","255.255.255.255","192.168.1.1"])"));
  // Compares the whole text, so the order of the surviving rows counts as well as their content.
  EXPECT_EQ(read_text(t.routes), before);
  EXPECT_FALSE(std::filesystem::exists(ctx.runtime / kRouteExceptionsFile));
}

}  // namespace
}  // namespace kivo::service

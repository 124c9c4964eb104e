/*
 * Checks how a connect's JSON configuration becomes the TUIC and Hysteria2 configuration files,
 * and how start_transport_engine behaves when it succeeds or fails. The builder tests are pure
 * JSON in and out. The start tests run against the fixture's recorded runner and listener table,
 * so no real engine runs. Together they pin the order of a start: the port is checked, the
 * configuration written, the program found, the child spawned, its pid file written, and then the
 * port awaited. What is left in the runtime folder after a failure shows how far the start got.
 */
#include "engines/engines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo/platform/env.hpp"
#include "testing/engine_test_support.hpp"

namespace kivo::service {
namespace {

using json::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::judged;
using testing::read_text;
using testing::write_text;

// Both builders read the same input. Its values differ from the defaults the next test pins (port
// 443 or 8443, "bbr", ["h3"]), so a builder that ignored a field would fail here. The whole dumped
// text is compared, so an added, dropped or renamed key fails too.
TEST(TransportEngineConfig, TuicAndHysteriaFiles) {
  auto config = Value::parse(R"({
    "server": {"host": "tuic.example.net", "port": 8444, "sni": "sni.example.net",
               "congestionControl": "cubic", "alpn": ["h3", "h3-29"], "allowInsecure": true},
    "user": {"uuid": "u-1", "password": "p-1"}
  })");
  EXPECT_EQ(json::dump_pretty(build_tuic_config(config)), R"({
  "local": {
    "server": "127.0.0.1:18108"
  },
  "log_level": "info",
  "relay": {
    "alpn": [
      "h3",
      "h3-29"
    ],
    "congestion_control": "cubic",
    "disable_sni": false,
    "password": "p-1",
    "server": "tuic.example.net:8444",
    "skip_cert_verify": true,
    "sni": "sni.example.net",
    "udp_relay_mode": "native",
    "uuid": "u-1",
    "zero_rtt_handshake": false
  }
})");
  // Hysteria2 takes its auth from user.password alone; the uuid, ALPN and congestion control of
  // the input do not appear in its file.
  EXPECT_EQ(json::dump_pretty(build_hysteria_config(config)), R"({
  "auth": "p-1",
  "server": "tuic.example.net:8444",
  "socks5": {
    "listen": "127.0.0.1:18109"
  },
  "tls": {
    "insecure": true,
    "sni": "sni.example.net"
  }
})");
}

// A bad value never fails a build: it falls back to a default, or is passed on as it stands,
// depending on the field.
TEST(TransportEngineConfig, OddAndMissingValues) {
  // One input with a pointer into each engine's result, because the two builders differ. A port
  // that is a string, a float or negative gives 443 for TUIC and 8443 for Hysteria2, while 0 is an
  // integer in range and is kept. A missing sni takes the host. The password 5 stays 5 for TUIC,
  // but Hysteria2 accepts only a string and writes "".
  struct Case {
    const char* config;
    const char* tuic_pointer;
    Value tuic;
    const char* hysteria_pointer;
    Value hysteria;
  };
  for (const auto& c : std::vector<Case>{
           {"{}", "/relay/server", ":443", "/server", ":8443"},
           {"{}", "/relay/sni", "", "/tls/sni", ""},
           {"null", "/relay/password", nullptr, "/auth", ""},
           {R"({"server":{"host":"h","port":"8443"}})", "/relay/server", "h:443", "/server",
            "h:8443"},
           {R"({"server":{"host":"h","port":8443.0}})", "/relay/server", "h:443", "/server",
            "h:8443"},
           {R"({"server":{"host":"h","port":-1}})", "/relay/server", "h:443", "/server", "h:8443"},
           {R"({"server":{"host":"::1","port":0}})", "/relay/server", "::1:0", "/server", "::1:0"},
           {R"({"server":{"host":"h"}})", "/relay/sni", "h", "/tls/sni", "h"},
           {R"({"server":{"host":7,"sni":7}})", "/relay/sni", "", "/tls/sni", ""},
           {R"({"server":{"allowInsecure":"true"}})", "/relay/skip_cert_verify", false,
            "/tls/insecure", false},
           {R"({"user":{"password":5}})", "/relay/password", 5, "/auth", ""},
       }) {
    auto config = Value::parse(c.config);
    EXPECT_EQ(build_tuic_config(config).at(Value::json_pointer(c.tuic_pointer)), c.tuic)
        << c.config;
    EXPECT_EQ(build_hysteria_config(config).at(Value::json_pointer(c.hysteria_pointer)), c.hysteria)
        << c.config;
  }
  // Fields that only TUIC has. A present alpn is copied whatever its type, even null, and ["h3"]
  // stands in only when the key is absent. The congestion control must be a string: "" is kept, 1
  // becomes "bbr".
  struct TuicCase {
    const char* config;
    const char* pointer;
    Value expected;
  };
  for (const auto& c : std::vector<TuicCase>{
           {"{}", "/relay/alpn", Value::array({"h3"})},
           {R"({"server":{"alpn":"h3"}})", "/relay/alpn", "h3"},
           {R"({"server":{"alpn":null}})", "/relay/alpn", nullptr},
           {"{}", "/relay/congestion_control", "bbr"},
           {R"({"server":{"congestionControl":""}})", "/relay/congestion_control", ""},
           {R"({"server":{"congestionControl":1}})", "/relay/congestion_control", "bbr"},
           {"{}", "/relay/uuid", nullptr},
       }) {
    EXPECT_EQ(build_tuic_config(Value::parse(c.config)).at(Value::json_pointer(c.pointer)),
              c.expected)
        << c.config << " " << c.pointer;
  }
}

class StartTransportEngineTest : public testing::EngineFixture {
 protected:
  // Environment variables belong to the whole process, so an override set on the machine would
  // otherwise choose the program in these tests.
  StartTransportEngineTest() {
    for (const auto& engine : engine_table()) platform::unset_env(engine.env_var);
  }
  // Clears what a test set, so that its path into a temporary folder does not reach later tests.
  ~StartTransportEngineTest() override {
    for (const auto& engine : engine_table()) platform::unset_env(engine.env_var);
  }
  // Host "h" and port 1 come back as "h:1" in the TUIC file, and "pw" as the Hysteria2 auth.
  ProductTunnelRequest request(std::string transport) {
    return ProductTunnelRequest{
        "full", std::move(transport),
        Value::parse(R"({"server":{"host":"h","port":1},"user":{"password":"pw"}})"),
        Value::object()};
  }
  // An empty file will do: the program has to be found, but the runner only records the call.
  std::filesystem::path install(std::string_view name) {
    auto path = temp.path() / "engines" / name;
    write_text(path, "");
    return path;
  }
};

TEST_F(StartTransportEngineTest, XrayNeedsNothingAndOthersAreRefused) {
  // The transport is matched without regard to case. Xray succeeds here without a process or a
  // file, which the checks after the loop confirm.
  EXPECT_TRUE(start_transport_engine(ctx(), judged(ctx()), request("xRay")).has_value());
  // "HYSTERIA" without the 2 is refused, and the message shows the name in capitals, so "wg" is
  // reported as WG.
  for (auto [transport, error] : std::vector<std::pair<std::string, std::string>>{
           {"HYSTERIA",
            "PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: HYSTERIA is not supported by product tunnel"},
           {"wg", "PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: WG is not supported by product tunnel"},
           {"", "PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED:  is not supported by product tunnel"},
       }) {
    EXPECT_EQ(start_transport_engine(ctx(), judged(ctx()), request(transport)).error(), error);
  }
  EXPECT_THAT(runner.calls(), IsEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(runtime));  // nothing written
}

TEST_F(StartTransportEngineTest, StartsTuicAndWaitsForItsPort) {
  auto program = install("tuic.exe");
  platform::set_env("KIVO_TUIC_PATH", platform::path_to_utf8(program));
  // Without this the port would have no listener and the start would fail, as in the Hysteria2
  // test below.
  engines_listen({{"tuic.exe", {18108}}});

  ASSERT_TRUE(start_transport_engine(ctx(), judged(ctx()), request("tuic")).has_value());
  auto config_path = runtime / "product-tuic.json";
  EXPECT_EQ(Value::parse(read_text(config_path))["relay"]["server"], "h:1");
  ASSERT_EQ(runner.calls().size(), 1u);
  auto call = runner.calls()[0];
  EXPECT_EQ(call.program, platform::path_to_utf8(program));
  EXPECT_THAT(call.args, ElementsAre("-c", platform::path_to_utf8(config_path)));
  EXPECT_EQ(call.options.stdout_file, runtime / "product-tuic-stdout.log");
  EXPECT_EQ(call.options.stderr_file, runtime / "product-tuic-stderr.log");
  EXPECT_EQ(read_text(runtime / "product-tuic.pid"), "4000");
}

TEST_F(StartTransportEngineTest, HysteriaCommandLineAndPortFailure) {
  auto program = install("hysteria.exe");
  platform::set_env("KIVO_HYSTERIA_PATH", platform::path_to_utf8(program));

  // No listener is set up for 18109, so the wait runs out after the engine was started.
  EXPECT_EQ(start_transport_engine(ctx(), judged(ctx()), request("Hysteria2")).error(),
            "Hysteria2 engine did not open local SOCKS port 127.0.0.1:18109");
  auto config_path = runtime / "product-hysteria.json";
  EXPECT_THAT(
      runner.calls().at(0).args,
      ElementsAre("client", "-c", platform::path_to_utf8(config_path), "--disable-update-check"));
  EXPECT_EQ(Value::parse(read_text(config_path))["auth"], "pw");
  // The engine stays for the next stop to end through its pid file.
  EXPECT_EQ(read_text(runtime / "product-hysteria.pid"), "4000");
}

// The attack: a local user listens on the engine's port before the connect. The engine could not
// bind it, and everything meant for it would go to that user: the connect ends, naming the holder,
// before anything is written or started.
TEST_F(StartTransportEngineTest, AttackAPortHeldBeforeTheStartStartsNothing) {
  for (auto [transport, port, label] :
       std::vector<std::tuple<std::string, std::uint16_t, std::string>>{
           {"TUIC", 18108, "TUIC"}, {"hysteria2", 18109, "Hysteria2"}}) {
    // The program exists, so the refusal can only come from the held port.
    platform::set_env(transport == "TUIC" ? "KIVO_TUIC_PATH" : "KIVO_HYSTERIA_PATH",
                      platform::path_to_utf8(install("engine.exe")));
    listeners[port] = {{4242, "evil.exe"}};
    auto started = start_transport_engine(ctx(), judged(ctx()), request(transport));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error(), label + " engine could not use local SOCKS port 127.0.0.1:" +
                                   std::to_string(port) + ": held by process 4242 (evil.exe)");
  }
  EXPECT_THAT(runner.calls(), IsEmpty());
  // Even the configuration is absent, so the port check comes before the first write.
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

TEST_F(StartTransportEngineTest, MissingProgramLeavesTheConfigurationWritten) {
  // No variable names a program here. The search fails only after the configuration was written,
  // and before anything is spawned.
  EXPECT_EQ(start_transport_engine(ctx(), judged(ctx()), request("TUIC")).error(),
            "tuic.exe was not found for product tunnel");
  EXPECT_TRUE(std::filesystem::exists(runtime / "product-tuic.json"));
  EXPECT_THAT(runner.calls(), IsEmpty());
}

TEST_F(StartTransportEngineTest, WriteFailures) {
  platform::set_env("KIVO_TUIC_PATH", platform::path_to_utf8(install("tuic.exe")));
  // A folder of that name makes the file write fail.
  std::filesystem::create_directories(runtime /
                                      "product-tuic.pid");  // the pid file cannot be written
  // The test shares the child with the runner, so it can still ask about it once the start has
  // given up.
  auto child = spawn_shared(55);
  auto failed = start_transport_engine(ctx(), judged(ctx()), request("TUIC"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error(), ::testing::StartsWith("could not write TUIC pid: "));
  EXPECT_TRUE(child->killed());  // not left running where no stop could find it

  // No Hysteria2 program is set up either, yet the configuration error is the one reported, since
  // that write comes first.
  std::filesystem::create_directories(runtime / "product-hysteria.json");
  EXPECT_THAT(start_transport_engine(ctx(), judged(ctx()), request("HYSTERIA2")).error(),
              ::testing::StartsWith("could not write Hysteria2 config: "));
}

}  // namespace
}  // namespace kivo::service

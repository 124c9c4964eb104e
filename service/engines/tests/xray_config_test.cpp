/*
 * Checks the generated engine configurations as values, as error texts and as bytes on disk. A
 * request made from a transport name and a JSON literal goes through the builder, the validator
 * and the writer, and the file is read back and compared with a golden copy. Smaller tests look at
 * single values through JSON pointers, at the routing rules and at what the validator refuses. No
 * engine process is started; the only state is a temporary folder made by the test that needs it.
 */
#include "engines/engines.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/common.hpp"
#include "testing/engine_test_support.hpp"

namespace kivo::service {
namespace {

using json::Value;
using testing::read_text;
using testing::TempDir;

// KIVO_SERVICE_TESTDATA has to be defined by the build; golden files are looked up directly under
// it.
const std::filesystem::path kTestData = std::filesystem::path(KIVO_SERVICE_TESTDATA);

// The first field and the empty rule list stay the same, so cases differ only in transport and
// configuration. The config text need not hold an object: some cases pass null or an array.
ProductTunnelRequest request(std::string transport, const char* config) {
  return ProductTunnelRequest{"full", std::move(transport), Value::parse(config),
                              Value::parse(R"({"rules":[]})")};
}

// Both "fp" and "flow" differ from the builder's fallbacks, chrome and xtls-rprx-vision, so a
// golden file shows whether the given values were really carried over.
constexpr const char* kRealityConfig = R"({
  "server": {"host": "vpn.example.net", "port": 443, "sni": "www.example.com", "fp": "firefox",
             "realityPublicKey": "pubkey", "shortId": "ab12"},
  "user": {"uuid": "11111111-2222-3333-4444-555555555555"},
  "flow": "xtls-rprx-vision-udp443"
})";

// The file as written, with the runtime folder's path in the log entries replaced by @RUNTIME@ so
// one golden file serves both builds.
std::string written_config(const ProductTunnelRequest& req) {
  TempDir temp;
  const auto runtime = temp / "runtime";
  std::filesystem::create_directories(runtime);
  // The session name ends up in the TUN inbound as the interface name, so it has to be fixed for
  // the text to match a golden file.
  auto config = build_xray_tun_config(req, runtime, "KivoVPN-1700000000000");
  EXPECT_TRUE(validate_xray_tun_config(config).has_value());
  // value() throws if the folder could not be made, which ends the test there.
  auto written = write_xray_tun_config(create_runtime_dir(runtime).value(), config);
  EXPECT_TRUE(written.has_value()) << written.error();
  std::string text = read_text(runtime / "product-xray-tun.json");
  for (const char* log : {"product-xray-access.log", "product-xray-error.log"}) {
    // The path is searched for in its JSON form, with quotes and doubled backslashes, because that
    // is how it stands in the file; the plain Windows path would not be found.
    std::string actual = json::dump_compact(platform::path_to_utf8(runtime / log));
    std::string placeholder = "\"@RUNTIME@/" + std::string(log) + "\"";
    auto at = text.find(actual);
    EXPECT_NE(at, std::string::npos) << log;
    // EXPECT_NE lets the test go on, and replace throws when given npos as its position.
    if (at != std::string::npos) text.replace(at, actual.size(), placeholder);
  }
  return text;
}

TEST(XrayTunConfig, GoldenFiles) {
  // Several spellings share one golden file, since letter case in the transport name must not
  // change the output.
  struct Case {
    const char* golden;
    std::vector<std::string> transports;
    const char* config;
  };
  for (const auto& c : std::vector<Case>{
           {"xray-tun-xray.json", {"XRAY", "xray", "Xray"}, kRealityConfig},
           {"xray-tun-tuic.json", {"TUIC", "tuic", "Tuic"}, kRealityConfig},
           {"xray-tun-hysteria2.json", {"HYSTERIA2", "hysteria2", "Hysteria2"}, kRealityConfig},
           // No engine for WG: still a whole configuration with VLESS and no QUIC block.
           {"xray-tun-wg.json", {"WG"}, kRealityConfig},
           {"xray-tun-no-server.json", {"XRAY"}, R"({"flow": 7})"},
           {"xray-tun-odd-values.json",
            {"XRAY"},
            R"({"server": {"host": ["a"], "port": "443", "fp": null}, "user": {}, "flow": ""})"},
       }) {
    std::string golden = read_text(kTestData / c.golden);
    for (const auto& transport : c.transports) {
      // The whole text is compared, so key order and indentation count as well as values.
      EXPECT_EQ(written_config(request(transport, c.config)), golden)
          << c.golden << " with " << transport;
    }
  }
}

TEST(XrayTunConfig, OutboundValueRules) {
  // An expected nullptr stands for JSON null: the key is there and its value is null. The cases
  // show two kinds of fallback: a null "fp" is kept, while a null "flow" is replaced.
  struct Case {
    const char* config;
    const char* pointer;
    Value expected;
  };
  for (const auto& c : std::vector<Case>{
           {R"({})", "/streamSettings/realitySettings/fingerprint", "chrome"},
           {R"({"server":{"fp":null}})", "/streamSettings/realitySettings/fingerprint", nullptr},
           {R"({"server":{"fp":{"a":1}}})", "/streamSettings/realitySettings/fingerprint",
            Value::parse(R"({"a":1})")},
           {R"({"flow":7})", "/settings/vnext/0/users/0/flow", "xtls-rprx-vision"},
           {R"({"flow":null})", "/settings/vnext/0/users/0/flow", "xtls-rprx-vision"},
           {R"({"flow":""})", "/settings/vnext/0/users/0/flow", ""},
           {R"({"server":{"port":"443"}})", "/settings/vnext/0/port", "443"},
           {R"({"server":"not an object"})", "/settings/vnext/0/address", nullptr},
           {R"(["not", "an", "object"])", "/settings/vnext/0/users/0/id", nullptr},
       }) {
    auto outbound = build_proxy_outbound(request("XRAY", c.config));
    EXPECT_EQ(outbound.at(Value::json_pointer(c.pointer)), c.expected) << c.config;
  }
  // No ports are passed, so the defaults apply, and 18108 is the TUIC one. The null configuration
  // does no harm, because a SOCKS outbound takes nothing from it.
  EXPECT_EQ(build_proxy_outbound(request("tUiC", "null")), build_socks_outbound(18108));
  EXPECT_EQ(
      json::dump_compact(build_socks_outbound(18109)),
      R"({"protocol":"socks","settings":{"servers":[{"address":"127.0.0.1","port":18109}]},"tag":"proxy"})");
}

TEST(XrayTunConfig, QuicBlockOnlyForTheXrayTransport) {
  // "XRAY " and "XRAY2" are near misses: the name must match in full, apart from letter case.
  for (const char* transport : {"XRAY", "xray", "xRaY", "XRAY ", "XRAY2", "TUIC", ""}) {
    auto config = build_xray_tun_config(request(transport, "{}"), "rt", "KivoVPN-1");
    bool blocked = false;
    for (const auto& rule : config["routing"]["rules"]) blocked |= rule["outboundTag"] == "block";
    std::string lower = platform::ascii_lower(transport);
    EXPECT_EQ(blocked, lower == "xray") << "'" << transport << "'";
  }
}

TEST(XrayTunConfig, Validation) {
  // Each case damages its own copy of this configuration, so one case cannot affect the next.
  auto good = build_xray_tun_config(request("XRAY", "{}"), "rt", "KivoVPN-1");
  struct Case {
    const char* what;
    std::function<void(Value&)> change;
    std::string error;
  };
  const std::string no_inbound = "generated Xray TUN config is missing tun-in inbound";
  const std::string no_rules = "generated Xray TUN config is missing routing rules";
  const std::string no_rule = "generated Xray TUN config is missing tun-in routing rule";
  for (const auto& c : std::vector<Case>{
           {"no inbounds", [](Value& v) { v.erase("inbounds"); }, no_inbound},
           {"inbounds not an array", [](Value& v) { v["inbounds"] = Value::object(); }, no_inbound},
           {"tun-in not tun", [](Value& v) { v["inbounds"][0]["protocol"] = "http"; }, no_inbound},
           {"first tun-in decides",
            [](Value& v) {
              // The genuine tun-in inbound is still there at index 1. The error shows that the
              // search stops at the first inbound with that tag.
              v["inbounds"].insert(v["inbounds"].begin(),
                                   Value::parse(R"({"tag":"tun-in","protocol":"socks"})"));
            },
            no_inbound},
           {"no routing", [](Value& v) { v.erase("routing"); }, no_rules},
           {"rules not an array", [](Value& v) { v["routing"]["rules"] = "x"; }, no_rules},
           {"no tun-in rule",
            [](Value& v) {
              auto& rules = v["routing"]["rules"];
              for (auto& r : rules) {
                // Several generated rules name tun-in, and one left unchanged would satisfy the
                // validator, so the loop renames them all. The contains check keeps [] from adding
                // an empty inboundTag to the domain rule.
                if (r.contains("inboundTag") && r["inboundTag"][0] == "tun-in") {
                  r["inboundTag"] = Value::array({"other"});
                }
              }
            },
            no_rule},
           {"inboundTag not an array",
            [](Value& v) { v["routing"]["rules"] = Value::parse(R"([{"inboundTag":"tun-in"}])"); },
            no_rule},
       }) {
    Value config = good;
    c.change(config);
    auto result = validate_xray_tun_config(config);
    // Has to be ASSERT: error() may not be called on a result that holds success.
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error(), c.error) << c.what;
  }
  // A null document has neither inbounds nor rules; the inbound is checked first, so its error is
  // the one reported.
  EXPECT_EQ(validate_xray_tun_config(Value()).error(), no_inbound);
}

TEST(XrayTunConfig, ServerHost) {
  EXPECT_EQ(config_server_host(request("XRAY", R"({"server":{"host":"vpn.example.net"}})")),
            "vpn.example.net");
  // An absent host, a host of the wrong type and a parent that is no object all end in the same
  // error.
  for (const char* config : {"{}", "null", R"({"server":{"host":1}})", R"({"server":[1]})"}) {
    EXPECT_EQ(config_server_host(request("XRAY", config)).error(),
              "could not configure full tunnel: config server host is missing")
        << config;
  }
}

TEST(EngineConfigFile, WrittenWholeAndLabelledOnFailure) {
  TempDir temp;
  const auto folder = create_runtime_dir(temp / "runtime").value();
  // "b" is given before "a" on purpose: the expected text has sorted keys, two-space indentation,
  // empty containers on one line and no newline at the end.
  ASSERT_TRUE(write_engine_config(folder, "product-tuic.json",
                                  Value::parse(R"({"b":1,"a":{"d":[],"c":{}}})"), "TUIC"));
  EXPECT_EQ(read_text(temp / "runtime" / "product-tuic.json"),
            "{\n  \"a\": {\n    \"c\": {},\n    \"d\": []\n  },\n  \"b\": 1\n}");

  // A folder where the file should be.
  std::filesystem::create_directories(temp / "runtime" / "x.json");
  auto failed = write_engine_config(folder, "x.json", Value::object(), "Xray split");
  ASSERT_FALSE(failed.has_value());
  // Only the start is compared, because the rest is the writer's own error text.
  EXPECT_THAT(failed.error(), ::testing::StartsWith("could not write Xray split config: "));
  std::filesystem::create_directories(temp / "runtime" / kXrayTunConfigFile);
  EXPECT_THAT(write_xray_tun_config(folder, Value::object()).error(),
              ::testing::StartsWith("could not write Xray TUN config: "));
}

}  // namespace
}  // namespace kivo::service

/*
 * Fixes the texts that stand for the enumerations in JSON and the rules for reading them back.
 * Names are checked in both directions, through the generic json helpers and through the functions
 * for Transport, and the last test reads the same form from text and from a parsed value. State
 * files and command arguments use these names, so changing one breaks stored and exchanged data.
 */
#include "kivo/model/enums.hpp"

#include <gtest/gtest.h>

namespace kivo::client {
namespace {

TEST(Enums, TextsInOrder) {
  // Each value is listed beside its text, so a swapped pair of names fails as well as a misspelt
  // one.
  EXPECT_EQ(json::write_compact(std::vector<ConnectionStatus>{
                ConnectionStatus::Idle, ConnectionStatus::Authenticating,
                ConnectionStatus::FetchingConfig, ConnectionStatus::Connecting,
                ConnectionStatus::Connected, ConnectionStatus::Disconnecting,
                ConnectionStatus::Error, ConnectionStatus::Expired}),
            R"(["idle","authenticating","fetching_config","connecting","connected",)"
            R"("disconnecting","error","expired"])");
  EXPECT_EQ(json::write_compact(std::vector<Transport>{Transport::Wg, Transport::Xray,
                                                       Transport::Tuic, Transport::Hysteria2}),
            R"(["WG","XRAY","TUIC","HYSTERIA2"])");
  EXPECT_EQ(json::enum_name(TunnelMode::Split), "split");
  EXPECT_EQ(json::enum_name(SelectionMode::Manual), "manual");
  EXPECT_EQ(json::enum_name(SplitTunnelMode::ThroughVpn), "throughVpn");
  EXPECT_EQ(json::enum_name(ServiceCommand::Disconnect), "disconnect");
  EXPECT_EQ(json::enum_from_name<SplitTunnelMode>("direct"), SplitTunnelMode::Direct);
  // Lookup by name is case-sensitive and gives an empty result, not an error text, for an unknown
  // name.
  EXPECT_FALSE(json::enum_from_name<SplitTunnelMode>("Direct"));
}

TEST(Enums, TransportNames) {
  EXPECT_EQ(transport_from_name("XRAY").value(), Transport::Xray);
  EXPECT_EQ(transport_from_name("HYSTERIA2").value(), Transport::Hysteria2);
  // Neither case nor surrounding space is forgiven, and an empty name is refused like an unknown
  // one, with nothing between the backquotes.
  for (const char* bad : {"xray", "Xray", " XRAY", ""}) {
    // The leading std::string makes the following + signs join text; two plain character pointers
    // cannot be added.
    EXPECT_EQ(transport_from_name(bad).error(),
              std::string("unknown variant `") + bad +
                  "`, expected one of `WG`, `XRAY`, `TUIC`, `HYSTERIA2`");
  }
  EXPECT_EQ(json::dump_compact(transport_to_json(Transport::Tuic)), R"("TUIC")");
}

TEST(Enums, ReadingRules) {
  EXPECT_EQ(json::read_text<TunnelMode>(R"({"split":null})").value(), TunnelMode::Split);
  // The variant name is accepted first and its value is refused after it, so the position is the
  // end of true: nine characters up to the colon, then four, gives column 13.
  EXPECT_EQ(json::read_text<TunnelMode>(R"({"split":true})").error(),
            "invalid type: boolean `true`, expected unit at line 1 column 13");
  // Read from text, a number in place of a name gives the plain "expected value" at its first
  // character, whereas an unknown name is reported at its closing quote.
  EXPECT_EQ(json::read_text<ConnectionStatus>("3").error(), "expected value at line 1 column 1");
  EXPECT_EQ(json::read_text<TunnelMode>(R"("Split")").error(),
            "unknown variant `Split`, expected `full` or `split` at line 1 column 7");
  EXPECT_EQ(json::read_value<TunnelMode>(json::Value::parse(R"({"split":null})")).value(),
            TunnelMode::Split);
}

}  // namespace
}  // namespace kivo::client

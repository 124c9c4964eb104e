/*
 * Pins down the JSON text of three records: how a TunnelStatus is written, and what reading
 * accepts or refuses for it, ServiceIpcRequest and ProductTunnelRequest. Writing is compared byte
 * for byte, while refusals are checked by a fragment of the error text or just by the missing
 * value. The fitting test joins both directions: it cuts a long status, writes it as a line and
 * reads that line back. The tests share no state and can run in any order.
 */
#include "tunnel/tunnel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kivo::service {
namespace {

using ::testing::HasSubstr;

TEST(TunnelStatusForm, CompactAndPrettyForms) {
  TunnelStatus status{TunnelState::Connected, "Kivo product tunnel started in full mode over XRAY"};
  EXPECT_EQ(
      json::write_compact(status),
      R"({"status":"connected","message":"Kivo product tunnel started in full mode over XRAY"})");
  EXPECT_EQ(json::write_pretty(TunnelStatus{TunnelState::Error, "boom"}),
            "{\n  \"status\": \"error\",\n  \"message\": \"boom\"\n}");
  // An absent message is still written, as null, so the key is there in both cases.
  EXPECT_EQ(json::write_compact(TunnelStatus{TunnelState::Idle, std::nullopt}),
            R"({"status":"idle","message":null})");
}

// Whatever a message holds, its reply fits one client read of 8,192 bytes and stays a valid
// status: escapes (a control character takes six bytes) are counted as written.
TEST(TunnelStatusForm, FittedToAReplyTheLineStaysWithinTheClientsRead) {
  // Written as JSON, these 5,000 bytes become 30,000, so a limit applied to the raw length would
  // let the message through far too long.
  const std::string controls(5000, '\x01');
  struct Case {
    const char* name;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"plain", std::string(20000, 'x')},
      {"escaped", "PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: " + controls + "\"\\"},
      {"multi-byte",
       [] {
         // The message is 10,000 bytes of two-byte characters, so a cut that counted bytes alone
         // could split one and leave invalid UTF-8.
         std::string out;
         for (int i = 0; i < 5000; ++i) out += "\xC3\xA9";
         return out;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TunnelStatus fitted = fitted_status(make_status(TunnelState::Error, c.message));
    const std::string line = status_line(fitted);
    EXPECT_LE(line.size(), kMaxReplyBytes);
    // The widest character in these cases takes six bytes as written, so stopping before one that
    // does not fit leaves at most five bytes unused: 8,187 or more of 8,192.
    EXPECT_GT(line.size(), kMaxReplyBytes - 8);  // no more cut than it takes
    auto read = json::read_text<TunnelStatus>(line);
    ASSERT_TRUE(read) << read.error();
    const std::string kept = read->message.value_or("");
    // Has to hold before the next step, which subtracts the mark's length from the unsigned size
    // of the kept text.
    ASSERT_TRUE(kept.ends_with("…"));
    // Searching backwards from position 0 can match only at the start, so this asks whether the
    // text before the mark is an unchanged prefix of the message. The mark's length is taken in
    // bytes, not characters.
    EXPECT_EQ(c.message.rfind(kept.substr(0, kept.size() - std::string("…").size()), 0), 0u);
  }
  const TunnelStatus short_one = make_status(TunnelState::Idle, "Kivo product tunnel is idle");
  // A status that already fits comes back equal, with no mark added.
  EXPECT_EQ(fitted_status(short_one), short_one);
  EXPECT_EQ(fitted_status(TunnelStatus{}), TunnelStatus{});
}

TEST(TunnelStatusForm, Reading) {
  // A missing message reads the same as a null one.
  auto only_status = json::read_text<TunnelStatus>(R"({"status":"connected"})");
  ASSERT_TRUE(only_status.has_value()) << only_status.error();
  EXPECT_EQ(*only_status, (TunnelStatus{TunnelState::Connected, std::nullopt}));

  auto extra = json::read_text<TunnelStatus>(R"({"status":"idle","message":null,"pid":4})");
  ASSERT_TRUE(extra.has_value()) << extra.error();
  EXPECT_EQ(*extra, (TunnelStatus{TunnelState::Idle, std::nullopt}));

  // The error has to name both the refused value and the accepted ones.
  auto other_state = json::read_text<TunnelStatus>(R"({"status":"connecting"})");
  ASSERT_FALSE(other_state.has_value());
  EXPECT_THAT(other_state.error(), HasSubstr("connecting"));
  EXPECT_THAT(other_state.error(), HasSubstr("idle"));

  EXPECT_THAT(json::read_text<TunnelStatus>(R"({"message":"x"})").error(), HasSubstr("status"));
  // A repeated key fails the read; neither value wins.
  EXPECT_FALSE(json::read_text<TunnelStatus>(R"({"status":"idle","status":"error"})").has_value());
}

TEST(ServiceRecords, WrongTypeNamesTheRecord) {
  // Each input here is valid JSON, so the failure comes from the type of the outermost value and
  // not from syntax.
  EXPECT_THAT(json::read_text<TunnelStatus>("7").error(), HasSubstr("struct TunnelStatus"));
  EXPECT_THAT(json::read_text<ServiceIpcRequest>(R"("status")").error(),
              HasSubstr("struct ServiceIpcRequest"));
  EXPECT_THAT(json::read_text<ProductTunnelRequest>("null").error(),
              HasSubstr("struct ProductTunnelRequest"));
}

TEST(ServiceIpcRequestForm, Reading) {
  struct Case {
    const char* text;
    ServiceCommand command;
    std::optional<std::string> path;
  };
  // A missing requestPath and a null one both give no path, and white space after the object is
  // allowed. In the raw string the doubled backslash is a JSON escape, so the path read is
  // C:\r.json with one backslash.
  for (const auto& c : {
           Case{R"({"command":"status"})", ServiceCommand::Status, std::nullopt},
           Case{R"({"command":"disconnect","requestPath":null})", ServiceCommand::Disconnect,
                std::nullopt},
           Case{R"({"command":"connect","requestPath":"C:\\r.json","extra":[1]})",
                ServiceCommand::Connect, "C:\\r.json"},
           Case{"{\"command\":\"status\"}\n  ", ServiceCommand::Status, std::nullopt},
       }) {
    auto request = json::read_text<ServiceIpcRequest>(c.text);
    ASSERT_TRUE(request.has_value()) << c.text << ": " << request.error();
    EXPECT_EQ(request->command, c.command) << c.text;
    EXPECT_EQ(request->requestPath, c.path) << c.text;
  }

  // Command names are matched by exact case.
  auto wrong_case = json::read_text<ServiceIpcRequest>(R"({"command":"Status"})");
  ASSERT_FALSE(wrong_case.has_value());
  EXPECT_THAT(wrong_case.error(), HasSubstr("Status"));
  EXPECT_THAT(wrong_case.error(), HasSubstr("disconnect"));

  // Unlike trailing white space, a second value after the first makes the whole text invalid.
  EXPECT_FALSE(json::read_text<ServiceIpcRequest>(R"({"command":"status"} {})").has_value());
  EXPECT_FALSE(json::read_text<ServiceIpcRequest>(R"({"command":"status","command":"connect"})")
                   .has_value());
}

TEST(ProductTunnelRequestForm, Reading) {
  auto request = json::read_bytes<ProductTunnelRequest>(
      R"({"tunnelMode":"full","transport":"TUIC","config":null,"splitTunnelPolicy":{"rules":[]},"x":1})");
  ASSERT_TRUE(request.has_value()) << request.error();
  EXPECT_EQ(request->tunnelMode, "full");
  EXPECT_EQ(request->transport, "TUIC");
  // The config key must be present, as the loop below shows, but its value may be null.
  EXPECT_TRUE(request->config.is_null());
  EXPECT_EQ(request->splitTunnelPolicy, json::Value::parse(R"({"rules":[]})"));

  for (const char* key : {"tunnelMode", "transport", "config", "splitTunnelPolicy"}) {
    auto full = json::Value::parse(
        R"({"tunnelMode":"full","transport":"TUIC","config":{},"splitTunnelPolicy":{}})");
    // The object is parsed anew on each pass, so exactly one key is missing and the error must
    // name that one.
    full.erase(key);
    auto missing = json::read_bytes<ProductTunnelRequest>(full.dump());
    ASSERT_FALSE(missing.has_value()) << key;
    EXPECT_THAT(missing.error(), HasSubstr(key));
  }

  // A byte-order mark is not skipped.
  EXPECT_FALSE(json::read_bytes<ProductTunnelRequest>(
                   "\xEF\xBB\xBF{\"tunnelMode\":\"full\",\"transport\":\"XRAY\",\"config\":{},"
                   "\"splitTunnelPolicy\":{}}")
                   .has_value());
}

}  // namespace
}  // namespace kivo::service

// The session commands through the bridge: device authentication (with the attribution claim it
// makes), the session check and the configuration download.
#include "bridge_harness.hpp"
#include "kivo/tunnel/client_headers.hpp"

namespace kivo::client::testing {
namespace {

using Session = BridgeTest;

// One authenticate_device call produces three requests in a fixed order: the device
// authentication, the renewal that yields the account token, and the claim. The test follows that
// one call through its answer, the headers sent, the state saved and the manifest.
TEST_F(Session, AuthenticateDeviceStoresTheAnswerAndClaimsThePendingAttribution) {
  ClientCache seeded = started_state();
  // Seeded so that the empty lastError at the end shows the command cleared it, not that it was
  // never set.
  seeded.lastError = "earlier";
  seed(seeded);
  // The doubled backslashes put JSON escapes in the file, so the token decodes to space, newline,
  // space, "partner-1", tab. The claim expected below carries just "partner-1", so the surrounding
  // white space has to be trimmed, and "campaign" is not sent on.
  write_manifest("{\"token\":\" \\n partner-1\\t\",\"campaign\":\"x\"}");

  EXPECT_EQ(
      run_one("authenticate_device"),
      R"({"ok":true,"reason":null,"error":null,"token":"sess-1","user":{"id":7,)"
      R"("telegramId":null,"username":"kim","languageCode":null,"subscription":"PRO",)"
      R"("subscriptionEndsAt":"2030-01-01T00:00:00Z","transport":"XRAY"},"meta":{"a":2,"z":1}})");

  const auto sent = requests();
  // An ASSERT because sent[0] to sent[2] are indexed below; with fewer requests those reads would
  // run past the end of the vector.
  ASSERT_EQ(request_lines(),
            (std::vector<std::string>{
                "POST /auth/device {}", "POST /auth/renewal {}",
                R"(POST /api/attribution/claim {"platform":"WINDOWS","token":"partner-1"})"}));
  EXPECT_EQ(sent[0].header("X-Device-Id"), seeded.deviceId);
  EXPECT_EQ(sent[0].header("Prefer"), "XRAY");
  EXPECT_EQ(sent[0].header("Prefer-Node"), "<none>");
  EXPECT_EQ(sent[0].header("X-Client-Platform"), "windows");
  EXPECT_EQ(sent[0].header("X-Client-App-Version"), "0.1.2");
  EXPECT_EQ(sent[0].header("X-Client-Distribution-Channel"), "direct");
  EXPECT_EQ(sent[0].header("X-Client-OS-Version"),
            windows_os_version(system_tunnel_context()).value_or("<none>"));
  EXPECT_EQ(sent[1].header("X-Device-Id"), seeded.deviceId);
  // The renewal's token serves the claim although its answer said `ok` false.
  EXPECT_EQ(sent[2].header("Authorization"), "Bearer acct-1");

  const ClientCache stored = state();
  EXPECT_EQ(stored.token, "sess-1");
  EXPECT_EQ(stored.subscription, "PRO");
  EXPECT_EQ(stored.subscriptionEndsAt, "2030-01-01T00:00:00Z");
  // Authentication does not end in "idle": the configuration still has to be downloaded, and it is
  // an accepted fetch_config that moves this status on to Idle.
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::FetchingConfig);
  EXPECT_EQ(stored.lastError, std::nullopt);
  EXPECT_FALSE(platform::path_exists(manifest_path()));
  // Neither the session token nor the account token is on disk in the clear.
  EXPECT_EQ(state_bytes().find("sess-1"), std::string::npos);
  // The search runs over the raw file. The token read back as "sess-1" above, so finding no such
  // text here means it is stored in another form, not that it was dropped.
  EXPECT_EQ(state_bytes().find("acct-1"), std::string::npos);
}

// The steps share one state that carries over from each to the next, so their order matters. The
// accepted answer comes last because it removes the token "old" that the three refusals must keep.
TEST_F(Session, AuthenticateDeviceRecordsEachKindOfRefusal) {
  // The sandbox answers the device authentications of this test in turn.
  ClientCache seeded = started_state();
  seeded.token = "old";
  seeded.subscription = "PRO";
  seeded.vpnConfig = json::Value{{"server", {{"host", "h"}}}};
  seeded.vpnConfigTransport = Transport::Tuic;
  seed(seeded);
  write_manifest(R"({"token":"partner-2"})");

  // One round: the exact answer expected, then the fields the state must hold after it. A nullopt
  // means the field must be absent, not that it goes unchecked.
  struct Step {
    std::string answer;
    ConnectionStatus status;
    std::optional<std::string> last_error;
    std::optional<std::string> token;
    std::optional<std::string> subscription;
  };
  // The reason is matched exactly: with a trailing space it gives Error instead of Expired, and
  // lastError keeps that space. A null user leaves "PRO" alone, while a user whose subscription is
  // null erases it. The last step expects no subscription because the third already removed it,
  // not because of its own null user.
  const std::vector<Step> steps = {
      {R"({"ok":false,"reason":"NO_ACTIVE_SUBSCRIPTION","error":null,"token":null,"user":null,"meta":null})",
       ConnectionStatus::Expired, "NO_ACTIVE_SUBSCRIPTION", "old", "PRO"},
      {R"({"ok":false,"reason":"NO_ACTIVE_SUBSCRIPTION ","error":"e","token":null,"user":null,"meta":null})",
       ConnectionStatus::Error, "NO_ACTIVE_SUBSCRIPTION ", "old", "PRO"},
      {R"({"ok":false,"reason":null,"error":null,"token":null,"user":{"id":null,"telegramId":null,"username":null,"languageCode":null,"subscription":null,"subscriptionEndsAt":null,"transport":null},"meta":null})",
       ConnectionStatus::Error, std::nullopt, "old", std::nullopt},
      // Accepted without a token: the stored one goes. The claim that follows fails (no account
      // token) and changes nothing.
      {R"({"ok":true,"reason":null,"error":null,"token":null,"user":null,"meta":null})",
       ConnectionStatus::FetchingConfig, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(run_one("authenticate_device"), step.answer);
    const ClientCache stored = state();
    EXPECT_EQ(stored.connectionStatus, step.status) << step.answer;
    EXPECT_EQ(stored.lastError, step.last_error) << step.answer;
    EXPECT_EQ(stored.token, step.token) << step.answer;
    EXPECT_EQ(stored.subscription, step.subscription) << step.answer;
    // No answer here, refused or accepted, may touch the cached configuration's transport; it
    // keeps the seeded value through all four rounds.
    EXPECT_EQ(stored.vpnConfigTransport, Transport::Tuic);
  }
  // Only the accepted answer made a claim, and the refused claim left the manifest.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"POST /auth/device {}", "POST /auth/device {}",
                                      "POST /auth/device {}", "POST /auth/device {}",
                                      "POST /auth/renewal {}"}));
  EXPECT_EQ(platform::read_file(manifest_path()).value_or(""), R"({"token":"partner-2"})");
  // Checks the token's removal from another command's side: the download now stops for want of a
  // token.
  EXPECT_EQ(run_one("fetch_config"),
            R"(err:{"code":"MISSING_TOKEN","message":"No config token is available"})");
}

// Getting no answer differs from being refused: the status of the attempt stays and the earlier
// lastError is neither cleared nor replaced by the transport error, which shows up just in the
// command's own answer.
TEST_F(Session, AuthenticateDeviceWithoutABackEndStaysAuthenticating) {
  ClientCache seeded = started_state();
  seeded.lastError = "earlier";
  seed(seeded);
  const std::string origin = unreachable_origin();
  use_origin(origin);
  EXPECT_EQ(run_one("authenticate_device"),
            R"(err:{"code":"AUTH_DEVICE_FAILED","message":"error sending request for url ()" +
                origin + R"x(/auth/device)"})x");
  const ClientCache stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Authenticating);
  EXPECT_EQ(stored.lastError, "earlier");
}

// The command runs four times: without a token, accepted, refused for some other reason, and
// refused for a missing subscription. Each later run starts from the state the previous one left,
// apart from what the test seeds in between.
TEST_F(Session, ValidateSessionStoresTheCheck) {
  ClientCache seeded = started_state();
  const std::string untouched = state_bytes();
  EXPECT_EQ(run_one("validate_session"),
            R"(err:{"code":"MISSING_TOKEN","message":"No session token is available"})");
  EXPECT_EQ(state_bytes(), untouched);
  EXPECT_TRUE(requests().empty());

  // The accepted answer carries the token "other". Expecting "sess-2" afterwards shows that a
  // session check never replaces the stored token.
  seeded.token = "sess-2";
  seeded.connectionStatus = ConnectionStatus::Expired;
  seeded.lastError = "x";
  seeded.subscriptionEndsAt = "2029-01-01";
  seeded.vpnConfig = json::Value{{"server", {{"host", "h"}}}};
  seeded.vpnConfigTransport = Transport::Tuic;
  seed(seeded);

  // Accepted: the check's time and no lastError; the status and the token stay.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(run_one("validate_session"),
            R"({"ok":true,"reason":null,"error":null,"token":"other","user":{"id":null,)"
            R"("telegramId":null,"username":null,"languageCode":null,"subscription":"BASIC",)"
            R"("subscriptionEndsAt":null,"transport":null},"meta":null})");
  ClientCache stored = state();
  // Cuts to whole seconds, as the stored text does. With a start at 1000.9 and a check at 1000.95,
  // the stored value is 1000; against an uncut start the lower bound would fail.
  const auto seconds = [](auto t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  ASSERT_TRUE(stored.lastSessionCheckAt);
  const long long checked = std::stoll(*stored.lastSessionCheckAt);
  EXPECT_GE(checked, seconds(before));
  EXPECT_LE(checked, seconds(std::chrono::system_clock::now()));
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Expired);
  EXPECT_EQ(stored.token, "sess-2");
  EXPECT_EQ(stored.lastError, std::nullopt);
  EXPECT_EQ(stored.subscription, "BASIC");
  EXPECT_EQ(stored.subscriptionEndsAt, std::nullopt);

  // Refused for another reason: nothing more changes.
  run_one("validate_session");
  // The whole state is compared, so the time of the accepted check must survive a refusal too.
  EXPECT_EQ(state(), stored);

  // "NO_ACTIVE_SUBSCRIPTION": expired, and the configuration goes while its transport stays.
  stored.connectionStatus = ConnectionStatus::Idle;
  // The status was already Expired, which would hide the change; starting from Idle makes the
  // switch visible.
  seed(stored);
  run_one("validate_session");
  stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Expired);
  EXPECT_EQ(stored.vpnConfig, std::nullopt);
  EXPECT_EQ(stored.vpnConfigTransport, Transport::Tuic);
  // Unlike authenticate_device, which records this same reason in lastError, the session check
  // leaves the field empty.
  EXPECT_EQ(stored.lastError, std::nullopt);

  for (const auto& r : requests()) {
    EXPECT_EQ(r.line(), "GET /auth/session");
    EXPECT_EQ(r.header("Authorization"), "Bearer sess-2");
  }
  // Three requests for four runs, since the run without a token sent none. The count also keeps
  // the loop above from passing on an empty list.
  EXPECT_EQ(requests().size(), 3u);
}

TEST_F(Session, FetchConfigCachesTheConfigurationAndKeepsItOnARefusal) {
  ClientCache seeded = started_state();
  // Holds two characters that need encoding: the slash becomes %2F and the space %20. A raw slash
  // would split the token into two path segments.
  seeded.token = "a/b c";
  seeded.connectionStatus = ConnectionStatus::FetchingConfig;
  seed(seeded);

  EXPECT_EQ(run_one("fetch_config"), R"({"ok":true,"reason":null,"error":null,"transport":"XRAY",)"
                                     R"("config":{"server":{"host":"h","port":443}},"meta":null})");
  ClientCache stored = state();
  // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
  // commas inside them would otherwise split the macro's arguments.
  EXPECT_EQ(stored.vpnConfig, (json::Value{{"server", {{"host", "h"}, {"port", 443}}}}));
  EXPECT_EQ(stored.vpnConfigTransport, Transport::Xray);
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Idle);

  // Refused: "error" with the reason, the cached configuration kept.
  run_one("fetch_config");
  stored = state();
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Error);
  EXPECT_EQ(stored.lastError, "CONFIG_UNAVAILABLE");
  EXPECT_EQ(stored.vpnConfigTransport, Transport::Xray);
  EXPECT_TRUE(stored.vpnConfig);

  // Accepted without a configuration: the cache is cleared and a connect has nothing to use.
  run_one("fetch_config");
  stored = state();
  EXPECT_EQ(stored.vpnConfig, std::nullopt);
  EXPECT_EQ(stored.vpnConfigTransport, std::nullopt);
  EXPECT_EQ(stored.connectionStatus, ConnectionStatus::Idle);
  EXPECT_EQ(stored.lastError, std::nullopt);
  // The cleared cache no longer supplies a transport. Without a manual one, connect_tunnel would
  // stop at MISSING_TRANSPORT and never reach the missing configuration.
  stored.selectedTransport = {SelectionMode::Manual, Transport::Xray};
  seed(stored);
  EXPECT_EQ(run_one("connect_tunnel"),
            R"(err:{"code":"MISSING_CONFIG","message":"No VPN config is cached"})");

  // The token travels as one encoded path segment.
  EXPECT_EQ(request_lines(), (std::vector<std::string>(3, "GET /config/a%2Fb%20c")));
}

TEST_F(Session, FetchConfigFailuresNeverShowTheToken) {
  ClientCache seeded = started_state();
  seeded.token = "s3cr3t-session";
  seeded.vpnConfig = json::Value{{"kept", true}};
  seed(seeded);
  const std::string before = state_bytes();
  const std::string origin = unreachable_origin();
  use_origin(origin);
  // The error quotes the request URL, whose last path segment is the token, so "[redacted]" must
  // take its place. The x delimiter is needed because the text itself contains a parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(run_one("fetch_config"),
            R"(err:{"code":"CONFIG_FAILED","message":"error sending request for url ()" + origin +
                R"x(/config/[redacted])"})x");
  // Comparing bytes covers the status and the cached configuration at once: a download that never
  // got an answer changes neither.
  EXPECT_EQ(state_bytes(), before);
}

}  // namespace
}  // namespace kivo::client::testing

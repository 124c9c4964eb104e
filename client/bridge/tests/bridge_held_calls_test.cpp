// The commands in this process while the sandbox holds one of their back-end calls: the state
// stays free meanwhile, and what happens when the answer, once let go, cannot be saved.
#include <functional>
#include <future>

#include "bridge_harness.hpp"
#include "kivo/api/http_client.hpp"
#include "kivo/commands/commands.hpp"
#include "kivo/tunnel/load_state.hpp"

namespace kivo::client::testing {
namespace {

using namespace std::chrono_literals;

// A command running on its own thread, its outcome "ok" or "err:" and the error as JSON.
using Outcome = std::future<std::string>;

template <class T>
std::string outcome_of(const std::expected<T, AppError>& result) {
  if (result) return "ok";
  return "err:" + result.error().code + " " + result.error().message;
}

class HeldCalls : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    started_state();
  }

  // The state as the client loads it at start-up.
  AppState load() {
    auto loaded = load_state(tunnel_);
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().message);
    return loaded.value_or(AppState(ClientCache{}));
  }

  template <class Run>
  Outcome start(AppState& state, Run run) {
    return std::async(std::launch::async, [this, state, run]() mutable {
      const CommandContext ctx{tunnel_, http_};
      return run(ctx, state);
    });
  }

  // Whether the sandbox has received this test's request for `target` (it holds the answer).
  bool received(std::string_view target) const {
    for (const auto& r : requests()) {
      if (r.target.starts_with(target)) return true;
    }
    return false;
  }

  // Lets the sandbox's answers held at `gate` go (a gate of the test program's one sandbox, opened
  // for good).
  void release(const std::string& gate) {
    auto client = build_http_client(http_);
    ASSERT_TRUE(client);
    HttpRequest request;
    request.method = "GET";
    request.origin = Sandbox::get().http_origin();
    request.path = "/_sandbox/release/" + gate;
    auto answer = client->send(request);
    ASSERT_TRUE(answer) << answer.error().describe();
  }

  // Makes every later save of state.json fail: a folder stands where the file is replaced.
  static void block_saves() {
    std::filesystem::remove(state_path());
    std::filesystem::create_directories(state_path() / "blocked");
  }

  const TunnelContext tunnel_ = system_tunnel_context();
  const HttpClientSettings http_;
};

// A regression here would freeze the page's 3 s poll while a back-end call waits.
TEST_F(HeldCalls, EveryHeldBackEndCallLeavesTheStateFree) {
  ClientCache seeded = state();
  seeded.token = "sess-0";
  seed(seeded);
  write_manifest(R"({"token":"partner-h"})");
  using Run = std::function<std::string(const CommandContext&, AppState&)>;
  struct Case {
    const char* gate;
    const char* target;  // the held request
    Run run;
  };
  // Released gates stay open, so the claim that an accepted device authentication makes, and the
  // device authentication that a redemption makes, pass once their own cases are done.
  const Case cases[] = {
      {"claim", "/api/attribution/claim",
       [](const CommandContext& c, AppState& s) {
         return outcome_of(claim_pending_partner_attribution(c, s));
       }},
      {"device", "/auth/device",
       [](const CommandContext& c, AppState& s) { return outcome_of(authenticate_device(c, s)); }},
      {"session", "/auth/session",
       [](const CommandContext& c, AppState& s) { return outcome_of(validate_session(c, s)); }},
      {"config", "/config/",
       [](const CommandContext& c, AppState& s) { return outcome_of(fetch_config(c, s)); }},
      {"redeem", "/subscription/redeem-code",
       [](const CommandContext& c, AppState& s) {
         return outcome_of(redeem_subscription_code(c, s, "code"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    AppState shared = load();
    Outcome held = start(shared, c.run);
    ASSERT_TRUE(eventually([&] { return received(c.target); }, 30s));
    Outcome poll = start(shared, [](const CommandContext& ctx, AppState& s) {
      return outcome_of(get_app_state(ctx, s));
    });
    const bool answered = poll.wait_for(20s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "get_app_state waited for the back end";
    EXPECT_NE(held.wait_for(0s), std::future_status::ready) << "the call was not held";
    release(c.gate);
    EXPECT_EQ(held.get(), "ok");
    EXPECT_EQ(poll.get(), "ok");
  }
}

TEST_F(HeldCalls, AStoredAuthenticationThatCannotBeSavedFailsAndClaimsNothing) {
  write_manifest(R"({"token":"partner-u"})");
  AppState shared = load();
  Outcome held = start(shared, [](const CommandContext& c, AppState& s) {
    return outcome_of(authenticate_device(c, s));
  });
  ASSERT_TRUE(eventually([&] { return received("/auth/device"); }, 30s));
  block_saves();
  release("unsaved-device");
  const std::string outcome = held.get();
  EXPECT_TRUE(outcome.starts_with("err:STATE_WRITE_FAILED ")) << outcome;
  // The accepted answer was not stored, so no claim follows and the manifest stays.
  EXPECT_EQ(request_lines(), std::vector<std::string>{"POST /auth/device {}"});
  EXPECT_EQ(platform::read_file(manifest_path()).value_or(""), R"({"token":"partner-u"})");
}

TEST_F(HeldCalls, ARedemptionsFailedSaveWinsOverTheRefusedAuthentication) {
  AppState shared = load();
  Outcome held = start(shared, [](const CommandContext& c, AppState& s) {
    return outcome_of(redeem_subscription_code(c, s, "code"));
  });
  ASSERT_TRUE(eventually([&] { return received("/auth/device"); }, 30s));
  block_saves();
  release("redeemed-device");
  // The device authentication was refused (POST_REDEMPTION_AUTH_FAILED), but the save failed
  // first.
  const std::string outcome = held.get();
  EXPECT_TRUE(outcome.starts_with("err:STATE_WRITE_FAILED ")) << outcome;
  // In memory the refusal was applied all the same.
  auto now =
      shared.locked([](ClientCache& c) -> std::expected<ClientCache, AppError> { return c; });
  ASSERT_TRUE(now);
  EXPECT_EQ(now->connectionStatus, ConnectionStatus::Expired);
  EXPECT_EQ(now->lastError, "NO_ACTIVE_SUBSCRIPTION");
}

}  // namespace
}  // namespace kivo::client::testing

/*
 * Drives client_main with replaceable startup parts and checks the order of the steps, the exit
 * code and the text written on failure. The fixture's parts append to a shared log and read its
 * error fields when they run, so a test picks a failure by setting one field before the call. A
 * second group checks the helper that runs work on a thread with a chosen stack size.
 */
#include "kivo/shell/client_main.hpp"

#include <gtest/gtest.h>

#include "kivo/shell/system.hpp"

namespace kivo::shell {
namespace {

// Carries no data: the run step only asks whether an object of this type was registered.
struct State {};

// A plug-in that records when it is set up.
struct RecordingPlugin final : Plugin {
  RecordingPlugin(std::string name, std::vector<std::string>& log, bool fail = false)
      : name_(std::move(name)), log_(log), fail_(fail) {}
  std::string_view name() const override { return name_; }
  std::expected<void, std::string> setup(const AppContext&) override {
    // Logged before the failure is decided, so a plug-in that fails still shows that its setup was
    // tried.
    log_.push_back("setup " + name_);
    if (fail_) return std::unexpected(std::string("broken"));
    return {};
  }
  bool handle(PluginCall&) override { return false; }
  std::string name_;
  // A reference to the fixture's log, which therefore has to outlive the plug-in.
  std::vector<std::string>& log_;
  bool fail_;
};

class ClientMainTest : public ::testing::Test {
 protected:
  // Builds a fresh set of steps for one run. They capture the fixture, so it has to stay alive
  // until client_main returns; changing a field between runs needs no other reset than that of the
  // logs.
  StartupParts parts() {
    StartupParts p;
    p.load_state = [this]() -> std::expected<LoadedState, client::AppError> {
      log.push_back("load_state");
      if (state_error) return std::unexpected(*state_error);
      // The loaded state is not registered here but handed over as a function, which client_main
      // can apply once it has a builder.
      return LoadedState{[](AppBuilder& b) { b.manage(std::make_shared<State>()); }};
    };
    p.plugins = [this] {
      log.push_back("plugins");
      return std::vector<std::shared_ptr<Plugin>>{
          std::make_shared<RecordingPlugin>("opener", log),
          std::make_shared<RecordingPlugin>("process", log),
          std::make_shared<RecordingPlugin>("updater", log, updater_fails)};
    };
    p.dispatcher = [](Invocation&) { return false; };
    p.build_context = [this]() -> std::expected<AppContext, std::string> {
      log.push_back("build_context");
      // Measured inside the step, because what matters is the thread on which the context is
      // built, not the one that called client_main.
      context_stack = current_thread_stack_size();
      if (context_error) return std::unexpected(*context_error);
      return build_app_context();
    };
    p.run = [this](App& app) -> std::expected<int, std::string> {
      log.push_back("run");
      // Looks the state up through the finished app, which proves that the function returned by
      // load_state was applied before the app ran.
      had_state = app.managed()->get<State>() != nullptr;
      if (run_error) return std::unexpected(*run_error);
      return 0;
    };
    p.write_error = [this](std::string_view line) { errors.emplace_back(line); };
    return p;
  }

  std::vector<std::string> log;
  std::vector<std::string> errors;
  std::optional<client::AppError> state_error;
  std::optional<std::string> context_error;
  std::optional<std::string> run_error;
  bool updater_fails = false;
  std::size_t context_stack = 0;
  bool had_state = false;
};

TEST_F(ClientMainTest, StepsInOrderOnAThreadWithAnEightMebibyteStack) {
  EXPECT_EQ(client_main(parts()), 0);
  // Plug-ins are created before the context but set up after it, since setup takes the context as
  // its argument. Setup follows the order of the list.
  EXPECT_EQ(log, (std::vector<std::string>{"load_state", "plugins", "build_context", "setup opener",
                                           "setup process", "setup updater", "run"}));
  // The system may round a stack size up, so the test accepts anything from the requested size to
  // just under twice that.
  EXPECT_GE(context_stack, kContextThreadStackBytes);
  EXPECT_LT(context_stack, 2 * kContextThreadStackBytes);
  EXPECT_TRUE(had_state);
  EXPECT_TRUE(errors.empty());
}

TEST_F(ClientMainTest, FailuresEndWith101AndTheirText) {
  // The failures are tried in the order of the steps. Each field is cleared before the next one is
  // set, because an earlier failure would hide a later one.
  state_error = client::AppError{"STATE_PARSE_FAILED", "expected value at line 1 column 1"};
  EXPECT_EQ(client_main(parts()), 101);
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "failed to load app state: AppError { code: \"STATE_PARSE_FAILED\", "
                        "message: \"expected value at line 1 column 1\" }"}));
  // A state that cannot be loaded ends the start at once: not even the plug-ins are created.
  EXPECT_EQ(log, std::vector<std::string>{"load_state"});

  state_error.reset();
  log.clear();
  errors.clear();
  context_error = "bad version";
  EXPECT_EQ(client_main(parts()), 101);
  EXPECT_EQ(errors,
            std::vector<std::string>{"failed to create the generated context: bad version"});
  // The last entry is the failed step itself, so no plug-in was set up and nothing ran.
  EXPECT_EQ(log.back(), "build_context");

  context_error.reset();
  errors.clear();
  updater_fails = true;
  // A plug-in's setup error gets the same prefix as an error of the run itself, with the plug-in's
  // name added in between.
  EXPECT_EQ(client_main(parts()), 101);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "failed to run Kivo VPN client: plug-in updater failed to set up: broken"});

  updater_fails = false;
  errors.clear();
  run_error = "the display cannot be opened";
  EXPECT_EQ(client_main(parts()), 101);
  EXPECT_EQ(errors, std::vector<std::string>{
                        "failed to run Kivo VPN client: the display cannot be opened"});
}

TEST(ThreadWithStack, RunsAndJoinsOrSaysWhy) {
  int ran = 0;
  std::size_t stack = 0;
  // The helper joins the thread before it returns, so the captured locals can be changed by the
  // thread and read afterwards without a lock.
  ASSERT_TRUE(run_on_thread_with_stack("create-context", 2 * 1024 * 1024, [&] {
    ++ran;
    stack = current_thread_stack_size();
  }));
  EXPECT_EQ(ran, 1);
  EXPECT_GE(stack, 2u * 1024 * 1024);
  // A stack the system cannot give is the start's error.
  auto refused =
      run_on_thread_with_stack("too-big", static_cast<std::size_t>(-1) / 2, [&] { ++ran; });
  // The size asked for is half the range of size_t, more than an address space can give. The
  // failure comes back as a value, and the unchanged counter below shows that the work was not run
  // on some other thread instead.
  EXPECT_FALSE(refused);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kivo::shell

/*
 * Runs the driver-facing half of the split code against fakes of the device, the service manager
 * and the clock, so no real driver or waiting is involved. An apply passes through fixed stages:
 * the policy is checked, the driver service is brought to the running state, the record is encoded
 * and sent, and diagnostics are read to compare the protocol version. The tests fail one stage at
 * a time and use the recorded calls to prove how far control got. Clearing a policy takes a
 * shorter path that needs just the device.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kivo/platform/testing/fake_clock.hpp"
#include "kivo/platform/testing/fake_service_manager.hpp"
#include "kivo/platform/testing/fake_split_device.hpp"
#include "split/split.hpp"

namespace kivo::service {
namespace {

using platform::DeviceControlError;
using platform::DeviceControlReply;
using platform::ServiceOpenError;
using platform::ServiceRunState;
using platform::testing::DeviceCall;
using platform::testing::FakeClock;
using platform::testing::FakeServiceManager;
using platform::testing::FakeSplitDevice;
using ::testing::ElementsAre;

class SplitDriverTest : public ::testing::Test {
 protected:
  // The tests read the recorded calls back from these members after an apply, so the context has
  // to refer to the fixture's fakes and not to fakes of its own.
  SplitDriverContext context() { return {device, services, clock}; }

  // Both results are dereferenced unchecked, so the paths passed in must survive the build. A
  // policy with a bad PID or port is made by editing a field afterwards. The two roots match the 2
  // tracked processes expected after an apply.
  SplitRedirectPolicy policy(std::vector<std::string> apps = {"C:\\Apps\\a.exe"}) {
    return *collect_root_pids(*build_redirect_policy(std::move(apps), 4242, 50000), {17, 3});
  }

  FakeSplitDevice device;
  FakeServiceManager services;
  FakeClock clock;
};

TEST_F(SplitDriverTest, IoctlErrorsAndOversizedReplies) {
  device.on_code(1, [](const DeviceCall&) { return std::unexpected(DeviceControlError::Failed); });
  device.on_code(2,
                 [](const DeviceCall& c) -> std::expected<DeviceControlReply, DeviceControlError> {
                   // The reply claims one byte more than the caller's buffer: for an output size
                   // of 8 it carries 8 bytes and a count of 9, which must be refused rather than
                   // cut to fit.
                   return DeviceControlReply{std::vector<std::uint8_t>(c.output_size, 7),
                                             static_cast<std::uint32_t>(c.output_size + 1)};
                 });
  device.on_code(3,
                 [](const DeviceCall& c) -> std::expected<DeviceControlReply, DeviceControlError> {
                   // Here the count is smaller than the buffer: 8 bytes come back but 3 are
                   // reported, so the result must shrink to 3 and drop the other 5.
                   return DeviceControlReply{std::vector<std::uint8_t>(c.output_size, 7), 3};
                 });

  auto failed = split_driver_ioctl(device, 1, std::nullopt, 0);
  EXPECT_EQ(failed.error().text(),
            "SPLIT_DRIVER_IO_FAILED: Kivo split redirect driver rejected the requested operation");
  auto oversized = split_driver_ioctl(device, 2, std::nullopt, 8);
  EXPECT_EQ(oversized.error().text(),
            "SPLIT_DRIVER_IO_FAILED: Kivo split redirect driver returned an oversized response");
  auto partial = split_driver_ioctl(device, 3, std::nullopt, 8);
  EXPECT_THAT(*partial, ElementsAre(7, 7, 7));  // only the reported bytes

  // The handler for code 3 stays registered, so the changed outcome comes from the installed flag
  // alone. An absent driver has its own error code, distinct from a rejected operation.
  device.set_installed(false);
  auto absent = split_driver_ioctl(device, 3, std::nullopt, 8);
  EXPECT_EQ(absent.error().text(),
            "SPLIT_DRIVER_UNAVAILABLE: Kivo split redirect driver is not installed or not running");
}

TEST_F(SplitDriverTest, DiagnosticsRecord) {
  device.on_code(SPLIT_IOCTL_QUERY_DIAGNOSTICS, FakeSplitDevice::diagnostics(2, 5));
  auto ok = split_driver_diagnostics(device);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->trackedProcesses, 5u);
  // 0xAB is 0xA0 plus 11, so checking both indexes would reveal a tail that was read from a
  // shifted offset.
  EXPECT_EQ(ok->rest[0], 0xA0);  // the driver's own bytes come back untouched
  EXPECT_EQ(ok->rest[11], 0xAB);
  ASSERT_EQ(device.calls().size(), 1u);
  EXPECT_FALSE(device.calls()[0].input.has_value());
  EXPECT_EQ(device.calls()[0].output_size, 20u);

  // One byte less than the 20 requested. The version in it is still the supported 2, so the length
  // decides the error.
  device.on_code(SPLIT_IOCTL_QUERY_DIAGNOSTICS, FakeSplitDevice::diagnostics(2, 5, 19));
  EXPECT_EQ(split_driver_diagnostics(device).error().text(),
            "SPLIT_DRIVER_STATS_TRUNCATED: driver returned a truncated diagnostic record");
  device.on_code(SPLIT_IOCTL_QUERY_DIAGNOSTICS, FakeSplitDevice::diagnostics(3, 5));
  EXPECT_EQ(split_driver_diagnostics(device).error().text(),
            "SPLIT_DRIVER_PROTOCOL_MISMATCH: driver protocol version 3 is unsupported");
}

// A service that is already running is still queried twice: the first answer decides whether a
// start is needed, and the wait for the running state then asks again.
TEST_F(SplitDriverTest, ApplySendsTheRecordThenChecksTheVersion) {
  auto applied = split_driver_apply_policy(context(), policy());
  ASSERT_TRUE(applied.has_value());
  EXPECT_EQ(applied->trackedProcesses, 2u);
  EXPECT_THAT(device.codes(), ElementsAre(SPLIT_IOCTL_SET_POLICY, SPLIT_IOCTL_QUERY_DIAGNOSTICS));
  auto set = device.calls()[0];
  EXPECT_EQ(set.output_size, 0u);
  // Calling policy() again gives an equal policy, so the bytes sent can be compared with a fresh
  // encoding.
  EXPECT_EQ(set.input, encode_split_driver_policy_record(policy()).value());
  // The service was running already: one query, no start, both handles closed.
  EXPECT_THAT(services.calls(), ElementsAre("open KivoSplitCallout", "query", "query", "close"));

  // A driver of another protocol version fails the apply after it received the policy.
  device.on_code(SPLIT_IOCTL_QUERY_DIAGNOSTICS, FakeSplitDevice::diagnostics(3, 0));
  auto mismatch = split_driver_apply_policy(context(), policy());
  EXPECT_EQ(mismatch.error().code, "SPLIT_DRIVER_PROTOCOL_MISMATCH");
  // The apply does not take the policy back when the version check fails. That is left to the
  // caller, as the failed transparent starts in split_tunnel_test.cpp show.
  EXPECT_TRUE(device.policy().has_value());
}

TEST_F(SplitDriverTest, ApplyRefusesBadPoliciesBeforeTouchingTheDriver) {
  // The fields are zeroed after the build because build_redirect_policy refuses port 0 itself,
  // which would hide the check made by the apply.
  auto no_pid = policy();
  no_pid.servicePid = 0;
  auto no_port = policy();
  no_port.listenerPort = 0;
  for (const auto& p : {no_pid, no_port}) {
    EXPECT_EQ(split_driver_apply_policy(context(), p).error().text(),
              "SPLIT_DRIVER_POLICY_REJECTED: redirect policy requires a service PID and a "
              "loopback TCP listener port");
  }
  // The build lets a relative path through, so the apply is the step that must stop it. One bad
  // path is enough to refuse the whole policy.
  EXPECT_EQ(
      split_driver_apply_policy(context(), policy({"C:\\a.exe", "apps\\a.exe"})).error().text(),
      "SPLIT_DRIVER_POLICY_REJECTED: redirect policy contains a non-absolute application "
      "path");
  EXPECT_FALSE(services.touched());
  EXPECT_TRUE(device.calls().empty());
}

TEST_F(SplitDriverTest, TooLongPathFailsAfterTheServiceWasStarted) {
  services.script_states({ServiceRunState::Stopped, ServiceRunState::Running});
  // 3 units of prefix plus 517 make 520, one more than the 519 a record can hold. The length is
  // noticed during encoding, which comes after the service start, so the service was started
  // although nothing reaches the device.
  auto result = split_driver_apply_policy(context(), policy({"C:\\" + std::string(517, 'x')}));
  EXPECT_EQ(result.error().code, "SPLIT_REDIRECT_PATH_TOO_LONG");
  EXPECT_THAT(services.calls(),
              ElementsAre("open KivoSplitCallout", "query", "start", "query", "close"));
  EXPECT_TRUE(device.calls().empty());
}

TEST_F(SplitDriverTest, DriverServiceStart) {
  using S = ServiceRunState;
  // Each row scripts the states that successive queries return. In the first row, the query gives
  // Stopped, the start follows, the next query gives StartPending, one pause passes, and the last
  // query gives Running: three queries and one sleep. Start error 1056 counts as success, because
  // Windows uses it for a service that is already running.
  struct Case {
    const char* name;
    std::vector<S> states;
    std::optional<std::uint32_t> start_error;
    std::optional<ServiceOpenError> open_error;
    // The number of the query that fails, counted from 1, and its Windows error code. Query 1 is
    // the check before the start and query 2 the first poll.
    std::optional<std::pair<int, std::uint32_t>> query_error;
    std::string error;  // empty: success
    // Left empty where the row does not compare the exact call list.
    std::vector<std::string> calls;
    // The row that stays pending gives up after 30 pauses of 100 ms, which is 3 seconds on the
    // fake clock and no real waiting.
    std::size_t sleeps;
  } cases[] = {
      {"stopped, started, pending, running",
       {S::Stopped, S::StartPending, S::Running},
       {},
       {},
       {},
       "",
       {"open KivoSplitCallout", "query", "start", "query", "query", "close"},
       1},
      {"already running by the time of the start",
       {S::Stopped, S::Running},
       1056,
       {},
       {},
       "",
       {"open KivoSplitCallout", "query", "start", "query", "close"},
       0},
      {"start refused",
       {S::Stopped},
       5,
       {},
       {},
       "could not start the Kivo split driver (5)",
       {"open KivoSplitCallout", "query", "start", "close"},
       0},
      {"pending for good",
       {S::StartPending},
       {},
       {},
       {},
       "Kivo split redirect driver did not enter the running state",
       {},
       30},
      {"stops during start-up",
       {S::Stopped, S::StartPending, S::Stopped},
       {},
       {},
       {},
       "Kivo split redirect driver stopped during startup",
       {},
       1},
      {"no manager",
       {},
       {},
       ServiceOpenError{true, 5},
       {},
       "could not open the Windows service manager (5)",
       {"open KivoSplitCallout"},
       0},
      {"no driver service",
       {},
       {},
       ServiceOpenError{false, 1060},
       {},
       "could not open the Kivo split driver service (1060)",
       {"open KivoSplitCallout"},
       0},
      {"first query fails",
       {},
       {},
       {},
       std::pair{1, 6u},
       "could not query the Kivo split driver (6)",
       {"open KivoSplitCallout", "query", "close"},
       0},
      {"poll fails",
       {S::Stopped},
       {},
       {},
       std::pair{2, 8u},
       "could not query the Kivo split driver (8)",
       {"open KivoSplitCallout", "query", "start", "query", "close"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own fakes, since recorded calls, scripted states and sleeps would
    // otherwise carry over into the next row.
    FakeServiceManager fake;
    FakeClock fake_clock;
    fake.script_states(c.states);
    if (c.start_error) fake.fail_start(*c.start_error);
    if (c.open_error) fake.fail_open(*c.open_error);
    if (c.query_error) fake.fail_query(c.query_error->first, c.query_error->second);
    auto result = ensure_split_driver_running(fake, fake_clock);
    if (c.error.empty()) {
      EXPECT_TRUE(result.has_value());
    } else {
      // Has to be an ASSERT: reading error() from a result that holds a value is undefined.
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().code, "SPLIT_DRIVER_START_FAILED");
      EXPECT_EQ(result.error().message, c.error);
    }
    if (!c.calls.empty()) {
      EXPECT_EQ(fake.calls(), c.calls);
    }
    EXPECT_EQ(fake_clock.sleeps().size(), c.sleeps);
    for (auto pause : fake_clock.sleeps()) EXPECT_EQ(pause, std::chrono::milliseconds(100));
    // A failed open yields no handle, so there is nothing to close. On the other paths the close
    // must come last, including those that end in an error.
    if (!fake.calls().empty() && !c.open_error) {
      EXPECT_EQ(fake.calls().back(), "close");
    }
  }
}

TEST_F(SplitDriverTest, ClearIsBestEffortAndNeverStartsTheService) {
  // The first clear meets an absent driver. The request is still recorded and the failure goes
  // nowhere, which lets clean-up code call it without knowing the driver's state.
  device.set_installed(false);
  clear_split_driver_policy(device);
  device.set_installed(true);
  clear_split_driver_policy(device);
  EXPECT_THAT(device.codes(), ElementsAre(SPLIT_IOCTL_CLEAR_POLICY, SPLIT_IOCTL_CLEAR_POLICY));
  EXPECT_FALSE(device.calls()[0].input.has_value());
  EXPECT_FALSE(services.touched());
}

}  // namespace
}  // namespace kivo::service

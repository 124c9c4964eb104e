// The system's split driver device and service manager as this build has them: on Windows (under
// Wine) the driver and its service are absent; the POSIX stand-ins behave like an installed driver.
#include <gtest/gtest.h>

#include "kivo/platform/service_manager.hpp"
#include "kivo/platform/split_device.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

namespace kivo::platform {
namespace {

constexpr std::uint32_t kSetPolicy = 0x0012A004;
constexpr std::uint32_t kClearPolicy = 0x0012A008;
constexpr std::uint32_t kQueryDiagnostics = 0x0012600C;

#ifdef _WIN32
TEST(SplitSeams, WithoutTheDriverItsDeviceAndServiceAreAbsent) {
  testing::TempDir temp;
  auto reply = open_system_split_driver_device(temp.path() / "policy")
                   ->control(kQueryDiagnostics, std::nullopt, 20);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error(), DeviceControlError::Unavailable);

  auto service = system_service_manager().open_service("KivoSplitCallout");
  ASSERT_FALSE(service.has_value());
  EXPECT_FALSE(service.error().manager);
  EXPECT_EQ(service.error().code, 1060u);  // ERROR_SERVICE_DOES_NOT_EXIST
}
#else
std::vector<std::uint8_t> record_with_roots(std::uint32_t roots) {
  std::vector<std::uint8_t> record(276 + 1304, 0);
  record[0] = 2;
  record[4] = 1;
  record[8] = 0x50;
  record[12] = 1;
  record[16] = static_cast<std::uint8_t>(roots);
  return record;
}

TEST(SplitSeams, StandInDriverKeepsThePolicyInItsFileAndCountsItsRoots) {
  testing::TempDir temp;
  const auto state = temp.path() / "policy";
  auto device_owner = open_system_split_driver_device(state);
  auto& device = *device_owner;
  auto diagnostics = [&] {
    auto reply = device.control(kQueryDiagnostics, std::nullopt, 20);
    EXPECT_TRUE(reply.has_value());
    EXPECT_EQ(reply->reported, 20u);
    EXPECT_EQ(reply->output[0], 2);  // protocol version
    return reply->output[4];
  };
  auto record = record_with_roots(3);
  ASSERT_TRUE(device.control(kSetPolicy, std::span<const std::uint8_t>(record), 0).has_value());
  EXPECT_EQ(diagnostics(), 3);
  // Another process (another device object) sees the policy that this one left behind.
  auto later = open_system_split_driver_device(state)->control(kQueryDiagnostics, std::nullopt, 20);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->output[4], 3);
  record.pop_back();  // a record of the wrong size is refused and the policy stays
  EXPECT_EQ(device.control(kSetPolicy, std::span<const std::uint8_t>(record), 0).error(),
            DeviceControlError::Failed);
  EXPECT_EQ(diagnostics(), 3);
  ASSERT_TRUE(device.control(kClearPolicy, std::nullopt, 0).has_value());
  EXPECT_EQ(diagnostics(), 0);
  EXPECT_FALSE(std::filesystem::exists(state));
}

TEST(SplitSeams, StandInServiceStartsOnce) {
  auto service = system_service_manager().open_service("KivoSplitCalloutTest");
  ASSERT_TRUE(service.has_value());
  EXPECT_EQ((*service)->query_state(), ServiceRunState::Stopped);
  EXPECT_TRUE((*service)->start().has_value());
  EXPECT_EQ((*service)->query_state(), ServiceRunState::Running);
  EXPECT_EQ((*service)->start().error(), kErrorServiceAlreadyRunning);
}
#endif

}  // namespace
}  // namespace kivo::platform

#pragma once
// The service's side of the split callout driver: its device control calls, the start of its
// service, the policy apply, the diagnostics query and the clear.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "kivo/platform/clock.hpp"
#include "kivo/platform/service_manager.hpp"
#include "kivo/platform/split_device.hpp"
#include "kivo/service/coded_error.hpp"
#include "kivo/service/split_policy.hpp"

namespace kivo::service {

// METHOD_BUFFERED control codes on FILE_DEVICE_NETWORK (0x12).
inline constexpr std::uint32_t SPLIT_IOCTL_SET_POLICY = 0x0012A004;         // 0x801, write
inline constexpr std::uint32_t SPLIT_IOCTL_CLEAR_POLICY = 0x0012A008;       // 0x802, write
inline constexpr std::uint32_t SPLIT_IOCTL_QUERY_DIAGNOSTICS = 0x0012600C;  // 0x803, read

inline constexpr char kSplitDriverServiceName[] = "KivoSplitCallout";
inline constexpr std::size_t kSplitDiagnosticsSize = 20;

// The diagnostics record from offset 4 on.
struct SplitDriverDiagnostics {
  std::uint32_t trackedProcesses = 0;
  std::array<std::uint8_t, 12> rest{};  // the driver's own, passed on untouched
};

struct SplitDriverContext {
  platform::SplitDriverDevice& device;
  platform::ServiceManager& services;
  platform::Sleeper& sleeper;
};

// One control call; the bytes the driver wrote, at most `output_size`.
std::expected<std::vector<std::uint8_t>, CodedError> split_driver_ioctl(
    platform::SplitDriverDevice& device, std::uint32_t code,
    std::optional<std::span<const std::uint8_t>> input, std::size_t output_size);

std::expected<SplitDriverDiagnostics, CodedError> split_driver_diagnostics(
    platform::SplitDriverDevice& device);

// Starts the driver's service when it is stopped and waits (30 polls, 100 ms apart) until it runs.
std::expected<void, CodedError> ensure_split_driver_running(platform::ServiceManager& services,
                                                            platform::Sleeper& sleeper);

// Validates the policy, makes sure the driver runs, sends the record and checks the driver's
// protocol version.
std::expected<SplitDriverDiagnostics, CodedError> split_driver_apply_policy(
    const SplitDriverContext& context, const SplitRedirectPolicy& policy);

// Best effort; never starts the driver's service.
void clear_split_driver_policy(platform::SplitDriverDevice& device);

}  // namespace kivo::service

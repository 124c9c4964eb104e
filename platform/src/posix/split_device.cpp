// Stand-in for the split callout driver: it keeps the last policy record in this process and
// answers diagnostics as the driver does (protocol version 2, the root processes it tracks).
#include <mutex>

#include "kivo/platform/split_device.hpp"

namespace kivo::platform {
namespace {

constexpr std::uint32_t kSetPolicy = 0x0012A004;
constexpr std::uint32_t kClearPolicy = 0x0012A008;
constexpr std::uint32_t kQueryDiagnostics = 0x0012600C;
constexpr std::size_t kHeaderSize = 276;
constexpr std::size_t kEntrySize = 1304;

std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

class StandInSplitDevice final : public SplitDriverDevice {
 public:
  std::expected<DeviceControlReply, DeviceControlError> control(
      std::uint32_t code, std::optional<std::span<const std::uint8_t>> input,
      std::size_t output_size) override {
    std::lock_guard lock(mutex_);
    DeviceControlReply reply;
    reply.output.assign(output_size, 0);
    switch (code) {
      case kSetPolicy: {
        if (!input || input->size() < kHeaderSize)
          return std::unexpected(DeviceControlError::Failed);
        const std::uint32_t apps = read_u32(*input, 12);
        const std::uint32_t roots = read_u32(*input, 16);
        if (read_u32(*input, 0) != 2 || apps == 0 || apps > 64 || roots > 64 ||
            input->size() != kHeaderSize + kEntrySize * apps) {
          return std::unexpected(DeviceControlError::Failed);
        }
        tracked_ = roots;
        return reply;
      }
      case kClearPolicy:
        tracked_ = 0;
        return reply;
      case kQueryDiagnostics:
        if (output_size < 20) return std::unexpected(DeviceControlError::Failed);
        reply.output[0] = 2;
        for (int i = 0; i < 4; ++i)
          reply.output[4 + i] = static_cast<std::uint8_t>(tracked_ >> (8 * i));
        reply.reported = 20;
        return reply;
      default:
        return std::unexpected(DeviceControlError::Failed);
    }
  }

 private:
  std::mutex mutex_;
  std::uint32_t tracked_ = 0;
};

}  // namespace

SplitDriverDevice& system_split_driver_device() {
  static StandInSplitDevice device;
  return device;
}

}  // namespace kivo::platform

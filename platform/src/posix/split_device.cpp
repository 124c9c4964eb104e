// Stand-in for the split callout driver: it keeps the last policy record in a file and answers
// diagnostics as the driver does (protocol version 2, the root processes it tracks). The file
// outlives the process that set the policy, as the driver's policy does.
#include <mutex>

#include "kivo/platform/files.hpp"
#include "kivo/platform/split_device.hpp"

namespace kivo::platform {
namespace {

constexpr std::uint32_t kSetPolicy = 0x0012A004;
constexpr std::uint32_t kClearPolicy = 0x0012A008;
constexpr std::uint32_t kQueryDiagnostics = 0x0012600C;
// A policy record is one header followed by one entry per app, so a record for two apps must be
// exactly 276 + 2 * 1304 = 2884 bytes long.
constexpr std::size_t kHeaderSize = 276;
constexpr std::size_t kEntrySize = 1304;

// Puts a little-endian value together byte by byte, so alignment and host byte order do not
// matter: 02 01 00 00 gives 258. There is no bounds check; the caller must know that at + 4 bytes
// exist.
std::uint32_t read_u32(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

class StandInSplitDevice final : public SplitDriverDevice {
 public:
  explicit StandInSplitDevice(std::filesystem::path state) : state_(std::move(state)) {}

  std::expected<DeviceControlReply, DeviceControlError> control(
      std::uint32_t code, std::optional<std::span<const std::uint8_t>> input,
      std::size_t output_size) override {
    std::lock_guard lock(mutex_);
    DeviceControlReply reply;
    reply.output.assign(output_size, 0);
    switch (code) {
      case kSetPolicy: {
        // Must come before the read_u32 calls below, which reach up to byte 19 of the input.
        if (!input || input->size() < kHeaderSize)
          return std::unexpected(DeviceControlError::Failed);
        const std::uint32_t apps = read_u32(*input, 12);
        const std::uint32_t roots = read_u32(*input, 16);
        // The limit of 64 apps also bounds the product: the largest record accepted is 276 + 64 *
        // 1304 = 83732 bytes. The root count is limited too but adds nothing to the expected size.
        if (read_u32(*input, 0) != 2 || apps == 0 || apps > 64 || roots > 64 ||
            input->size() != kHeaderSize + kEntrySize * apps) {
          return std::unexpected(DeviceControlError::Failed);
        }
        const std::string_view record(reinterpret_cast<const char*>(input->data()), input->size());
        // Reached only by a record that passed every check, so a rejected one leaves the earlier
        // policy in the file.
        if (!write_file_atomic(state_, record)) return std::unexpected(DeviceControlError::Failed);
        return reply;
      }
      case kClearPolicy:
        if (!remove_file(state_)) return std::unexpected(DeviceControlError::Failed);
        return reply;
      case kQueryDiagnostics: {
        if (output_size < 20) return std::unexpected(DeviceControlError::Failed);
        std::uint32_t tracked = 0;
        // A record that is absent, unreadable or shorter than a header leaves the count at 0, and
        // the query still succeeds.
        if (auto record = read_file(state_); record && record->size() >= kHeaderSize) {
          tracked = read_u32(
              std::span(reinterpret_cast<const std::uint8_t*>(record->data()), record->size()), 16);
        }
        reply.output[0] = 2;
        // Little-endian, the reverse of read_u32: 258 is stored as 02 01 00 00 in bytes 4 to 7.
        for (int i = 0; i < 4; ++i)
          reply.output[4 + i] = static_cast<std::uint8_t>(tracked >> (8 * i));
        reply.reported = 20;
        return reply;
      }
      default:
        return std::unexpected(DeviceControlError::Failed);
    }
  }

 private:
  std::mutex mutex_;
  std::filesystem::path state_;
};

}  // namespace

std::unique_ptr<SplitDriverDevice> open_system_split_driver_device(
    const std::filesystem::path& standin_state) {
  return std::make_unique<StandInSplitDevice>(standin_state);
}

}  // namespace kivo::platform

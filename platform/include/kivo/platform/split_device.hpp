#pragma once
// The split callout driver's control device. Each control call opens the device, issues one
// DeviceIoControl and closes the device again; no handle lives between calls. The driver itself is
// installed separately; the POSIX build has a stand-in that keeps the last policy in a file, so a
// policy that a process set and left behind when it ended can still be seen.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kivo::platform {

enum class DeviceControlError {
  Unavailable,  // the device could not be opened (driver absent or not running)
  Failed,       // the control call itself failed
};

struct DeviceControlReply {
  std::vector<std::uint8_t> output;  // the output buffer, exactly the requested size
  std::uint32_t reported = 0;        // the byte count the driver reported (may exceed the buffer)
};

class SplitDriverDevice {
 public:
  virtual ~SplitDriverDevice() = default;
  // One control call: open, DeviceIoControl with `input` (none: no input buffer) and an output
  // buffer of `output_size` bytes, close.
  virtual std::expected<DeviceControlReply, DeviceControlError> control(
      std::uint32_t code, std::optional<std::span<const std::uint8_t>> input,
      std::size_t output_size) = 0;
};

// Windows: \\.\KivoSplitCallout (`standin_state` is not used). POSIX: the stand-in, which keeps
// the policy record it was given in the file `standin_state` and forgets it when cleared.
std::unique_ptr<SplitDriverDevice> open_system_split_driver_device(
    const std::filesystem::path& standin_state);

}  // namespace kivo::platform

/*
 * Sends control codes to the split tunnel driver, opening the device anew for each call and
 * closing it straight after, so no state is kept between calls. A device that cannot be opened is
 * reported as unavailable, and a request that the driver refuses as failed.
 */
#include <windows.h>

#include "kivo/platform/split_device.hpp"

namespace kivo::platform {
namespace {

class Win32SplitDevice final : public SplitDriverDevice {
 public:
  std::expected<DeviceControlReply, DeviceControlError> control(
      std::uint32_t code, std::optional<std::span<const std::uint8_t>> input,
      std::size_t output_size) override {
    // No sharing: the service issues one call at a time and holds the device only for it.
    HANDLE device = CreateFileW(L"\\\\.\\KivoSplitCallout", GENERIC_READ | GENERIC_WRITE, 0,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) return std::unexpected(DeviceControlError::Unavailable);
    DeviceControlReply reply;
    reply.output.assign(output_size, 0);
    DWORD returned = 0;
    void* in = nullptr;
    DWORD in_size = 0;
    // Absent and empty input are both passed as a null pointer with size 0.
    if (input && !input->empty()) {
      in = const_cast<std::uint8_t*>(input->data());
      in_size = static_cast<DWORD>(input->size());
    }
    BOOL ok =
        DeviceIoControl(device, code, in, in_size, output_size ? reply.output.data() : nullptr,
                        static_cast<DWORD>(output_size), &returned, nullptr);
    CloseHandle(device);
    if (!ok) return std::unexpected(DeviceControlError::Failed);
    // The byte count the driver reported; output keeps the full requested size, with zeros where
    // nothing was written.
    reply.reported = returned;
    return reply;
  }
};

}  // namespace

// The path is ignored, as the device name is fixed.
std::unique_ptr<SplitDriverDevice> open_system_split_driver_device(const std::filesystem::path&) {
  return std::make_unique<Win32SplitDevice>();
}

}  // namespace kivo::platform

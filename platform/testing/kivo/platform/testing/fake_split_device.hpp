#pragma once
// The split driver's device for unit tests: records every control call and answers like the
// driver (policy kept, diagnostics of version 2 with the policy's root count) unless a test
// scripts another answer for a control code.
#include <functional>
#include <map>
#include <mutex>

#include "kivo/platform/split_device.hpp"

namespace kivo::platform::testing {

struct DeviceCall {
  std::uint32_t code = 0;
  std::optional<std::vector<std::uint8_t>> input;
  std::size_t output_size = 0;
};

class FakeSplitDevice final : public SplitDriverDevice {
 public:
  using Answer =
      std::function<std::expected<DeviceControlReply, DeviceControlError>(const DeviceCall&)>;

  // Without the driver every call fails to open the device.
  void set_installed(bool installed) {
    std::lock_guard lock(mutex_);
    installed_ = installed;
  }
  void on_code(std::uint32_t code, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[code] = std::move(answer);
  }
  // A diagnostics answer: `size` bytes reported, version and tracked count at their offsets.
  static Answer diagnostics(std::uint32_t version, std::uint32_t tracked, std::uint32_t size = 20) {
    return [=](const DeviceCall& call) -> std::expected<DeviceControlReply, DeviceControlError> {
      DeviceControlReply reply;
      reply.output.assign(call.output_size, 0);
      for (std::size_t i = 0; i < 4 && i < reply.output.size(); ++i) {
        reply.output[i] = static_cast<std::uint8_t>(version >> (8 * i));
        if (4 + i < reply.output.size()) {
          reply.output[4 + i] = static_cast<std::uint8_t>(tracked >> (8 * i));
        }
      }
      for (std::size_t i = 8; i < reply.output.size(); ++i) reply.output[i] = 0xA0 + (i - 8);
      reply.reported = size;
      return reply;
    };
  }

  std::expected<DeviceControlReply, DeviceControlError> control(
      std::uint32_t code, std::optional<std::span<const std::uint8_t>> input,
      std::size_t output_size) override {
    DeviceCall call{code, std::nullopt, output_size};
    if (input) call.input.emplace(input->begin(), input->end());
    Answer answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(call);
      if (!installed_) return std::unexpected(DeviceControlError::Unavailable);
      auto it = answers_.find(code);
      if (it != answers_.end()) answer = it->second;
    }
    if (answer) return answer(call);
    return driver_answer(call);
  }

  std::vector<DeviceCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<std::uint32_t> codes() const {
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> out;
    for (const auto& c : calls_) out.push_back(c.code);
    return out;
  }
  // The record of the policy now in force; none after a clear.
  std::optional<std::vector<std::uint8_t>> policy() const {
    std::lock_guard lock(mutex_);
    return policy_;
  }

 private:
  std::expected<DeviceControlReply, DeviceControlError> driver_answer(const DeviceCall& call) {
    std::lock_guard lock(mutex_);
    DeviceControlReply reply;
    reply.output.assign(call.output_size, 0);
    switch (call.code) {
      case 0x0012A004:
        if (!call.input || call.input->size() < 276) {
          return std::unexpected(DeviceControlError::Failed);
        }
        policy_ = call.input;
        return reply;
      case 0x0012A008:
        policy_.reset();
        return reply;
      case 0x0012600C: {
        if (call.output_size < 20) return std::unexpected(DeviceControlError::Failed);
        std::uint32_t roots = policy_ ? (*policy_)[16] | (*policy_)[17] << 8 : 0;
        reply.output[0] = 2;
        reply.output[4] = static_cast<std::uint8_t>(roots & 0xff);
        reply.output[5] = static_cast<std::uint8_t>(roots >> 8);
        reply.reported = 20;
        return reply;
      }
      default:
        return std::unexpected(DeviceControlError::Failed);
    }
  }

  mutable std::mutex mutex_;
  bool installed_ = true;
  std::map<std::uint32_t, Answer> answers_;
  std::vector<DeviceCall> calls_;
  std::optional<std::vector<std::uint8_t>> policy_;
};

}  // namespace kivo::platform::testing

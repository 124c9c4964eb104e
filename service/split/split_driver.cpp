/*
 * Talks to the split callout driver along two paths: the service manager gets its service running,
 * and the device takes control calls. Applying a policy joins them in a fixed order: check the
 * policy, start the driver, encode and send the record, then read the diagnostics back. Every
 * control call goes through one wrapper that turns device failures into coded errors and bounds
 * the reply's length. Nothing is kept between calls.
 */
#include "split/split.hpp"

#include <chrono>
#include <string>

namespace kivo::service {
namespace {

constexpr int kStartPolls = 30;
constexpr std::chrono::milliseconds kStartPollPause{100};

CodedError start_failed(std::string message) {
  return {"SPLIT_DRIVER_START_FAILED", std::move(message)};
}

std::string with_code(const char* text, std::uint32_t code) {
  return std::string(text) + " (" + std::to_string(code) + ")";
}

// Little-endian: bytes 02 00 00 00 give 2. Each byte is widened before its shift so that a high
// top byte cannot reach a sign bit. The caller must have checked that four bytes exist from `at`.
std::uint32_t read_u32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint32_t>(bytes[at]) | static_cast<std::uint32_t>(bytes[at + 1]) << 8 |
         static_cast<std::uint32_t>(bytes[at + 2]) << 16 |
         static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, CodedError> split_driver_ioctl(
    platform::SplitDriverDevice& device, std::uint32_t code,
    std::optional<std::span<const std::uint8_t>> input, std::size_t output_size) {
  auto reply = device.control(code, input, output_size);
  if (!reply) {
    if (reply.error() == platform::DeviceControlError::Unavailable) {
      return std::unexpected(
          CodedError{"SPLIT_DRIVER_UNAVAILABLE",
                     "Kivo split redirect driver is not installed or not running"});
    }
    return std::unexpected(CodedError{
        "SPLIT_DRIVER_IO_FAILED", "Kivo split redirect driver rejected the requested operation"});
  }
  // The length must fit both the request and the buffer, so the resize below can only shrink.
  // Without this it could pad the reply with zeros that look like driver data. With an output size
  // of 0, any reported byte is an error.
  if (reply->reported > output_size || reply->reported > reply->output.size()) {
    return std::unexpected(CodedError{"SPLIT_DRIVER_IO_FAILED",
                                      "Kivo split redirect driver returned an oversized response"});
  }
  reply->output.resize(reply->reported);
  return std::move(reply->output);
}

std::expected<SplitDriverDiagnostics, CodedError> split_driver_diagnostics(
    platform::SplitDriverDevice& device) {
  auto bytes = split_driver_ioctl(device, SPLIT_IOCTL_QUERY_DIAGNOSTICS, std::nullopt,
                                  kSplitDiagnosticsSize);
  if (!bytes) return std::unexpected(bytes.error());
  // The wrapper accepts short replies, so the full 20 bytes are required here before the fixed
  // offsets are read.
  if (bytes->size() < kSplitDiagnosticsSize) {
    return std::unexpected(CodedError{"SPLIT_DRIVER_STATS_TRUNCATED",
                                      "driver returned a truncated diagnostic record"});
  }
  const std::uint32_t version = read_u32(*bytes, 0);
  if (version != kSplitPolicyVersion) {
    return std::unexpected(
        CodedError{"SPLIT_DRIVER_PROTOCOL_MISMATCH",
                   "driver protocol version " + std::to_string(version) + " is unsupported"});
  }
  SplitDriverDiagnostics diagnostics;
  diagnostics.trackedProcesses = read_u32(*bytes, 4);
  // Twelve bytes from offset 8 end at 19, the last byte of the record.
  for (std::size_t i = 0; i < diagnostics.rest.size(); ++i) diagnostics.rest[i] = (*bytes)[8 + i];
  return diagnostics;
}

std::expected<void, CodedError> ensure_split_driver_running(platform::ServiceManager& services,
                                                            platform::Sleeper& sleeper) {
  using platform::ServiceRunState;
  // The handle closes both the service and the manager on every way out.
  auto service = services.open_service(kSplitDriverServiceName);
  if (!service) {
    const auto& e = service.error();
    return std::unexpected(start_failed(
        e.manager ? with_code("could not open the Windows service manager", e.code)
                  : with_code("could not open the Kivo split driver service", e.code)));
  }
  auto state = (*service)->query_state();
  if (!state) {
    return std::unexpected(
        start_failed(with_code("could not query the Kivo split driver", state.error())));
  }
  // Only a stopped service is started; one in any other state goes straight to the polling. If
  // something else starts it between the query and this call, the already-running error counts as
  // success.
  if (*state == ServiceRunState::Stopped) {
    auto started = (*service)->start();
    if (!started && started.error() != platform::kErrorServiceAlreadyRunning) {
      return std::unexpected(
          start_failed(with_code("could not start the Kivo split driver", started.error())));
    }
  }
  // The state is read before each pause, so a running driver costs no wait. A driver that never
  // gets there fails after 30 pauses, about 3 seconds.
  for (int poll = 0; poll < kStartPolls; ++poll) {
    auto now = (*service)->query_state();
    if (!now) {
      return std::unexpected(
          start_failed(with_code("could not query the Kivo split driver", now.error())));
    }
    if (*now == ServiceRunState::Running) return {};
    if (*now == ServiceRunState::Stopped) {
      return std::unexpected(start_failed("Kivo split redirect driver stopped during startup"));
    }
    sleeper.sleep_for(kStartPollPause);
  }
  return std::unexpected(
      start_failed("Kivo split redirect driver did not enter the running state"));
}

std::expected<SplitDriverDiagnostics, CodedError> split_driver_apply_policy(
    const SplitDriverContext& context, const SplitRedirectPolicy& policy) {
  // These checks come before any contact with the driver, so a policy refused here neither starts
  // it nor replaces the policy it holds.
  if (policy.servicePid == 0 || policy.listenerPort == 0) {
    return std::unexpected(
        CodedError{"SPLIT_DRIVER_POLICY_REJECTED",
                   "redirect policy requires a service PID and a loopback TCP listener port"});
  }
  for (const auto& path : policy.applications) {
    if (!is_windows_absolute_path(path)) {
      return std::unexpected(
          CodedError{"SPLIT_DRIVER_POLICY_REJECTED",
                     "redirect policy contains a non-absolute application path"});
    }
  }
  if (auto running = ensure_split_driver_running(context.services, context.sleeper); !running) {
    return std::unexpected(running.error());
  }
  // An encoding error returns with the driver already running but nothing sent to it.
  auto record = encode_split_driver_policy_record(policy);
  if (!record) return std::unexpected(record.error());
  auto sent = split_driver_ioctl(context.device, SPLIT_IOCTL_SET_POLICY,
                                 std::span<const std::uint8_t>(*record), 0);
  if (!sent) return std::unexpected(sent.error());
  // The version is checked only after the driver took the policy, so an error here can leave that
  // policy in force until it is cleared.
  return split_driver_diagnostics(context.device);
}

void clear_split_driver_policy(platform::SplitDriverDevice& device) {
  (void)split_driver_ioctl(device, SPLIT_IOCTL_CLEAR_POLICY, std::nullopt, 0);
}

}  // namespace kivo::service

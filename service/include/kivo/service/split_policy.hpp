#pragma once
// The redirect policy handed to the split callout driver, and its little-endian record.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/service/coded_error.hpp"

namespace kivo::service {

struct SplitRedirectPolicy {
  std::vector<std::string> applications;  // sorted in Windows path order, no duplicates, 1 to 64
  std::vector<std::uint32_t> rootPids;    // ascending, no duplicates, 0 to 64
  std::uint32_t servicePid = 0;
  std::uint16_t listenerPort = 0;
};

inline constexpr std::uint32_t kSplitPolicyVersion = 2;
inline constexpr std::size_t kSplitMaxApplications = 64;
inline constexpr std::size_t kSplitMaxRootPids = 64;
inline constexpr std::size_t kSplitPolicyHeaderSize = 276;
inline constexpr std::size_t kSplitApplicationEntrySize = 1304;
inline constexpr std::size_t kSplitImagePathUnits = 520;  // the path and at least one NUL

// Validates and sorts the application paths; `rootPids` stays empty.
std::expected<SplitRedirectPolicy, CodedError> build_redirect_policy(
    std::vector<std::string> applications, std::uint32_t service_pid, std::uint16_t listener_port);

// The running processes of the applications, sorted and without duplicates.
std::expected<SplitRedirectPolicy, CodedError> collect_root_pids(SplitRedirectPolicy policy,
                                                                 std::vector<std::uint32_t> pids);

// The input of SPLIT_IOCTL_SET_POLICY, written field by field: 276 + 1,304 bytes per application.
std::expected<std::vector<std::uint8_t>, CodedError> encode_split_driver_policy_record(
    const SplitRedirectPolicy& policy);

// Windows path order: component by component with letter case significant; both separators
// count and repeated separators do not.
bool windows_path_less(std::string_view a, std::string_view b);
// A drive letter with a separator, or a UNC, device (\\.\) or verbatim (\\?\) prefix.
bool is_windows_absolute_path(std::string_view path);

}  // namespace kivo::service

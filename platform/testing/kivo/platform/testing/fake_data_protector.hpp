#pragma once
// A reversible stand-in for the user's data protection in unit tests: the bytes reversed behind a
// marker, so a test sees that protection happened and can forge a value of "another user".
#include <algorithm>
#include <string>

#include "kivo/platform/data_protection.hpp"

namespace kivo::platform::testing {

class FakeDataProtector final : public DataProtector {
 public:
  std::expected<std::string, std::string> protect(std::string_view plain,
                                                  const std::filesystem::path& folder) override {
    last_folder = folder;
    if (fail_protect) return std::unexpected(std::string("protection refused"));
    std::string out(plain.rbegin(), plain.rend());
    return std::string(kMarker) + out;
  }
  std::expected<std::string, std::string> unprotect(std::string_view bytes,
                                                    const std::filesystem::path& folder) override {
    last_folder = folder;
    if (!bytes.starts_with(kMarker)) return std::unexpected(std::string("not this user's data"));
    bytes.remove_prefix(kMarker.size());
    return std::string(bytes.rbegin(), bytes.rend());
  }

  static constexpr std::string_view kMarker = "fake-protected:";
  bool fail_protect = false;
  std::filesystem::path last_folder;
};

}  // namespace kivo::platform::testing

// The client identification headers and the Windows version text.
#include <gtest/gtest.h>

#include "kivo/tunnel/client_headers.hpp"
#include "tunnel_test_support.hpp"

namespace kivo::client {
namespace {

using testing::FakeSystem;

// The root is part of the text because the fake registry is filled by full key names.
const std::string kVersionKey = R"(HKLM\SOFTWARE\Microsoft\Windows NT\CurrentVersion)";

// A missing or blank version leaves the fourth header out. Any other text is sent as given: the
// blanks around " 10.0.19045 " are not trimmed.
TEST(ClientHeaders, ThreeOrFourPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const Pairs three = {{"X-Client-Platform", "windows"},
                       {"X-Client-App-Version", "0.1.2"},
                       {"X-Client-Distribution-Channel", "direct"}};
  EXPECT_EQ(client_platform_headers(std::nullopt), three);
  EXPECT_EQ(client_platform_headers(" \t"), three);
  Pairs four = three;
  four.emplace_back("X-Client-OS-Version", " 10.0.19045 ");
  EXPECT_EQ(client_platform_headers(" 10.0.19045 "), four);
}

// The version is major, minor and build joined by dots. If one part is missing or unusable there
// is no version at all, not a shorter one.
TEST(ClientHeaders, WindowsVersionFromTheRegistry) {
  struct Case {
    const char* what;
    std::function<void(platform::testing::FakeRegistry&)> setup;
    std::optional<std::string> version;
  };
  auto base = [](platform::testing::FakeRegistry& r) {
    r.set_dword(kVersionKey, "CurrentMajorVersionNumber", 10);
    r.set_dword(kVersionKey, "CurrentMinorVersionNumber", 0);
    r.set_string(kVersionKey, "CurrentBuildNumber", "19045");
  };
  // Runs base first, so a case has to set just the value that it spoils. Both functions are
  // captured by value, as the returned lambda outlives this call.
  auto then = [base](auto more) {
    return [base, more](platform::testing::FakeRegistry& r) {
      base(r);
      more(r);
    };
  };
  // The build is text that may have blanks and a plus sign, but must be a whole positive number of
  // 32 bits: 4294967296 is one past the largest.
  const std::vector<Case> cases = {
      {"Windows 10", base, "10.0.19045"},
      {"blanks and plus",
       then([](auto& r) { r.set_string(kVersionKey, "CurrentBuildNumber", " +22631 "); }),
       "10.0.22631"},
      {"no major (older Windows)",
       [](auto& r) {
         // Minor and build are both valid here, so the missing major alone causes the refusal.
         r.set_dword(kVersionKey, "CurrentMinorVersionNumber", 3);
         r.set_string(kVersionKey, "CurrentBuildNumber", "9600");
       },
       std::nullopt},
      {"major of 8 bytes",
       then([](auto& r) { r.set_dword(kVersionKey, "CurrentMajorVersionNumber", 10, 8); }),
       std::nullopt},
      {"build 0", then([](auto& r) { r.set_string(kVersionKey, "CurrentBuildNumber", "0"); }),
       std::nullopt},
      {"letter after digits",
       then([](auto& r) { r.set_string(kVersionKey, "CurrentBuildNumber", "19045a"); }),
       std::nullopt},
      {"too big",
       then([](auto& r) { r.set_string(kVersionKey, "CurrentBuildNumber", "4294967296"); }),
       std::nullopt},
      {"lone sign", then([](auto& r) { r.set_string(kVersionKey, "CurrentBuildNumber", "+"); }),
       std::nullopt},
      {"expandable build", then([](auto& r) {
         // The digits are fine; the value's type is what rules it out.
         r.set_string(kVersionKey, "CurrentBuildNumber", "19045",
                      platform::RegistryType::ExpandString);
       }),
       std::nullopt},
      {"no key", [](auto&) {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps the values of one from reaching the next.
    FakeSystem sys;
    c.setup(sys.registry);
    EXPECT_EQ(windows_os_version(sys.ctx()), c.version) << c.what;
  }
}

}  // namespace
}  // namespace kivo::client

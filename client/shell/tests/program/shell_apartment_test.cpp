// The thread on which the shell is asked to open a link or start a program: in a single-threaded
// apartment whatever the calling thread's own apartment is, which stays as it was.
#include <gtest/gtest.h>

#include <windows.h>

#include <objbase.h>

#include <string>
#include <thread>
#include <vector>

#include "kivo/shell/system.hpp"

namespace kivo::shell {
namespace {

// The calling thread's apartment: "none", "sta", "mta" or "other".
std::string apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (FAILED(CoGetApartmentType(&type, &qualifier))) return "none";
  if (type == APTTYPE_STA || type == APTTYPE_MAINSTA) return "sta";
  if (type == APTTYPE_MTA) return "mta";
  return "other";
}

TEST(ShellApartment, TheShellIsAskedFromASingleThreadedApartment) {
  struct Case {
    std::string caller;  // the calling thread's own apartment
    DWORD init;          // how it got it (none: COM not initialised)
  };
  const std::vector<Case> cases = {
      {"none", 0},
      {"mta", COINIT_MULTITHREADED},
      {"sta", COINIT_APARTMENTTHREADED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    std::string inside, after;
    std::expected<void, std::string> result;
    std::thread([&] {
      if (c.caller != "none") {
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, c.init)));
      }
      result = run_in_shell_apartment([&]() -> std::expected<void, std::string> {
        inside = apartment();
        return std::unexpected(std::string("the shell's answer"));
      });
      after = apartment();
      if (c.caller != "none") CoUninitialize();
    }).join();
    EXPECT_EQ(inside, "sta");
    EXPECT_EQ(after, c.caller);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "the shell's answer");
  }
}

}  // namespace
}  // namespace kivo::shell

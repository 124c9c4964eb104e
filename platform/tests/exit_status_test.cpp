/*
 * Checks by table how an exit status becomes text: decimal up to 0x7fffffff, hexadecimal from
 * 0x80000000 on, and the signal's number when the flag is set.
 */
#include <gtest/gtest.h>

#include "kivo/platform/process.hpp"

namespace kivo::platform {
namespace {

TEST(ExitStatusText, DecimalUnlessHighBitSet) {
  struct Case {
    ExitStatus status;
    const char* text;
  } cases[] = {
      {{0, false}, "exit code: 0"},
      {{1, false}, "exit code: 1"},
      {{0x7fffffffu, false}, "exit code: 2147483647"},
      {{0xc0000005u, false}, "exit code: 0xc0000005"},
      {{0x80000000u, false}, "exit code: 0x80000000"},
      {{9, true}, "signal: 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(exit_status_text(c.status), c.text);
}

}  // namespace
}  // namespace kivo::platform

/*
 * Formats a GUID as upper-case hex in braces, grouped 8-4-4-4-12.
 */
#include <cstdio>

#include "kivo/platform/wfp.hpp"

namespace kivo::platform {

std::string guid_text(const Guid& g) {
  // The text is 38 characters and its terminator, so 40 bytes cannot truncate it.
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned>(g.data1), static_cast<unsigned>(g.data2),
                static_cast<unsigned>(g.data3), g.data4[0], g.data4[1], g.data4[2], g.data4[3],
                g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return buf;
}

}  // namespace kivo::platform

// Stand-in for tasklist: "/FO CSV /NH", optionally with "/FI" "PID eq N" or "/FI" "IMAGENAME eq X".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_table.hpp"

int main(int argc, char** argv) {
  std::string filter;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "/FI") filter = argv[i + 1];
  }
  bool any = false;
  for (const auto& p : running_processes()) {
    if (filter.rfind("PID eq ", 0) == 0 && std::to_string(p.pid) != filter.substr(7)) continue;
    if (filter.rfind("IMAGENAME eq ", 0) == 0 && p.image != filter.substr(13)) continue;
    std::printf("\"%s\",\"%u\",\"Services\",\"0\",\"1,024 K\"\r\n", p.image.c_str(), p.pid);
    any = true;
  }
  if (!any) std::printf("INFO: No tasks are running which match the specified criteria.\r\n");
  return 0;
}

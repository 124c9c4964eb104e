// Stand-in for tasklist: "/FO CSV", optionally "/NH" (no column titles), "/FI" "PID eq N" or "/FI"
// "IMAGENAME eq X". It lists the processes of its own run (process_table.hpp).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_table.hpp"

int main(int argc, char** argv) {
  std::string filter;
  bool titles = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "/FI" && i + 1 < argc) filter = argv[i + 1];
    if (std::string(argv[i]) == "/NH") titles = false;
  }
  bool any = false;
  for (const auto& p : running_processes()) {
    if (filter.rfind("PID eq ", 0) == 0 && std::to_string(p.pid) != filter.substr(7)) continue;
    if (filter.rfind("IMAGENAME eq ", 0) == 0 && p.image != filter.substr(13)) continue;
    // Like tasklist, the column titles come only before a first match.
    if (titles && !any) {
      std::printf("\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n");
    }
    std::printf("\"%s\",\"%u\",\"Services\",\"0\",\"1,024 K\"\r\n", p.image.c_str(), p.pid);
    any = true;
  }
  if (!any) std::printf("INFO: No tasks are running which match the specified criteria.\r\n");
  return 0;
}

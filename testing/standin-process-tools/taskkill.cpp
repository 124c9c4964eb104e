// Stand-in for taskkill "/PID N /T /F": ends the process and every process below it, of its own
// run (process_table.hpp): another run's process is "not found".
#include <cstdio>
#include <cstdlib>
#include <string>

#include "process_table.hpp"

namespace {

void end_process(std::uint32_t pid) {
#ifdef _WIN32
  if (HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, pid)) {
    TerminateProcess(h, 1);
    CloseHandle(h);
  }
#else
  ::kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

void end_tree(std::uint32_t pid, const std::vector<ProcessEntry>& table, int depth) {
  if (depth > 64) return;
  for (const auto& p : table) {
    if (p.parent == pid && p.pid != pid) end_tree(p.pid, table, depth + 1);
  }
  end_process(pid);
}

}  // namespace

int main(int argc, char** argv) {
  std::uint32_t pid = 0;
  bool tree = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "/PID" && i + 1 < argc)
      pid = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    if (a == "/T") tree = true;
  }
  if (pid == 0) {
    std::fprintf(stderr, "ERROR: Invalid syntax.\n");
    return 1;
  }
  auto table = running_processes();
  bool found = false;
  for (const auto& p : table) found |= p.pid == pid;
  if (!found) {
    std::fprintf(stderr, "ERROR: The process \"%u\" not found.\n", pid);
    return 128;
  }
  if (tree) {
    end_tree(pid, table, 0);
  } else {
    end_process(pid);
  }
  std::printf("SUCCESS: The process with PID %u has been terminated.\n", pid);
  return 0;
}

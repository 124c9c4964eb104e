#pragma once
// The running processes with their image names and parents, for the stand-in tools.
//
// Tests run in parallel and beside other runs of the product, so a stand-in sees only its own
// run: while KIVO_STANDIN_RUN is set, the processes whose environment carries the same value
// (whatever a run's programs start inherits it). Without it, every process, as the real tools.
// The POSIX build only; under Wine each build has a Wine server of its own.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which they build on.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <signal.h>
#endif

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string image;
  // POSIX: when it started, in clock ticks after boot, so that a reused id is told apart.
  std::uint64_t started = 0;
};

#ifndef _WIN32
// The process from /proc/PID/stat; none once it has ended (a zombie has ended, only not yet been
// reaped) or when there is no such process.
inline std::optional<ProcessEntry> read_process(std::uint32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // pid (comm) state ppid ...: comm may hold blanks and parentheses, so split at the last ')'.
  auto open = line.find('(');
  auto close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state, skip;
  unsigned long ppid = 0;
  rest >> state >> ppid;
  if (!rest || state == "Z" || state == "X") return std::nullopt;
  // Then pgrp, session, tty_nr, tpgid, flags, minflt, cminflt, majflt, cmajflt, utime, stime,
  // cutime, cstime, priority, nice, num_threads, itrealvalue, and the start time.
  for (int i = 0; i < 17; ++i) rest >> skip;
  unsigned long long started = 0;
  rest >> started;
  if (!rest) return std::nullopt;
  return ProcessEntry{pid, static_cast<std::uint32_t>(ppid),
                      line.substr(open + 1, close - open - 1), started};
}

// Whether the environment the process started with holds `entry` ("NAME=value"); no for a process
// whose environment cannot be read (another user's, when not root).
inline bool environment_holds(std::uint32_t pid, const std::string& entry) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string word;
  while (std::getline(in, word, '\0')) {
    if (word == entry) return true;
  }
  return false;
}
#endif

inline std::vector<ProcessEntry> running_processes() {
  std::vector<ProcessEntry> out;
#ifdef _WIN32
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof e;
  for (BOOL more = Process32FirstW(snap, &e); more; more = Process32NextW(snap, &e)) {
    std::string name;
    for (const wchar_t* p = e.szExeFile; *p; ++p) name += static_cast<char>(*p < 128 ? *p : '?');
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, name, 0});
  }
  CloseHandle(snap);
#else
  const char* run = std::getenv("KIVO_STANDIN_RUN");
  const std::string marker = run && *run ? std::string("KIVO_STANDIN_RUN=") + run : std::string();
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* d = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(d->d_name, &end, 10);
    if (!end || *end || pid == 0) continue;
    auto entry = read_process(static_cast<std::uint32_t>(pid));
    if (!entry) continue;
    if (!marker.empty() && !environment_holds(entry->pid, marker)) continue;
    out.push_back(std::move(*entry));
  }
  closedir(proc);
#endif
  return out;
}

#pragma once
// The running processes with their image names and parents, for the tasklist and taskkill
// stand-ins.
#ifdef _WIN32
#include <windows.h>
// After windows.h, which they build on.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <signal.h>
#endif

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent = 0;
  std::string image;
};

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
    out.push_back({e.th32ProcessID, e.th32ParentProcessID, name});
  }
  CloseHandle(snap);
#else
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  while (dirent* d = readdir(proc)) {
    char* end = nullptr;
    unsigned long pid = std::strtoul(d->d_name, &end, 10);
    if (!end || *end || pid == 0) continue;
    std::ifstream stat("/proc/" + std::string(d->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold blanks and parentheses, so split at the last ')'.
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    unsigned long ppid = 0;
    rest >> state >> ppid;
    if (state == "Z" || state == "X") continue;  // ended, only not yet reaped
    out.push_back({static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(ppid),
                   line.substr(open + 1, close - open - 1)});
  }
  closedir(proc);
#endif
  return out;
}

#pragma once
// The running processes and their programs, read from the system's own process table: no program
// is started for it (the client asks at every state poll).
// Windows: a Toolhelp snapshot, each process opened with PROCESS_QUERY_LIMITED_INFORMATION and
// asked for its program with QueryFullProcessImageNameW.
// POSIX stand-in: a JSON fixture named by KIVO_PROCESS_FIXTURE, read afresh at every call,
//   {"fail": false, "processes": [{"pid": 42, "name": "tool.exe", "image": "C:\\Apps\\tool.exe"}]}
// where "fail" makes the listing fail, "name" defaults to the last component of "image" and a
// process without "image" is one whose program cannot be read; unset, the machine's own processes
// from /proc (the target of each one's exe link).
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kivo::platform {

struct ProcessImage {
  std::uint32_t pid = 0;
  std::string name;  // the image's file name as the process table has it ("chrome.exe")
  std::string path;  // the program's full path, UTF-8 (Win32 path form)
  friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

class ProcessList {
 public:
  virtual ~ProcessList() = default;
  // Every running process whose program path can be read, in the system's order; the others are
  // left out. Error: the process table itself could not be read.
  virtual std::expected<std::vector<ProcessImage>, std::string> running_processes() = 0;
};

ProcessList& system_process_list();

}  // namespace kivo::platform

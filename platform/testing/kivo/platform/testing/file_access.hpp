#pragma once
// Who may read a file, as tests look at it: the access list as SDDL (Windows), and whether a file
// is the service's alone.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <thread>
#endif

namespace kivo::platform::testing {

#ifdef _WIN32
// The access list of a file or folder as SDDL ("D:P(A;;FA;;;SY)...").
inline std::string dacl_sddl(const std::filesystem::path& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return "<unreadable>";
  }
  LPWSTR text = nullptr;
  std::string out = "<unconvertible>";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
          sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
    out.clear();
    for (LPWSTR p = text; *p; ++p) out += static_cast<char>(*p);
    LocalFree(text);
  }
  LocalFree(sd);
  return out;
}

// Wine keeps no access lists on files: it shows one made from the Unix mode, with the owner in
// place of the Administrators group. The exact lists are checked on Windows itself.
inline bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll && GetProcAddress(ntdll, "wine_get_version");
}
#endif

// Whether only SYSTEM and Administrators may read the file (POSIX: mode 0600, owned by the
// running user, and, where the test runs as root, another user's open is refused).
inline ::testing::AssertionResult only_the_service_may_read(const std::filesystem::path& path) {
#ifdef _WIN32
  const std::string sddl = dacl_sddl(path);
  if (under_wine()) {
    // Nobody but the owner and SYSTEM: no entry for everyone, users or authenticated users.
    for (const char* who : {";;;WD)", ";;;BU)", ";;;AU)"}) {
      if (sddl.find(who) != std::string::npos) {
        return ::testing::AssertionFailure() << path << " has " << sddl;
      }
    }
  } else if (sddl != "D:P(A;;FA;;;SY)(A;;FA;;;BA)") {
    return ::testing::AssertionFailure() << path << " has " << sddl;
  }
  return ::testing::AssertionSuccess();
#else
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return ::testing::AssertionFailure() << path << " is missing";
  if ((st.st_mode & 07777) != 0600 || st.st_uid != ::geteuid()) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return ::testing::AssertionFailure()
           << path << " has mode " << mode << " and owner " << st.st_uid;
  }
  if (::geteuid() != 0) return ::testing::AssertionSuccess();
  // Another user's open, from a thread that takes that user's file-system identity (the raw calls
  // change that thread alone) and ends with it.
  int opened = -1, code = 0;
  std::thread([&] {
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 || ::syscall(SYS_setfsgid, 65534) < 0 ||
        ::syscall(SYS_setfsuid, 65534) < 0) {
      code = -1;
      return;
    }
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    code = errno;
    if (opened >= 0) ::close(opened);
  }).join();
  if (opened >= 0 || code != EACCES) {
    return ::testing::AssertionFailure() << "another user may open " << path;
  }
  return ::testing::AssertionSuccess();
#endif
}

}  // namespace kivo::platform::testing

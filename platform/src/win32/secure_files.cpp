// Protected folders and private files through security descriptors written as SDDL.
#include "kivo/platform/secure_files.hpp"

#include <windows.h>
// After windows.h, which they build on.
#include <sddl.h>

#include <atomic>
#include <string>
#include <vector>

#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

// Not inherited from the parent ("P"); SYSTEM and Administrators full control, users read and
// traverse; inherited by the files and folders created inside.
constexpr wchar_t kProtectedFolderSddl[] =
    L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";
// SYSTEM and Administrators full control, nobody else, nothing inherited.
constexpr wchar_t kPrivateFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

std::atomic<unsigned> temp_counter{0};

class SecurityDescriptor {
 public:
  explicit SecurityDescriptor(const wchar_t* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd_,
                                                              nullptr)) {
      error_ = GetLastError();
      sd_ = nullptr;
    }
  }
  ~SecurityDescriptor() {
    if (sd_) LocalFree(sd_);
  }
  SecurityDescriptor(const SecurityDescriptor&) = delete;
  SecurityDescriptor& operator=(const SecurityDescriptor&) = delete;

  bool ok() const { return sd_ != nullptr; }
  DWORD error() const { return error_; }
  SECURITY_ATTRIBUTES attributes() const {
    SECURITY_ATTRIBUTES sa{};
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = sd_;
    sa.bInheritHandle = FALSE;
    return sa;
  }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  DWORD error_ = 0;
};

std::string error_text(DWORD code) {
  return system_error_text(static_cast<int>(code));
}

}  // namespace

std::expected<void, std::string> create_protected_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (auto p = path; !p.empty(); p = p.parent_path()) {
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
      if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return std::unexpected(error_text(ERROR_DIRECTORY));
      break;
    }
    DWORD code = GetLastError();
    if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
      return std::unexpected(error_text(code));
    }
    missing.push_back(p);
    if (p.parent_path() == p) break;
  }
  if (missing.empty()) return {};
  SecurityDescriptor sd(kProtectedFolderSddl);
  if (!sd.ok()) return std::unexpected(error_text(sd.error()));
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    auto sa = sd.attributes();
    if (!CreateDirectoryW(it->c_str(), &sa)) {
      DWORD code = GetLastError();
      if (code != ERROR_ALREADY_EXISTS) return std::unexpected(error_text(code));
    }
  }
  return {};
}

std::expected<void, std::string> write_private_file_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes) {
  SecurityDescriptor sd(kPrivateFileSddl);
  if (!sd.ok()) return std::unexpected(error_text(sd.error()));
  auto temp = path;
  temp +=
      L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(temp_counter++);
  auto sa = sd.attributes();
  HANDLE file =
      CreateFileW(temp.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::unexpected(error_text(GetLastError()));
  auto fail = [&](DWORD code) -> std::expected<void, std::string> {
    CloseHandle(file);
    DeleteFileW(temp.c_str());
    return std::unexpected(error_text(code));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file, bytes.data() + done, chunk, &written, nullptr))
      return fail(GetLastError());
    done += written;
  }
  if (!FlushFileBuffers(file)) return fail(GetLastError());
  CloseHandle(file);
  // A rename keeps the temporary file's own security descriptor, whatever the old file had.
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DWORD code = GetLastError();
    DeleteFileW(temp.c_str());
    return std::unexpected(error_text(code));
  }
  return {};
}

}  // namespace kivo::platform

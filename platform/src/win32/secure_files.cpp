// Protected folders and private files through security descriptors written as SDDL.
#include "kivo/platform/secure_files.hpp"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <string>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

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
  PSECURITY_DESCRIPTOR get() const { return sd_; }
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

// SYSTEM, Administrators or the account this program runs under.
bool trusted_owner(PSID owner) {
  if (owner == nullptr || !IsValidSid(owner)) return false;
  if (IsWellKnownSid(owner, WinLocalSystemSid) ||
      IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) {
    return true;
  }
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  std::vector<unsigned char> buffer(256);
  DWORD size = 0;
  bool same = false;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                           &size) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
  }
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()),
                          &size)) {
    same = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid) != FALSE;
  }
  CloseHandle(token);
  return same;
}

// A real folder (no reparse point) whose owner is trusted.
bool trusted_folder(const std::filesystem::path& folder, DWORD attributes) {
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = trusted_owner(owner);
  LocalFree(descriptor);
  return trusted;
}

}  // namespace

std::expected<void, std::string> create_protected_directories(const std::filesystem::path& path,
                                                              std::size_t owned) {
  if (path.empty()) return {};
  SecurityDescriptor sd(kProtectedFolderSddl);
  if (!sd.ok()) return std::unexpected(error_text(sd.error()));
  // The caller's own folders, outermost first; only these are judged.
  std::vector<std::filesystem::path> own;
  for (auto p = path; own.size() < owned && p.has_relative_path(); p = p.parent_path()) {
    own.insert(own.begin(), p);
  }
  for (const auto& folder : own) {
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
      const DWORD code = GetLastError();
      if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) break;
      return std::unexpected(error_text(code));
    }
    if (!trusted_folder(folder, attributes)) {
      // Someone else's folder (or a junction to one) is kept for inspection but never used.
      auto aside = folder;
      aside += L".untrusted-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(temp_counter++);
      if (!MoveFileExW(folder.c_str(), aside.c_str(), 0)) {
        return std::unexpected("could not move aside the untrusted folder " + path_to_utf8(folder) +
                               ": " + error_text(GetLastError()));
      }
      break;
    }
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
    const DWORD set =
        SetNamedSecurityInfoW(const_cast<wchar_t*>(folder.c_str()), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    if (set != ERROR_SUCCESS) return std::unexpected(error_text(set));
  }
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

// Protected folders and private files through security descriptors written as SDDL.
#include "kivo/platform/secure_files.hpp"

#include <windows.h>
// After windows.h, which they build on.
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "directory_impl.hpp"
#include "nt_files.hpp"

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

// A real folder (no reparse point) whose owner is trusted, judged on its handle.
bool trusted_folder(HANDLE folder) {
  const DWORD attributes = win32::handle_attributes(folder);
  if (!(attributes & FILE_ATTRIBUTE_DIRECTORY) || (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return false;
  }
  const bool trusted = trusted_owner(owner);
  LocalFree(descriptor);
  return trusted;
}

// What a held folder may do: list, make entries, read and set its access list. No delete sharing:
// while it is held, nobody can rename, replace or remove it.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_ADD_FILE |
                                      FILE_ADD_SUBDIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL |
                                      WRITE_DAC;
constexpr ULONG kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

std::expected<Directory, std::string> walk_protected(const std::filesystem::path& path,
                                                     std::size_t owned, bool create) {
  if (path.empty()) return std::unexpected(error_text(ERROR_PATH_NOT_FOUND));
  SecurityDescriptor sd(kProtectedFolderSddl);
  if (!sd.ok()) return std::unexpected(error_text(sd.error()));
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::unexpected(ec.message());
  if (!full.has_filename()) full = full.parent_path();
  std::vector<std::wstring> names;
  for (const auto& part : full.relative_path()) names.push_back(part.native());
  owned = std::min(owned, names.size());
  std::filesystem::path base = full.root_path();
  for (std::size_t i = 0; i + owned < names.size(); ++i) base /= names[i];

  // The system's folders above the owned ones: created when missing, followed as they are.
  std::vector<std::filesystem::path> missing;
  for (auto p = base; create && !p.empty(); p = p.parent_path()) {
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
  auto impl = std::make_unique<Directory::Impl>();
  impl->path = path;
  impl->full = full;
  impl->base = base;
  impl->chain.emplace_back(CreateFileW(base.c_str(), FILE_TRAVERSE | FILE_LIST_DIRECTORY |
                                           FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY |
                                           FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!impl->chain.back().valid()) return std::unexpected(error_text(GetLastError()));

  // Each owned folder: made (or found) and opened in one step relative to the folder before it,
  // without following a reparse point, and judged on that handle, so a folder that someone makes
  // just before us is judged too. Someone else's folder (or a junction, or a file) is kept for
  // inspection but never used; what is made in its place is judged again, a few times at most.
  constexpr int kAttempts = 5;
  std::filesystem::path current = impl->base;  // the folder judged last
  for (std::size_t i = names.size() - owned; i < names.size(); ++i) {
    const auto folder_path = current / names[i];
    win32::Handle child;
    for (int attempt = 0; attempt < kAttempts && !child.valid(); ++attempt) {
      win32::NtOpen step;
      step.root = impl->chain.back().get();
      step.name = names[i];
      step.access = kFolderAccess;
      step.share = kFolderShare;
      step.disposition = create ? FILE_OPEN_IF : FILE_OPEN;
      step.options = FILE_DIRECTORY_FILE;
      step.descriptor = sd.get();
      auto opened = win32::nt_open(step);
      if (opened && trusted_folder(opened->handle.get()) &&
          win32::opened_at(impl->chain.back().get(), opened->handle.get(), names[i])) {
        if (create && opened->information != FILE_CREATED) {
          // A folder that is kept gets the protected access list again.
          BOOL present = FALSE, defaulted = FALSE;
          PACL dacl = nullptr;
          GetSecurityDescriptorDacl(sd.get(), &present, &dacl, &defaulted);
          const DWORD set = SetSecurityInfo(
              opened->handle.get(), SE_FILE_OBJECT,
              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
              dacl, nullptr);
          if (set != ERROR_SUCCESS) return std::unexpected(error_text(set));
        }
        child = std::move(opened->handle);
        break;
      }
      if (!create) {
        if (!opened) return std::unexpected(error_text(win32::nt_status_error(opened.error())));
        return std::unexpected("the folder " + path_to_utf8(folder_path) +
                               " is not the service's own");
      }
      if (!opened && win32::nt_not_found(opened.error())) continue;
      if (opened) opened->handle.reset();
      auto aside = folder_path;
      aside += L".untrusted-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
               std::to_wstring(temp_counter++);
      if (!MoveFileExW(folder_path.c_str(), aside.c_str(), 0)) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) continue;
        return std::unexpected("could not move aside the untrusted folder " +
                               path_to_utf8(folder_path) + ": " + error_text(code));
      }
    }
    if (!child.valid()) {
      return std::unexpected("the folder " + path_to_utf8(folder_path) +
                             " was replaced again each time it was made");
    }
    impl->chain.push_back(std::move(child));
    impl->owned.push_back(names[i]);
    current /= names[i];
  }
  return Directory(std::move(impl));
}

}  // namespace

std::expected<Directory, std::string> create_protected_directories(
    const std::filesystem::path& path, std::size_t owned) {
  return walk_protected(path, owned, true);
}

std::expected<Directory, std::string> open_protected_directory(const std::filesystem::path& path,
                                                               std::size_t owned) {
  return walk_protected(path, owned, false);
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

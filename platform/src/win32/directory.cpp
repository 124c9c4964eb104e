// A folder held by its handle: every entry is opened relative to it (NtCreateFile with
// RootDirectory) and renamed within it (FILE_RENAME_INFO with RootDirectory), never by path.
#include "kivo/platform/directory.hpp"

#include <windows.h>
// After windows.h, which it builds on.
#include <sddl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "directory_impl.hpp"
#include "named_file.hpp"
#include "nt_files.hpp"

namespace kivo::platform {
namespace {

// SYSTEM and Administrators full control, nobody else, nothing inherited.
constexpr wchar_t kPrivateFileSddl[] = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";

// Shared by all writes in this process. Together with the process id it keeps the temporary names
// of parallel writers apart.
std::atomic<unsigned> temp_counter{0};

std::string error_text(DWORD code) {
  return system_error_text(static_cast<int>(code));
}

// An NTSTATUS is not a Win32 error code, so it is mapped to one before its text is looked up.
std::string status_text(LONG status) {
  return error_text(win32::nt_status_error(status));
}

// The write, read and remove operations pass the caller's name through here first, so a refused
// name ends in an error before anything is opened.
std::expected<std::wstring, std::string> entry_name(std::string_view name) {
  std::wstring wide = win32::widen(name);
  if (!win32::plain_entry_name(wide)) {
    return std::unexpected("not a name of an entry in the folder: " + std::string(name));
  }
  return wide;
}

// FILE_RENAME_INFO ends in a variable-length name, so the buffer is the structure plus the name's
// bytes. FileNameLength counts bytes without a terminator: "abc" gives 6. On failure the last
// error is left for the caller to read.
bool rename_to(HANDLE file, HANDLE folder, const std::wstring& name) {
  std::vector<std::byte> buffer(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = TRUE;
  info->RootDirectory = folder;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  return SetFileInformationByHandle(file, FileRenameInfo, info,
                                    static_cast<DWORD>(buffer.size())) != FALSE;
}

// Renames the open file to `name` in `folder`, replacing what is there. Where the system takes no
// folder handle for a rename (Wine), the folder's full path stands in: the held folder cannot be
// renamed or replaced meanwhile, so the path leads to it.
bool rename_within(HANDLE file, HANDLE folder, const std::wstring& name,
                   const std::filesystem::path& folder_path) {
  if (rename_to(file, folder, name)) return true;
  if (GetLastError() != ERROR_INVALID_PARAMETER) return false;
  return rename_to(file, nullptr, L"\\??\\" + (folder_path / name).native());
}

// Only marks the file; it disappears when its last handle closes. The handle needs DELETE access.
// The result is ignored because the caller already has an error to report.
void delete_open_file(HANDLE file) {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
}

// Writes a temporary file in the same folder, flushes it and renames it over the target, so a
// reader of the target finds either the old content or the complete new one. Once the temporary
// file exists, every failure goes through fail, which deletes it.
std::expected<void, std::string> write_at(const Directory::Impl& dir, std::string_view name,
                                          std::string_view bytes, bool private_file) {
  auto target = entry_name(name);
  if (!target) return std::unexpected(target.error());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (private_file && !ConvertStringSecurityDescriptorToSecurityDescriptorW(
                          kPrivateFileSddl, SDDL_REVISION_1, &descriptor, nullptr)) {
    return std::unexpected(error_text(GetLastError()));
  }
  // Releases the descriptor on every return path; it is null when private_file is false.
  struct Freed {
    PSECURITY_DESCRIPTOR d;
    ~Freed() {
      if (d) LocalFree(d);
    }
  } freed{descriptor};
  // The temporary file gets its access list as it is made, so the content is never readable
  // under looser rights; without one it takes the folder's.
  win32::Handle file;
  LONG status = 0;
  // Only a name collision leads to another try, with the next counter value. Any other status
  // returns at once, and after 100 collisions the last status is reported.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    const std::wstring temp = L"." + *target + L".tmp-" + std::to_wstring(GetCurrentProcessId()) +
                              L"-" + std::to_wstring(temp_counter.fetch_add(1));
    win32::NtOpen open;
    open.root = dir.folder();
    open.name = temp;
    // DELETE is needed both for the rename by handle and for delete_open_file. Sharing nothing
    // keeps others from opening the unfinished file.
    open.access = GENERIC_WRITE | DELETE;
    open.share = 0;
    open.disposition = FILE_CREATE;
    open.options = FILE_NON_DIRECTORY_FILE;
    open.descriptor = descriptor;
    auto made = win32::nt_open(open);
    if (made) {
      file = std::move(made->handle);
    } else {
      status = made.error();
      if (status != win32::kStatusObjectNameCollision) return std::unexpected(status_text(status));
    }
  }
  if (!file.valid()) return std::unexpected(status_text(status));
  // The error code comes in as an argument, so GetLastError has been read before the deletion can
  // overwrite it.
  auto fail = [&](DWORD code) -> std::expected<void, std::string> {
    delete_open_file(file.get());
    return std::unexpected(error_text(code));
  };
  for (std::size_t done = 0; done < bytes.size();) {
    // WriteFile takes a 32-bit length, so large content goes in pieces of at most 1 GiB: 2.5 GiB
    // takes three writes if each is complete. The offset advances by what was really written.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data() + done, chunk, &written, nullptr)) {
      return fail(GetLastError());
    }
    done += written;
  }
  // Flushed before the rename, so the target's name does not come to stand for data that has not
  // reached the disk.
  if (!FlushFileBuffers(file.get())) return fail(GetLastError());
  if (!rename_within(file.get(), dir.folder(), *target, dir.full)) return fail(GetLastError());
  return {};
}

// Joins the two halves of the file index: high 1 and low 2 give 4294967298. An index is unique
// only within its volume, so the serial number must be compared as well. On failure the result is
// 0 and *volume stays as it was.
std::uint64_t file_id(HANDLE handle, DWORD* volume) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return 0;
  *volume = info.dwVolumeSerialNumber;
  return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

}  // namespace

Directory::Directory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because unique_ptr needs the full type to destroy it. A
// moved-from Directory has no Impl, and the other methods must not be called on it.
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

const std::filesystem::path& Directory::path() const {
  return impl_->path;
}

std::expected<void, std::string> Directory::write_atomic(std::string_view name,
                                                         std::string_view bytes) const {
  return write_at(*impl_, name, bytes, false);
}

std::expected<void, std::string> Directory::write_private_atomic(std::string_view name,
                                                                 std::string_view bytes) const {
  return write_at(*impl_, name, bytes, true);
}

std::expected<std::string, FileError> Directory::read(std::string_view name) const {
  auto entry = entry_name(name);
  if (!entry) return std::unexpected(FileError{false, entry.error()});
  win32::NtOpen open;
  open.root = impl_->folder();
  open.name = *entry;
  open.access = GENERIC_READ;
  open.options = FILE_NON_DIRECTORY_FILE | FILE_COMPLETE_IF_OPLOCKED;
  auto opened = win32::nt_open(open);
  if (!opened) {
    // The flag is true only for a missing entry, which lets callers tell "not there" from a real
    // failure.
    return std::unexpected(FileError{win32::nt_not_found(opened.error()), status_text(opened.error())});
  }
  // The checks look at the opened handle and not at the name again, so the object judged is the
  // one that is then read.
  if ((win32::handle_attributes(opened->handle.get()) &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) ||
      !win32::opened_at(impl_->folder(), opened->handle.get(), *entry)) {
    return std::unexpected(FileError{false, "not a regular file: " + std::string(name)});
  }
  return win32::read_bounded(opened->handle.get(), SIZE_MAX);
}

std::expected<void, std::string> Directory::remove(std::string_view name) const {
  auto entry = entry_name(name);
  if (!entry) return std::unexpected(entry.error());
  win32::NtOpen open;
  open.root = impl_->folder();
  open.name = *entry;
  open.access = DELETE | FILE_READ_ATTRIBUTES;
  open.options = FILE_NON_DIRECTORY_FILE;
  auto opened = win32::nt_open(open);
  if (!opened) {
    // An entry that is already gone counts as removed.
    if (win32::nt_not_found(opened.error())) return {};
    return std::unexpected(status_text(opened.error()));
  }
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  if (!SetFileInformationByHandle(opened->handle.get(), FileDispositionInfo, &disposition,
                                  sizeof disposition)) {
    return std::unexpected(error_text(GetLastError()));
  }
  return {};
}

// Walks down again from the base by name, one owned folder at a time, and compares the folder it
// reaches with the held one. Any step that fails, or that meets a reparse point, gives false. If
// owned is empty, the base itself is compared.
bool Directory::still_at_path() const {
  // CreateFileW opens a folder only with FILE_FLAG_BACKUP_SEMANTICS.
  win32::Handle at(CreateFileW(impl_->base.c_str(), FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!at.valid()) return false;
  for (const auto& name : impl_->owned) {
    win32::NtOpen step;
    step.root = at.get();
    step.name = name;
    step.access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    step.options = FILE_DIRECTORY_FILE;
    auto next = win32::nt_open(step);
    if (!next) return false;
    if ((win32::handle_attributes(next->handle.get()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !win32::opened_at(at.get(), next->handle.get(), name)) {
      return false;
    }
    at = std::move(next->handle);
  }
  DWORD now_volume = 0, held_volume = 0;
  const auto now = file_id(at.get(), &now_volume);
  const auto held = file_id(impl_->folder(), &held_volume);
  // The test against 0 keeps two failed lookups, which would both give index 0 and volume 0, from
  // passing as the same folder.
  return now != 0 && now == held && now_volume == held_volume;
}

}  // namespace kivo::platform

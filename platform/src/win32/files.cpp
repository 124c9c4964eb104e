// Files on Win32: whole reads, atomic replace, folders and the system's error texts.
#include "kivo/platform/files.hpp"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "named_file.hpp"
#include "nt_files.hpp"
#include "wide.hpp"

namespace kivo::platform {
namespace {

using win32::Handle;

bool is_not_found(DWORD code) {
  return code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
}

std::string error_text(DWORD code) {
  return system_error_text(static_cast<int>(code));
}

std::expected<void, std::string> write_all(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(file, bytes.data(), chunk, &written, nullptr)) {
      return std::unexpected(last_system_error_text());
    }
    bytes.remove_prefix(written);
  }
  return {};
}

bool is_separator(wchar_t c) {
  return c == L'\\' || c == L'/';
}

bool is_drive_letter(wchar_t c) {
  return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

FileError refused(const char* why) {
  return FileError{false, why};
}

std::unexpected<FileError> open_failed(LONG status) {
  if (status == win32::kStatusReparsePointEncountered) {
    return std::unexpected(refused("the path passes through a reparse point"));
  }
  return std::unexpected(
      FileError{win32::nt_not_found(status), error_text(win32::nt_status_error(status))});
}

// An open that an oplock someone holds never makes wait beyond a short bound: the holder may
// never let go.
std::expected<Handle, FileError> open_unless_oplocked(const win32::NtOpen& open) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    auto opened = win32::nt_open(open);
    if (!opened) return open_failed(opened.error());
    if (opened->status != win32::kStatusOplockBreakInProgress) return std::move(opened->handle);
    opened->handle.reset();
    Sleep(25);
  }
  return std::unexpected(refused("the file is held open by another program"));
}

}  // namespace

namespace win32 {

std::expected<Handle, FileError> open_named_file(const std::filesystem::path& path) {
  const std::wstring& text = path.native();
  if (text.size() < 3 || !is_drive_letter(text[0]) || text[1] != L':' || !is_separator(text[2])) {
    return std::unexpected(refused("the path is not an absolute local path"));
  }
  // A drive letter can stand for a network share; opening a file there would authenticate to it.
  const wchar_t root[] = {text[0], L':', L'\\', 0};
  switch (GetDriveTypeW(root)) {
    case DRIVE_FIXED:
    case DRIVE_REMOVABLE:
    case DRIVE_CDROM:
    case DRIVE_RAMDISK:
      break;
    default:
      return std::unexpected(refused("the path is not on a local disk"));
  }
  // The folders and the file's name, each one plain entry; "." and ".." are taken as the system
  // would take them in a Win32 path, before anything is opened.
  std::vector<std::wstring_view> parts;
  for (std::size_t i = 3; i <= text.size();) {
    std::size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    const std::wstring_view part(text.data() + i, end - i);
    if (part == L"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != L".") {
      if (part.find(L':') != std::wstring_view::npos) {
        return std::unexpected(refused("the path is not an absolute local path"));
      }
      parts.push_back(part);
    }
    i = end + 1;
  }
  if (parts.empty() || is_separator(text.back())) {
    return std::unexpected(refused("the path does not name a regular file"));
  }
  // The volume's root, then every folder opened relative to the one before it, none through a
  // reparse point (junction, symbolic link, mount point): a folder swapped for a junction after it
  // was looked at is never followed, so nothing can lead the open elsewhere on the machine or to
  // another host. FILE_COMPLETE_IF_OPLOCKED: an oplock that someone holds on the way never makes
  // us wait for its break.
  Handle folder(CreateFileW(root, FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid()) {
    const DWORD code = GetLastError();
    return std::unexpected(FileError{is_not_found(code), error_text(code)});
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    win32::NtOpen step;
    step.root = folder.get();
    step.name = parts[i];
    step.access = FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
    step.options = FILE_DIRECTORY_FILE | FILE_COMPLETE_IF_OPLOCKED;
    auto next = win32::nt_open(step);
    if (!next) return open_failed(next.error());
    if ((win32::handle_attributes(next->handle.get()) & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !win32::opened_at(folder.get(), next->handle.get(), parts[i])) {
      return std::unexpected(refused("the path passes through a reparse point"));
    }
    folder = std::move(next->handle);
  }
  // The file's own name is not followed either, and a pipe server behind the name learns who we
  // are but can never act as us. Nothing of the file is opened yet but its attributes and its
  // security descriptor: whatever it turns out to be, and whoever may read it, it has not been
  // opened for reading.
  win32::NtOpen last;
  last.root = folder.get();
  last.name = parts.back();
  last.access = FILE_READ_ATTRIBUTES | READ_CONTROL;
  last.options = FILE_NON_DIRECTORY_FILE | FILE_COMPLETE_IF_OPLOCKED;
  last.identify_only = true;
  auto opened = open_unless_oplocked(last);
  if (!opened) return std::unexpected(opened.error());
  Handle file = std::move(*opened);
  if (!win32::opened_at(folder.get(), file.get(), parts.back())) {
    return std::unexpected(refused("the path does not name a regular file"));
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE))) {
    return std::unexpected(refused("the path does not name a regular file"));
  }
  return file;
}

std::expected<Handle, FileError> reopen_for_reading(HANDLE judged) {
  // The judged file itself: opened relative to its handle with an empty name, as ReOpenFile does;
  // ReOpenFile would not complete at once on an oplock, and Wine refuses it the identification
  // level.
  win32::NtOpen again;
  again.root = judged;
  again.name = {};
  again.access = GENERIC_READ;
  again.options = FILE_NON_DIRECTORY_FILE | FILE_COMPLETE_IF_OPLOCKED;
  again.identify_only = true;
  return open_unless_oplocked(again);
}

std::expected<std::string, FileError> read_bounded(HANDLE file, std::size_t max_bytes) {
  auto too_large = [&] {
    return std::unexpected(
        FileError{false, "the file is larger than " + std::to_string(max_bytes) + " bytes"});
  };
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file, &size) && static_cast<unsigned long long>(size.QuadPart) > max_bytes) {
    return too_large();
  }
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      return std::unexpected(FileError{false, last_system_error_text()});
    }
    if (got == 0) return content;
    // A file that grows while it is read is held to the same bound.
    if (content.size() + got > max_bytes) return too_large();
    content.append(buffer, got);
  }
}

}  // namespace win32

std::expected<std::string, FileError> read_named_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  auto judged = win32::open_named_file(path);
  if (!judged) return std::unexpected(judged.error());
  auto file = win32::reopen_for_reading(judged->get());
  if (!file) return std::unexpected(file.error());
  return win32::read_bounded(file->get(), max_bytes);
}

bool is_local_absolute_path(std::string_view utf8) {
  return utf8.size() >= 3 && utf8[1] == ':' && (utf8[2] == '\\' || utf8[2] == '/') &&
         ((utf8[0] >= 'A' && utf8[0] <= 'Z') || (utf8[0] >= 'a' && utf8[0] <= 'z'));
}

std::string system_error_text(int code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) {
    std::wstring_view view(buffer, length);
    while (!view.empty() && (view.back() == L'\r' || view.back() == L'\n' || view.back() == L' ')) {
      view.remove_suffix(1);
    }
    text = win32::narrow(view);
  }
  if (buffer != nullptr) LocalFree(buffer);
  if (text.empty()) text = "Unknown error";
  return text + " (os error " + std::to_string(static_cast<unsigned long>(code)) + ")";
}

std::string last_system_error_text() {
  return error_text(GetLastError());
}

std::expected<std::string, FileError> read_file(const std::filesystem::path& path) {
  Handle file(CreateFileW(path.c_str(), GENERIC_READ,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    const DWORD code = GetLastError();
    return std::unexpected(FileError{is_not_found(code), error_text(code)});
  }
  std::string content;
  LARGE_INTEGER size{};
  // The size is a hint only: a sparse or growing file must not make us hold more than we read.
  if (GetFileSizeEx(file.get(), &size) && size.QuadPart > 0) {
    content.reserve(static_cast<std::size_t>(std::min<LONGLONG>(size.QuadPart, 1 << 20)));
  }
  char buffer[64 * 1024];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
      const DWORD code = GetLastError();
      return std::unexpected(FileError{false, error_text(code)});
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  return content;
}

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = path.parent_path();
  const std::wstring base = path.filename().native();
  Handle file;
  std::filesystem::path temp;
  // CREATE_NEW never opens somebody else's file; a clash just takes the next name.
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    const std::wstring suffix = L".tmp-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                std::to_wstring(counter.fetch_add(1)) + L"-" +
                                std::to_wstring(GetTickCount64() & 0xFFFFFF);
    temp = folder / (L"." + base + suffix);
    file.reset(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid() && GetLastError() != ERROR_FILE_EXISTS &&
        GetLastError() != ERROR_ALREADY_EXISTS) {
      return std::unexpected(last_system_error_text());
    }
  }
  if (!file.valid()) return std::unexpected(last_system_error_text());

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    file.reset();
    DeleteFileW(temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto written = write_all(file.get(), bytes); !written) return fail(written.error());
  if (!FlushFileBuffers(file.get())) return fail(last_system_error_text());
  file.reset();
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return fail(last_system_error_text());
  }
  return {};
}

std::expected<void, std::string> create_directories(const std::filesystem::path& path) {
  if (path.empty()) return {};
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
    return std::unexpected(error_text(ERROR_ALREADY_EXISTS));
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path && parent != path.root_path()) {
    if (auto made = platform::create_directories(parent); !made) return made;
  }
  if (!CreateDirectoryW(path.c_str(), nullptr)) {
    const DWORD code = GetLastError();
    // Another thread or program may have made it in the meantime.
    if (code == ERROR_ALREADY_EXISTS) {
      const DWORD now = GetFileAttributesW(path.c_str());
      if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
    }
    return std::unexpected(error_text(code));
  }
  return {};
}

std::expected<void, std::string> create_user_directories(const std::filesystem::path& path) {
  return platform::create_directories(path);
}

std::expected<void, std::string> write_user_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes) {
  return write_file_atomic(path, bytes);
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) {
    const DWORD code = GetLastError();
    if (is_not_found(code)) return {};
    return std::unexpected(error_text(code));
  }
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool is_regular_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY) &&
         !(attributes & FILE_ATTRIBUTE_DEVICE);
}

}  // namespace kivo::platform

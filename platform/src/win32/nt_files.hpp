#pragma once
// Opening files and folders relative to a folder's handle (NtCreateFile with RootDirectory), so a
// path is walked one entry at a time and never through a reparse point.
#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "wide.hpp"

namespace kivo::platform::win32 {

struct NtOpen {
  HANDLE root = nullptr;      // the folder `name` is in; null: `name` is a full NT path
  std::wstring_view name;     // one entry of that folder
  ACCESS_MASK access = 0;
  ULONG share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  ULONG disposition = FILE_OPEN;
  ULONG options = 0;          // FILE_DIRECTORY_FILE, ...; FILE_OPEN_REPARSE_POINT is always added
  ULONG file_attributes = FILE_ATTRIBUTE_NORMAL;
  PSECURITY_DESCRIPTOR descriptor = nullptr;  // for what this creates
  bool identify_only = false;  // a server behind the name may learn who we are, never act as us
};

struct NtOpened {
  Handle handle;
  LONG status = 0;          // a success status (STATUS_OPLOCK_BREAK_IN_PROGRESS among them)
  ULONG_PTR information = 0;  // FILE_CREATED, FILE_OPENED, ...
};

inline constexpr LONG kStatusOplockBreakInProgress = 0x00000108;
inline constexpr LONG kStatusReparsePointEncountered = static_cast<LONG>(0xC000050B);
inline constexpr LONG kStatusObjectNameNotFound = static_cast<LONG>(0xC0000034);
inline constexpr LONG kStatusObjectPathNotFound = static_cast<LONG>(0xC000003A);
inline constexpr LONG kStatusObjectNameCollision = static_cast<LONG>(0xC0000035);

// Synchronous I/O on the handle, OBJ_DONT_REPARSE and FILE_OPEN_REPARSE_POINT always: a link or
// junction anywhere is opened as itself (or refused), never followed. Error: the NT status.
std::expected<NtOpened, LONG> nt_open(const NtOpen& open);
// The Win32 error number for an NT status.
DWORD nt_status_error(LONG status);
bool nt_not_found(LONG status);

// Attributes of an open file or folder (GetFileInformationByHandle); 0 when they cannot be had.
DWORD handle_attributes(HANDLE handle);

// Wine follows the host's symbolic links whatever the flags say, and shows no reparse point on the
// handle; there the handle's own final path must be the folder's path and the name, or a link was
// followed. Elsewhere OBJ_DONT_REPARSE and the handle's attributes already decide, and this is
// always true.
bool opened_at(HANDLE parent, HANDLE child, std::wstring_view name);

// Whether an entry name is one plain entry of a folder (no separator, not "." or "..").
bool plain_entry_name(std::wstring_view name);

}  // namespace kivo::platform::win32

// NtCreateFile relative to a folder handle; ntdll's entry points are declared here and looked up
// once in the system's copy of the library.
#include "nt_files.hpp"

#include <memory>

#include "kivo/platform/dll.hpp"

namespace kivo::platform::win32 {
namespace {

using NtCreateFileFn = LONG(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK,
                                    PLARGE_INTEGER, ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(LONG);

// Each pointer stays null when its lookup fails, so callers test the one they need. `library`
// keeps the module loaded for as long as the pointers are used.
struct Ntdll {
  std::unique_ptr<DynamicLibrary> library;
  NtCreateFileFn create_file = nullptr;
  RtlNtStatusToDosErrorFn status_to_error = nullptr;
  bool follows_host_links = false;
};

// The static is filled on the first call, even with several threads calling at once. A failed load
// is kept too and not tried again.
const Ntdll& ntdll() {
  static const Ntdll loaded = [] {
    Ntdll n;
    wchar_t system[MAX_PATH] = {};
    const UINT length = GetSystemDirectoryW(system, MAX_PATH);
    // A buffer that is too small gives the size needed instead of 0, so both results mean `system`
    // holds no path.
    if (length == 0 || length >= MAX_PATH) return n;
    auto library = load_library(std::filesystem::path(system) / L"ntdll.dll");
    if (!library) return n;
    n.library = std::move(*library);
    if (auto f = n.library->symbol("NtCreateFile")) {
      n.create_file = reinterpret_cast<NtCreateFileFn>(*f);
    }
    n.follows_host_links = n.library->symbol("wine_get_version").has_value();
    if (auto f = n.library->symbol("RtlNtStatusToDosError")) {
      n.status_to_error = reinterpret_cast<RtlNtStatusToDosErrorFn>(*f);
    }
    return n;
  }();
  return loaded;
}

}  // namespace

std::expected<NtOpened, LONG> nt_open(const NtOpen& open) {
  const auto& nt = ntdll();
  if (nt.create_file == nullptr) return std::unexpected(static_cast<LONG>(0xC0000002));
  // UNICODE_STRING counts bytes in a USHORT: 32767 characters make 65534 and pass, while 32768
  // make 65536, which the cast below would wrap to 0.
  if (open.name.size() * sizeof(wchar_t) > 0xFFFE) {
    return std::unexpected(static_cast<LONG>(0xC0000033));  // STATUS_OBJECT_NAME_INVALID
  }
  UNICODE_STRING name;
  name.Buffer = const_cast<PWSTR>(open.name.data());
  name.Length = static_cast<USHORT>(open.name.size() * sizeof(wchar_t));
  name.MaximumLength = name.Length;
  SECURITY_QUALITY_OF_SERVICE qos{};
  qos.Length = sizeof qos;
  qos.ImpersonationLevel = SecurityIdentification;
  qos.ContextTrackingMode = SECURITY_STATIC_TRACKING;
  qos.EffectiveOnly = FALSE;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_DONT_REPARSE,
                             open.root, open.descriptor);
  // Only the pointer is stored, so `qos` has to live until the call returns.
  if (open.identify_only) attributes.SecurityQualityOfService = &qos;
  IO_STATUS_BLOCK io{};
  HANDLE handle = nullptr;
  // FILE_SYNCHRONOUS_IO_NONALERT requires SYNCHRONIZE access, so it is added whatever the caller
  // asked for.
  const LONG status =
      nt.create_file(&handle, open.access | SYNCHRONIZE, &attributes, &io, nullptr,
                     open.file_attributes, open.share, open.disposition,
                     open.options | FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_REPARSE_POINT, nullptr,
                     0);
  // Error and warning statuses have the top bit set and are negative as LONG. Others, such as
  // 0x108, count as opened and are passed on in `status`.
  if (status < 0) return std::unexpected(status);
  NtOpened opened;
  opened.handle.reset(handle);
  opened.status = status;
  opened.information = io.Information;
  return opened;
}

DWORD nt_status_error(LONG status) {
  const auto& nt = ntdll();
  if (status == kStatusReparsePointEncountered) return 4395;  // ERROR_REPARSE_POINT_ENCOUNTERED
  if (nt.status_to_error == nullptr) return ERROR_GEN_FAILURE;
  return nt.status_to_error(status);
}

bool nt_not_found(LONG status) {
  return status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound;
}

DWORD handle_attributes(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return 0;
  return info.dwFileAttributes;
}

namespace {

// On success the length leaves out the terminator; for a short buffer it includes it. A
// 300-character path returns 301 for the first 260, the buffer grows to 302, and the next call
// returns 300. An empty result means failure.
std::wstring final_path(HANDLE handle) {
  std::wstring path(MAX_PATH, L'\0');
  for (int attempt = 0; attempt < 3; ++attempt) {
    const DWORD length = GetFinalPathNameByHandleW(handle, path.data(),
                                                   static_cast<DWORD>(path.size()), 0);
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(length + 1);
  }
  return {};
}

}  // namespace

bool opened_at(HANDLE parent, HANDLE child, std::wstring_view name) {
  if (!ntdll().follows_host_links) return true;
  std::wstring expected = final_path(parent);
  if (expected.empty()) return false;
  // A drive's root already ends in a backslash, and a second one would make the comparison fail.
  if (expected.back() != L'\\') expected += L'\\';
  expected += name;
  const std::wstring actual = final_path(child);
  // Case is ignored because the name was opened that way: `Log.txt` may come back as `log.txt`. An
  // unreadable path counts as no match.
  return !actual.empty() &&
         CompareStringOrdinal(expected.data(), static_cast<int>(expected.size()), actual.data(),
                              static_cast<int>(actual.size()), TRUE) == CSTR_EQUAL;
}

// A colon is refused because `a.txt:s` would open a stream of `a.txt`, not an entry of the folder.
bool plain_entry_name(std::wstring_view name) {
  return !name.empty() && name != L"." && name != L".." &&
         name.find_first_of(L"\\/:") == std::wstring_view::npos &&
         name.find(L'\0') == std::wstring_view::npos;
}

}  // namespace kivo::platform::win32

#pragma once
// Wintun preparation before Xray starts in TUN mode: find a wintun.dll (or write out the one the
// program carries), load it to check the adapter entry points, and copy it next to xray.exe.
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/platform/dll.hpp"
#include "kivo/service/coded_error.hpp"
#include "kivo/service/context.hpp"

namespace kivo::service {

// Name of the carried DLL among the program's embedded resources.
inline constexpr std::string_view kCarriedWintunResource = "KIVO_WINTUN_DLL";

// The loaded library with its four entry points, all present. Dropping it releases the module.
struct WintunLibrary {
  std::unique_ptr<platform::DynamicLibrary> module;
  void* create_adapter = nullptr;
  void* open_adapter = nullptr;
  void* close_adapter = nullptr;
  void* delete_driver = nullptr;
};

// Where the look-up searches, in order, and where the carried DLL is written.
struct WintunSearch {
  std::optional<std::filesystem::path> env_path;     // KIVO_WINTUN_DLL_PATH
  std::optional<std::filesystem::path> program_dir;  // folder of the service program
  std::filesystem::path wintun_dir;                  // wintun_runtime_path()
  std::filesystem::path current_dir;                 // base of the two development paths
};

// The local application data folder of the running account (else the current folder) followed by
// KivoVPN\runtime. Not the service runtime folder.
std::filesystem::path wintun_runtime_path(const ServiceContext& ctx);

WintunSearch wintun_search(const ServiceContext& ctx);

// The first candidate that exists; with none, the carried DLL written to the Wintun folder.
// Error: WINTUN_RUNTIME_WRITE_FAILED.
std::expected<std::filesystem::path, CodedError> locate_wintun_dll(const WintunSearch& search);
std::expected<std::filesystem::path, CodedError> locate_wintun_dll(const ServiceContext& ctx);

// Error: WINTUN_DLL_LOAD_FAILED or WINTUN_EXPORT_MISSING, "Windows error {n}".
std::expected<WintunLibrary, CodedError> load_wintun(const std::filesystem::path& path);

// Copies the DLL next to xray.exe unless something named wintun.dll is already there.
std::expected<void, std::string> copy_wintun_next_to_xray(const std::filesystem::path& xray,
                                                          const std::filesystem::path& dll);

}  // namespace kivo::service

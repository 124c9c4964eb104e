#pragma once
// What the TUN path prepares before Xray starts: the removal of the service's own WFP objects and
// a wintun.dll that loads, next to xray.exe.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/common.hpp"
#include "kivo/platform/dll.hpp"
#include "kivo/platform/wfp.hpp"

namespace kivo::service {

// ------------------------------------------------------------------------------------------------
// Removal of the service's own Windows Filtering Platform objects: its provider, its sublayer and
// the 128 IPv4 and 128 IPv6 filters keyed by index. The service never creates such objects.

inline constexpr int kWfpFilterCount = 128;

const platform::Guid& wfp_provider_key();
const platform::Guid& wfp_sublayer_key();
// The index is the last byte of the key.
platform::Guid wfp_ipv4_filter_key(std::uint8_t index);
platform::Guid wfp_ipv6_filter_key(std::uint8_t index);

// Error: WFP_ENGINE_OPEN_FAILED "FwpmEngineOpen0 failed: Windows error {n}". The session closes
// when the handle is dropped.
std::expected<std::unique_ptr<platform::WfpEngine>, CodedError> open_wfp_engine(
    const ServiceContext& ctx);

// Deletes every filter (IPv4 then IPv6 for each index), then the sublayer, then the provider, each
// call on its own; results, "not found" included, are ignored.
void remove_split_filters(platform::WfpEngine& engine);

// Opens the filtering engine, removes the service's objects and closes the engine again: at the
// start of every connect (in every mode), after a failed connect and at disconnect. Error: the
// open failure's message alone; callers that only clean up go on without it.
std::expected<void, std::string> remove_service_wfp_objects(const ServiceContext& ctx);

// ------------------------------------------------------------------------------------------------
// Wintun preparation before Xray starts in TUN mode: find a wintun.dll (or write out the one the
// program carries), load it to check the adapter entry points, and copy it next to xray.exe.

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

// Where the look-up searches, in order, and where the carried DLL is written. Like the engines,
// a DLL is only taken from where the environment points, the service program's folder (and the
// development paths under it) or the service's own Wintun folder: never from the current
// directory, where a user could plant one that the service would load.
struct WintunSearch {
  std::optional<std::filesystem::path> env_path;     // KIVO_WINTUN_DLL_PATH
  std::optional<std::filesystem::path> program_dir;  // folder of the service program
  std::filesystem::path wintun_dir;                  // wintun_runtime_path()
  std::filesystem::path current_dir;                 // what a relative KIVO_WINTUN_DLL_PATH means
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

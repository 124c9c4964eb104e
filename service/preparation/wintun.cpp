/*
 * Finds a wintun.dll or unpacks the carried one, proves that it loads, and places a copy beside
 * xray.exe. The context is first turned into a WintunSearch, so the look-up itself reads neither
 * the environment nor the account's folders. The path it returns is the input for both load_wintun
 * and the copy. Failures travel back as values: coded errors from the look-up and the load, plain
 * text from the copy.
 */
#include "preparation/preparation.hpp"

#include <array>

#include "engines/engines.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/known_folders.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/resources.hpp"

namespace kivo::service {
namespace {

constexpr std::string_view kDllName = "wintun.dll";

std::filesystem::path development_path() {
  return std::filesystem::path("bin") / "wintun" / "bin" / "amd64" / "wintun.dll";
}

CodedError write_failed(std::string message) {
  return CodedError{"WINTUN_RUNTIME_WRITE_FAILED", std::move(message)};
}

std::string windows_error(std::uint32_t code) {
  return "Windows error " + std::to_string(code);
}

}  // namespace

// Depends on the account that runs the process, so the service and a user's command line can get
// different folders.
std::filesystem::path wintun_runtime_path(const ServiceContext& ctx) {
  auto base = platform::known_folder(platform::KnownFolder::LocalAppData).value_or(ctx.current_dir);
  return base / "KivoVPN" / "runtime";
}

WintunSearch wintun_search(const ServiceContext& ctx) {
  WintunSearch search;
  // A variable that is set but empty may arrive here as an empty path; locate_wintun_dll passes
  // over it.
  if (auto value = platform::get_env_utf8("KIVO_WINTUN_DLL_PATH")) {
    search.env_path = platform::path_from_utf8(*value);
  }
  search.program_dir = ctx.program_dir;
  search.wintun_dir = wintun_runtime_path(ctx);
  search.current_dir = ctx.current_dir;
  return search;
}

std::expected<std::filesystem::path, CodedError> locate_wintun_dll(const WintunSearch& search) {
  // Both a candidate and the destination of the carried DLL, which is why a copy written once is
  // found by the next look-up.
  const auto written = search.wintun_dir / kDllName;
  std::vector<std::filesystem::path> candidates;
  // An empty value has to stay empty: joined to the current folder it would name that folder,
  // which exists, and would be returned as the DLL.
  if (search.env_path) {
    // A relative value means the current folder, as it would for the system.
    candidates.push_back(search.env_path->empty() || search.env_path->is_absolute()
                             ? *search.env_path
                             : search.current_dir / *search.env_path);
  }
  if (search.program_dir) candidates.push_back(*search.program_dir / kDllName);
  candidates.push_back(written);
  candidates.push_back(search.current_dir / std::string(kAppSourceFolder) / development_path());
  candidates.push_back(search.current_dir / development_path());
  for (const auto& candidate : candidates) {
    // Existence decides, not content. A broken file early in the list is still returned and fails
    // later in load_wintun, without a later candidate being tried.
    if (!candidate.empty() && platform::path_exists(candidate)) return candidate;
  }

  // Reached when no candidate exists. The folder must be there before the file can be saved into
  // it.
  if (auto made = platform::create_directories(search.wintun_dir); !made) {
    return std::unexpected(
        write_failed("could not create Wintun runtime directory: " + made.error()));
  }
  auto carried = platform::embedded_resource(kCarriedWintunResource);
  if (!carried) {
    return std::unexpected(
        write_failed("could not write embedded wintun.dll: the program carries no Wintun DLL"));
  }
  if (auto saved = platform::write_file_atomic(written, *carried); !saved) {
    return std::unexpected(write_failed("could not write embedded wintun.dll: " + saved.error()));
  }
  return written;
}

std::expected<std::filesystem::path, CodedError> locate_wintun_dll(const ServiceContext& ctx) {
  return locate_wintun_dll(wintun_search(ctx));
}

// Returns a library with all four addresses or an error, never a partly filled one. The addresses
// are valid while the module stays loaded, so the caller must keep the returned struct for as long
// as it uses them.
std::expected<WintunLibrary, CodedError> load_wintun(const std::filesystem::path& path) {
  auto module = platform::load_library(path);
  if (!module) {
    return std::unexpected(CodedError{"WINTUN_DLL_LOAD_FAILED", windows_error(module.error())});
  }
  WintunLibrary library;
  // The slots point into the local library, so it must not be moved until the loop has filled
  // them.
  const std::array<std::pair<const char*, void**>, 4> exports{{
      {"WintunCreateAdapter", &library.create_adapter},
      {"WintunOpenAdapter", &library.open_adapter},
      {"WintunCloseAdapter", &library.close_adapter},
      {"WintunDeleteDriver", &library.delete_driver},
  }};
  for (const auto& [name, slot] : exports) {
    auto address = (*module)->symbol(name);
    if (!address) {
      // Returning here drops module, which still owns the library, so a DLL that lacks an entry
      // point is released again.
      return std::unexpected(CodedError{"WINTUN_EXPORT_MISSING", windows_error(address.error())});
    }
    *slot = *address;
  }
  // Hands over ownership last; the addresses already stored are unaffected, since the loaded
  // library itself stays where it is.
  library.module = std::move(*module);
  return library;
}

std::expected<void, std::string> copy_wintun_next_to_xray(const std::filesystem::path& xray,
                                                          const std::filesystem::path& dll) {
  const auto folder = xray.parent_path();
  // Happens for a bare "xray.exe"; joining would otherwise give a target relative to the current
  // folder.
  if (folder.empty())
    return std::unexpected(std::string("xray.exe parent directory is unavailable"));
  const auto target = folder / kDllName;
  // One already there is kept as it is, even when it differs.
  if (platform::path_exists(target)) return {};
  // Read in full before the target is touched, so an unreadable source leaves nothing beside
  // xray.exe.
  auto bytes = platform::read_file(dll);
  if (!bytes) {
    return std::unexpected("could not copy wintun.dll next to xray.exe: " + bytes.error().text);
  }
  if (auto saved = platform::write_file_atomic(target, *bytes); !saved) {
    return std::unexpected("could not copy wintun.dll next to xray.exe: " + saved.error());
  }
  return {};
}

}  // namespace kivo::service

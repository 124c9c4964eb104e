#pragma once
// Finding the WebView2 runtime: a loader DLL carried beside the program, else the installed
// Evergreen runtime found through its updater's registry entries and loaded by our own loader.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kivo/platform/dll.hpp"
#include "kivo/platform/registry.hpp"
#include "kivo/webview2/abi.hpp"

namespace kivo::shell {

// Custom scheme registration needs this runtime or a later one.
inline constexpr std::string_view kMinimumRuntimeVersion = "110.0.1587.40";

// The start of every text that says the runtime cannot be used.
inline constexpr std::string_view kRuntimeMissingText =
    "the WebView2 runtime is missing or too old";

// A dotted version of four numbers ("120.0.2210.91"); fewer parts count as zeros. A preview
// channel's name may follow after a space ("120.0.6099.71 beta"). None when it is not one.
std::optional<std::array<unsigned long, 4>> parse_runtime_version(std::string_view text);

struct WebView2Runtime {
  std::unique_ptr<platform::DynamicLibrary> library;
  // Exactly one of the two entries is set.
  webview2::CreateEnvironmentWithOptionsFn create_with_options = nullptr;
  webview2::CreateEnvironmentInternalFn create_internal = nullptr;
  std::string where;  // for error texts
};

// Error: the text, beginning with kRuntimeMissingText.
std::expected<WebView2Runtime, std::string> find_webview2_runtime(
    const std::filesystem::path& program_folder, platform::Registry& registry);

}  // namespace kivo::shell

#pragma once
// Finding the WebView2 runtime: a loader DLL carried beside the program, else a runtime that our
// own loader loads: a fixed runtime folder that a variable or policy names, or the installed
// runtime found through its updater's registry entries.
#include <array>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kivo/platform/dll.hpp"
#include "kivo/platform/env.hpp"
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

// The runtime's release channels, most stable first.
enum class ReleaseChannel { Stable, Beta, Dev, Canary };

// One setting given to the runtime's loader from outside the program, and where it was found:
// the variable's name, or the policy's key and value name ("HKLM\...\UserDataFolder\app.exe").
struct LoaderSetting {
  std::string value;
  std::string source;
};

// What an administrator (the WebView2 policies) or a developer (the documented variables) asks of
// any WebView2 loader. Microsoft's loader DLL applies these itself; our own loader applies them so
// that both deployments behave alike.
struct LoaderOverrides {
  std::optional<LoaderSetting> browser_folder;     // a fixed runtime, in place of the installed
  std::optional<LoaderSetting> user_data_folder;   // in place of the program's own
  std::optional<LoaderSetting> browser_arguments;  // appended to the program's own (none)
  // The installed channels to search, in this order.
  std::vector<ReleaseChannel> channels;
};

// Each setting from its variable when set (and not empty), else from the policy values under
// Software\Policies\Microsoft\Edge\WebView2 of HKLM, then of HKCU, named by the program's file name
// and then by "*" (never "*" for the user data folder).
LoaderOverrides loader_overrides(platform::Environment& environment, platform::Registry& registry,
                                 std::string_view program_name);

struct WebView2Runtime {
  std::unique_ptr<platform::DynamicLibrary> library;
  // Exactly one of the two entries is set.
  webview2::CreateEnvironmentWithOptionsFn create_with_options = nullptr;
  webview2::CreateEnvironmentInternalFn create_internal = nullptr;
  std::string where;  // for error texts
  // With create_internal only: what the runtime is told, as Microsoft's loader would tell it.
  int runtime_type = webview2::kRuntimeTypeEvergreen;
  std::optional<std::filesystem::path> user_data_folder;  // absolute
  std::string browser_arguments;
};

// `program` is the program's own file. Error: the text, beginning with kRuntimeMissingText.
std::expected<WebView2Runtime, std::string> find_webview2_runtime(
    const std::filesystem::path& program, platform::Registry& registry,
    platform::Environment& environment);

}  // namespace kivo::shell

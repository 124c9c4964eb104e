#include "webview2_runtime.hpp"

#include <windows.h>

#include <charconv>
#include <initializer_list>
#include <utility>
#include <vector>

#include "kivo/platform/paths.hpp"

namespace kivo::shell {
namespace {

constexpr std::string_view kLoaderDll = "WebView2Loader.dll";
// The client ids with the runtime's updater, by release channel (ReleaseChannel): the stable
// runtime, then the preview channels of the browser.
constexpr std::string_view kClientIds[] = {
    "{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}",  // the WebView2 runtime
    "{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}",  // beta
    "{0D50BFEC-CD6A-4F9A-964C-C7416E3ACB10}",  // dev
    "{65C35B14-6C1D-4122-AC46-7148CC9D6497}",  // canary
};

std::string missing(std::string_view why) {
  return std::string(kRuntimeMissingText) + " (" + std::string(why) + ")";
}

std::string hex(std::uint32_t value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out += kDigits[(value >> shift) & 0xf];
  return out;
}

bool older_than_minimum(const std::array<unsigned long, 4>& version) {
  return version < *parse_runtime_version(kMinimumRuntimeVersion);
}

std::string too_old(std::string_view version) {
  return missing("the runtime " + std::string(version) + " is older than " +
                 std::string(kMinimumRuntimeVersion));
}

std::string narrow(const wchar_t* text) {
  if (!text) return {};
  std::u16string u16;
  for (const wchar_t* p = text; *p; ++p) u16 += static_cast<char16_t>(*p);
  return platform::utf16_to_utf8(u16);
}

// The deployment's own loader: loaded from the program's folder by full path, never through the
// default search order.
std::expected<WebView2Runtime, std::string> from_loader(const std::filesystem::path& dll) {
  auto library = platform::load_library(dll);
  if (!library) {
    return std::unexpected(missing(std::string(kLoaderDll) +
                                   " beside the program cannot be loaded: error " +
                                   std::to_string(library.error())));
  }
  auto create = (*library)->symbol(webview2::kCreateEnvironmentWithOptions);
  if (!create) {
    return std::unexpected(
        missing(std::string(kLoaderDll) + " has no " + webview2::kCreateEnvironmentWithOptions));
  }
  // The loader knows which runtime it would start; an older one cannot serve the page's scheme.
  if (auto query = (*library)->symbol(webview2::kGetAvailableBrowserVersion)) {
    auto get = reinterpret_cast<webview2::GetAvailableBrowserVersionFn>(*query);
    LPWSTR version = nullptr;
    const HRESULT hr = get(nullptr, &version);
    const std::string text = narrow(version);
    if (version) CoTaskMemFree(version);
    if (FAILED(hr) || text.empty()) {
      return std::unexpected(
          missing("no installed runtime was found, " + hex(static_cast<std::uint32_t>(hr))));
    }
    auto parsed = parse_runtime_version(text);
    if (!parsed || older_than_minimum(*parsed)) return std::unexpected(too_old(text));
  }
  WebView2Runtime runtime;
  runtime.create_with_options = reinterpret_cast<webview2::CreateEnvironmentWithOptionsFn>(*create);
  runtime.library = std::move(*library);
  runtime.where = platform::path_to_utf8(dll);
  return runtime;
}

struct Install {
  platform::RegistryRoot root;
  std::string clients;       // the key with the version ("pv")
  std::string client_state;  // the key with the version's folder ("EBWebView")
};

std::optional<std::string> string_value(platform::Registry& registry, platform::RegistryRoot root,
                                        const std::string& key, std::string_view name) {
  auto open = registry.open(root, key);
  if (!open) return std::nullopt;
  auto value = open->value(name);
  if (!value || (value->type != platform::RegistryType::String &&
                 value->type != platform::RegistryType::ExpandString)) {
    return std::nullopt;
  }
  return value->text;
}

constexpr std::string_view kPolicies = "Software\\Policies\\Microsoft\\Edge\\WebView2";

// The first of the variables that is set, else the first policy value found: per root (the
// machine's before the user's), per policy, the program's own value before the one for every
// program. The policies are lists of REG_SZ values.
std::optional<LoaderSetting> resolve(platform::Environment& environment,
                                     platform::Registry& registry, std::string_view program_name,
                                     std::initializer_list<std::string_view> variables,
                                     std::initializer_list<std::string_view> policies,
                                     bool any_program = true) {
  for (std::string_view variable : variables) {
    const platform::EnvValue value = environment.get(variable);
    if (value.kind == platform::EnvValue::Kind::Set && !value.value.empty()) {
      return LoaderSetting{value.value, std::string(variable)};
    }
  }
  const std::pair<platform::RegistryRoot, std::string_view> roots[] = {
      {platform::RegistryRoot::LocalMachine, "HKLM"},
      {platform::RegistryRoot::CurrentUser, "HKCU"}};
  for (const auto& [root, root_name] : roots) {
    for (std::string_view policy : policies) {
      const std::string key = std::string(kPolicies) + "\\" + std::string(policy);
      for (std::string_view name : {program_name, std::string_view("*")}) {
        if (name.empty() || (name == "*" && !any_program)) continue;
        auto value = registry.get_value(root, key, name);
        if (!value || !*value || (*value)->type != platform::RegistryType::String ||
            (*value)->text.empty()) {
          continue;
        }
        return LoaderSetting{(*value)->text, "the policy " + std::string(root_name) + "\\" + key +
                                                 " value " + std::string(name)};
      }
    }
  }
  return std::nullopt;
}

constexpr std::string_view kChannelNames[] = {"WebView2 Runtime", "Beta", "Dev", "Canary"};

// A comma-separated list of channel numbers (0 stable to 3 canary); an entry that is not one of
// them counts as the stable channel.
std::array<bool, 4> wanted_channels(std::string_view list) {
  std::array<bool, 4> wanted{};
  while (true) {
    const std::size_t comma = list.find(',');
    const auto number = platform::parse_decimal(platform::trim(list.substr(0, comma)));
    wanted[number && *number < wanted.size() ? *number : 0] = true;
    if (comma == std::string_view::npos) return wanted;
    list.remove_prefix(comma + 1);
  }
}

// Relative paths count from the program's folder, as with Microsoft's loader.
std::filesystem::path from_program_folder(const std::filesystem::path& folder,
                                          const std::string& text) {
  const std::filesystem::path path = platform::path_from_utf8(text);
  return (path.is_absolute() ? path : folder / path).lexically_normal();
}

// The file version of a library ("120.0.2210.91"); none without a version block.
std::optional<std::string> file_version(const std::filesystem::path& file) {
  const std::wstring name = file.wstring();
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(name.c_str(), &ignored);
  if (size == 0) return std::nullopt;
  std::vector<char> block(size);
  if (!GetFileVersionInfoW(name.c_str(), 0, size, block.data())) return std::nullopt;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof *fixed || fixed->dwSignature != VS_FFI_SIGNATURE) {
    return std::nullopt;
  }
  return std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
         std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." +
         std::to_string(LOWORD(fixed->dwFileVersionLS));
}

// The runtime's library, loaded by full path, with its entry. Error: what is wrong with it.
std::expected<WebView2Runtime, std::string> runtime_library(const std::filesystem::path& dll) {
  auto library = platform::load_library(dll);
  if (!library) {
    return std::unexpected(platform::path_to_utf8(dll) + " cannot be loaded: error " +
                           std::to_string(library.error()));
  }
  // Microsoft documents this entry of the runtime, but as one that may change or go away in
  // later runtimes; the loader DLL beside the program is the stable way in.
  auto create = (*library)->symbol(webview2::kCreateEnvironmentInternal);
  if (!create) {
    return std::unexpected(platform::path_to_utf8(dll) + " has no " +
                           webview2::kCreateEnvironmentInternal);
  }
  WebView2Runtime runtime;
  runtime.create_internal = reinterpret_cast<webview2::CreateEnvironmentInternalFn>(*create);
  runtime.library = std::move(*library);
  runtime.where = platform::path_to_utf8(dll);
  return runtime;
}

std::filesystem::path library_in(const std::filesystem::path& version_folder) {
  return version_folder / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
}

// A fixed runtime: used as given, never replaced by an installed one. Microsoft's loader fails
// for a folder without a runtime with ERROR_FILE_NOT_FOUND and for a browser's own installation
// with ERROR_NOT_SUPPORTED.
std::expected<WebView2Runtime, std::string> from_fixed_folder(
    const std::filesystem::path& program_folder, const LoaderSetting& setting) {
  const std::filesystem::path folder = from_program_folder(program_folder, setting.value);
  const std::string named =
      "the runtime folder " + platform::path_to_utf8(folder) + " given by " + setting.source;
  const auto parts = platform::windows_path_components(platform::path_to_utf8(folder));
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (platform::ascii_iequals(parts[i], "Edge") &&
        platform::ascii_iequals(parts[i + 1], "Application")) {
      return std::unexpected(
          missing(named + " is a browser's installation, not a runtime: " +
                  hex(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED)))));
    }
  }
  const std::filesystem::path dll = library_in(folder);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(dll, ec)) {
    return std::unexpected(
        missing(named + " holds no runtime: " +
                hex(static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)))));
  }
  const auto version = file_version(dll);
  if (!version) {
    return std::unexpected(missing(named + ": " + platform::path_to_utf8(dll) + " has no version"));
  }
  auto parsed = parse_runtime_version(*version);
  if (!parsed || older_than_minimum(*parsed)) {
    return std::unexpected(missing(named + " holds the runtime " + *version + ", older than " +
                                   std::string(kMinimumRuntimeVersion)));
  }
  auto runtime = runtime_library(dll);
  if (!runtime) return std::unexpected(missing(named + ": " + runtime.error()));
  runtime->runtime_type = webview2::kRuntimeTypeFixed;
  return runtime;
}

// The installed runtime. The documented "pv" values, per machine (the 32-bit registry view) and
// per user, say whether and which runtime is installed; its updater's client state names the
// version's folder. The channels are searched in the order given, as with the runtime's own
// loader: by default a preview channel serves only without a usable stable runtime.
std::expected<WebView2Runtime, std::string> from_installed(
    platform::Registry& registry, const std::vector<ReleaseChannel>& channels) {
  std::vector<Install> installs;
  for (ReleaseChannel channel : channels) {
    const std::string id(kClientIds[static_cast<std::size_t>(channel)]);
    installs.push_back({platform::RegistryRoot::LocalMachine,
                        "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\" + id,
                        "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\ClientState\\" + id});
    installs.push_back({platform::RegistryRoot::CurrentUser,
                        "Software\\Microsoft\\EdgeUpdate\\Clients\\" + id,
                        "Software\\Microsoft\\EdgeUpdate\\ClientState\\" + id});
  }
  std::optional<std::string> why;
  for (const Install& install : installs) {
    auto version = string_value(registry, install.root, install.clients, "pv");
    if (!version || version->empty() || *version == "0.0.0.0") continue;
    auto parsed = parse_runtime_version(*version);
    if (!parsed || older_than_minimum(*parsed)) {
      why = too_old(*version);
      continue;
    }
    auto folder = string_value(registry, install.root, install.client_state, "EBWebView");
    if (!folder || folder->empty()) {
      why = missing("the runtime " + *version + " names no folder");
      continue;
    }
    auto runtime = runtime_library(library_in(platform::path_from_utf8(*folder)));
    if (runtime) return runtime;
    why = missing(runtime.error());
  }
  if (why) return std::unexpected(*why);
  if (channels.size() == std::size(kClientIds)) {
    return std::unexpected(missing("no runtime is installed"));
  }
  std::string names;
  for (ReleaseChannel channel : channels) {
    names +=
        (names.empty() ? "" : ", ") + std::string(kChannelNames[static_cast<std::size_t>(channel)]);
  }
  return std::unexpected(missing("no runtime of the release channels " + names + " is installed"));
}

}  // namespace

std::optional<std::array<unsigned long, 4>> parse_runtime_version(std::string_view text) {
  // A preview channel names itself after the number ("120.0.6099.71 beta").
  if (const auto space = text.find(' '); space != std::string_view::npos) {
    const std::string_view channel = text.substr(space + 1);
    if (channel.empty()) return std::nullopt;
    for (char c : channel) {
      if (c < 'a' || c > 'z') return std::nullopt;
    }
    text = text.substr(0, space);
  }
  std::array<unsigned long, 4> out{};
  std::size_t part = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  if (p == end) return std::nullopt;
  while (true) {
    if (part == out.size()) return std::nullopt;
    auto [next, ec] = std::from_chars(p, end, out[part]);
    if (ec != std::errc() || next == p) return std::nullopt;
    ++part;
    p = next;
    if (p == end) return out;
    if (*p != '.') return std::nullopt;
    ++p;
  }
}

LoaderOverrides loader_overrides(platform::Environment& environment, platform::Registry& registry,
                                 std::string_view program_name) {
  LoaderOverrides out;
  out.browser_folder = resolve(environment, registry, program_name,
                               {"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER"}, {"BrowserExecutableFolder"});
  out.user_data_folder = resolve(environment, registry, program_name, {"WEBVIEW2_USER_DATA_FOLDER"},
                                 {"UserDataFolder"}, /*any_program=*/false);
  out.browser_arguments =
      resolve(environment, registry, program_name, {"WEBVIEW2_ADDITIONAL_BROWSER_ARGUMENTS"},
              {"AdditionalBrowserArguments"});
  // The search kind under its current names before the release channel preference it replaced;
  // both reverse the order with "1".
  const auto kind = resolve(environment, registry, program_name,
                            {"WEBVIEW2_CHANNEL_SEARCH_KIND", "WEBVIEW2_RELEASE_CHANNEL_PREFERENCE"},
                            {"ChannelSearchKind", "ReleaseChannelPreference"});
  const bool least_stable_first = kind && platform::trim(kind->value) == "1";
  std::array<bool, 4> wanted{true, true, true, true};
  if (auto list = resolve(environment, registry, program_name, {"WEBVIEW2_RELEASE_CHANNELS"},
                          {"ReleaseChannels"})) {
    wanted = wanted_channels(list->value);
  }
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    const std::size_t index = least_stable_first ? wanted.size() - 1 - i : i;
    if (wanted[index]) out.channels.push_back(static_cast<ReleaseChannel>(index));
  }
  return out;
}

std::expected<WebView2Runtime, std::string> find_webview2_runtime(
    const std::filesystem::path& program, platform::Registry& registry,
    platform::Environment& environment) {
  const std::filesystem::path program_folder = program.parent_path();
  // Microsoft's loader beside the program applies the variables and policies itself.
  const std::filesystem::path loader = program_folder / std::string(kLoaderDll);
  std::error_code ec;
  if (std::filesystem::is_regular_file(loader, ec)) return from_loader(loader);

  const LoaderOverrides overrides =
      loader_overrides(environment, registry, platform::path_to_utf8(program.filename()));
  auto runtime = overrides.browser_folder
                     ? from_fixed_folder(program_folder, *overrides.browser_folder)
                     : from_installed(registry, overrides.channels);
  if (!runtime) return runtime;
  if (overrides.user_data_folder) {
    runtime->user_data_folder =
        from_program_folder(program_folder, overrides.user_data_folder->value);
  }
  if (overrides.browser_arguments) runtime->browser_arguments = overrides.browser_arguments->value;
  return runtime;
}

}  // namespace kivo::shell

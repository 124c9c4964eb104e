#include "webview2_runtime.hpp"

#include <charconv>
#include <vector>

#include "kivo/platform/paths.hpp"

namespace kivo::shell {
namespace {

constexpr std::string_view kLoaderDll = "WebView2Loader.dll";
// The client ids with the runtime's updater, in the order the runtime's own loader searches them:
// the stable runtime, then the preview channels of the browser.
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

std::expected<WebView2Runtime, std::string> find_webview2_runtime(
    const std::filesystem::path& program_folder, platform::Registry& registry) {
  const std::filesystem::path loader = program_folder / std::string(kLoaderDll);
  std::error_code ec;
  if (std::filesystem::is_regular_file(loader, ec)) return from_loader(loader);

  // Our own loader of the installed Evergreen runtime. The documented "pv" values, per machine
  // (the 32-bit registry view) and per user, say whether and which runtime is installed; its
  // updater's client state names the version's folder. Without a usable stable runtime, a preview
  // channel serves, as with the runtime's own loader.
  std::vector<Install> installs;
  for (std::string_view client_id : kClientIds) {
    const std::string id(client_id);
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
    const std::filesystem::path dll =
        platform::path_from_utf8(*folder) / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll";
    auto library = platform::load_library(dll);
    if (!library) {
      why = missing(platform::path_to_utf8(dll) + " cannot be loaded: error " +
                    std::to_string(library.error()));
      continue;
    }
    // Microsoft documents this entry of the runtime, but as one that may change or go away in
    // later runtimes; the loader DLL beside the program is the stable way in.
    auto create = (*library)->symbol(webview2::kCreateEnvironmentInternal);
    if (!create) {
      why =
          missing(platform::path_to_utf8(dll) + " has no " + webview2::kCreateEnvironmentInternal);
      continue;
    }
    WebView2Runtime runtime;
    runtime.create_internal = reinterpret_cast<webview2::CreateEnvironmentInternalFn>(*create);
    runtime.library = std::move(*library);
    runtime.where = platform::path_to_utf8(dll);
    return runtime;
  }
  return std::unexpected(why.value_or(missing("no runtime is installed")));
}

}  // namespace kivo::shell

// state.json: where it lives, how it is written whole and read back, and the at-rest protection of
// `token` and `vpnConfig`.
#include "kivo/tunnel/state_file.hpp"

#include "internal.hpp"
#include "kivo/platform/base64.hpp"
#include "kivo/platform/files.hpp"

namespace kivo::client {
namespace {

// Marks a value as protected: the user's data protection output in Base64 follows.
constexpr std::string_view kProtectedPrefix = "kivo-protected:v1:";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The sealed bytes need not be valid text, so they are stored as Base64 behind the prefix, which
// fits in a JSON string.
std::expected<std::string, std::string> protect_text(const TunnelContext& ctx,
                                                     std::string_view plain,
                                                     const std::filesystem::path& key_dir) {
  auto sealed = ctx.protector.protect(plain, key_dir);
  if (!sealed) return std::unexpected(sealed.error());
  return std::string(kProtectedPrefix) + platform::base64_encode(*sealed);
}

// Only the prefix is tested. A value without it is taken as plain text, which
// unprotect_state_secrets leaves as it is.
bool looks_protected(std::string_view text) {
  return text.starts_with(kProtectedPrefix);
}

// The plain text of a protected value; none when it does not unprotect.
std::optional<std::string> unprotect_text(const TunnelContext& ctx, std::string_view text,
                                          const std::filesystem::path& key_dir) {
  // The caller must have checked looks_protected first: substr throws when the text is shorter
  // than the prefix.
  auto sealed = platform::base64_decode_canonical(text.substr(kProtectedPrefix.size()));
  if (!sealed) return std::nullopt;
  auto plain = ctx.protector.unprotect(*sealed, key_dir);
  if (!plain || !platform::is_valid_utf8(*plain)) return std::nullopt;
  return *plain;
}

}  // namespace

// Only works out the path; the folder itself is created by save_state.
std::expected<std::filesystem::path, AppError> client_roaming_dir(const TunnelContext& ctx) {
  auto roaming = ctx.folders.get(platform::KnownFolder::RoamingAppData);
  if (!roaming)
    return std::unexpected(
        detail::error("CONFIG_DIR_UNAVAILABLE", "Could not locate config directory"));
  return *roaming / "KivoVPN";
}

std::expected<std::filesystem::path, AppError> state_file_path(const TunnelContext& ctx) {
  auto dir = client_roaming_dir(ctx);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "state.json";
}

// Works on a copy, so the cache in memory keeps its plain values while the result goes to disk. If
// either value cannot be protected there is no result at all, and so nothing that could be written
// with a secret still in plain text.
std::expected<ClientCache, std::string> protect_state_secrets(
    const TunnelContext& ctx, const ClientCache& cache, const std::filesystem::path& key_dir) {
  ClientCache stored = cache;
  if (cache.token) {
    auto sealed = protect_text(ctx, *cache.token, key_dir);
    if (!sealed) return std::unexpected(sealed.error());
    stored.token = std::move(*sealed);
  }
  if (cache.vpnConfig) {
    // The whole config is sealed as one text, so in the file an object such as {"a":1} becomes a
    // single string starting with the prefix.
    auto sealed = protect_text(ctx, json::dump_compact(*cache.vpnConfig), key_dir);
    if (!sealed) return std::unexpected(sealed.error());
    stored.vpnConfig = json::Value(std::move(*sealed));
  }
  return stored;
}

// A protected value that cannot be opened becomes absent instead of failing the load, so the
// device id, rules and selections survive. Plain values are accepted too and become protected at
// the next save.
void unprotect_state_secrets(const TunnelContext& ctx, ClientCache& cache,
                             const std::filesystem::path& key_dir) {
  if (cache.token && looks_protected(*cache.token)) {
    cache.token = unprotect_text(ctx, *cache.token, key_dir);
  }
  if (cache.vpnConfig && cache.vpnConfig->is_string()) {
    const auto& text = cache.vpnConfig->get_ref<const std::string&>();
    if (looks_protected(text)) {
      // `text` refers to the string inside cache.vpnConfig, so the result is built apart and
      // assigned only after the last use of `text`.
      std::optional<json::Value> config;
      if (auto plain = unprotect_text(ctx, text, key_dir)) {
        if (auto parsed = json::parse_value(*plain)) config = std::move(*parsed);
      }
      cache.vpnConfig = std::move(config);
    }
  }
}

// The file is replaced last, so a failure to create the folder or to protect a secret leaves the
// previous state.json as it was. The caller's cache is not changed either way.
std::expected<void, AppError> save_state(const TunnelContext& ctx, const ClientCache& cache) {
  auto path = state_file_path(ctx);
  if (!path) return std::unexpected(path.error());
  const auto folder = path->parent_path();
  if (auto made = platform::create_user_directories(folder); !made) {
    return std::unexpected(detail::error("STATE_DIR_FAILED", made.error()));
  }
  auto stored = protect_state_secrets(ctx, cache, folder);
  if (!stored) return std::unexpected(detail::error("STATE_SERIALIZE_FAILED", stored.error()));
  if (auto written = platform::write_user_file_atomic(*path, write_client_cache_pretty(*stored));
      !written) {
    return std::unexpected(detail::error("STATE_WRITE_FAILED", written.error()));
  }
  return {};
}

std::expected<ClientCache, AppError> read_state_file(const TunnelContext& ctx,
                                                     const std::filesystem::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::unexpected(detail::error("STATE_READ_FAILED", bytes.error().text));
  return parse_state_bytes(ctx, *bytes, path.parent_path());
}

// `key_dir` must be the folder that holds the state file, because save_state hands that same
// folder to the protector when it seals the values.
std::expected<ClientCache, AppError> parse_state_bytes(const TunnelContext& ctx,
                                                       std::string_view bytes,
                                                       const std::filesystem::path& key_dir) {
  if (!platform::is_valid_utf8(bytes)) {
    return std::unexpected(
        detail::error("STATE_READ_FAILED", "stream did not contain valid UTF-8"));
  }
  // Repeated marks are all removed, not just the first. Only the view moves; the bytes are not
  // copied.
  std::string_view text = bytes;
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  auto cache = parse_client_cache(text);
  if (!cache) return std::unexpected(detail::error("STATE_PARSE_FAILED", cache.error()));
  unprotect_state_secrets(ctx, *cache, key_dir);
  return std::move(*cache);
}

}  // namespace kivo::client

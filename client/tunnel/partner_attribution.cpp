// The pending partner attribution token left by a partner's installer.
#include "kivo/tunnel/partner_attribution.hpp"

#include "internal.hpp"
#include "kivo/model/local_files.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/tunnel/state_file.hpp"

namespace kivo::client {

// The manifest shares the folder of state.json. When that folder cannot be located, the error from
// client_roaming_dir is passed on unchanged, here and in the two functions below.
std::expected<std::filesystem::path, AppError> partner_attribution_path(const TunnelContext& ctx) {
  auto dir = client_roaming_dir(ctx);
  if (!dir) return std::unexpected(dir.error());
  return *dir / "partner-attribution.json";
}

// No value means there is no manifest, which is not a failure. An error means the folder is
// unknown, or the file exists but could not be read, parsed or accepted.
std::expected<std::optional<std::string>, AppError> read_partner_attribution_token(
    const TunnelContext& ctx) {
  auto path = partner_attribution_path(ctx);
  if (!path) return std::unexpected(path.error());
  if (!platform::path_exists(*path)) return std::nullopt;
  auto bytes = platform::read_file(*path);
  if (!bytes) return std::unexpected(detail::error("ATTRIBUTION_READ_FAILED", bytes.error().text));
  if (!platform::is_valid_utf8(*bytes)) {
    return std::unexpected(
        detail::error("ATTRIBUTION_READ_FAILED", "stream did not contain valid UTF-8"));
  }
  auto manifest = parse_install_manifest(*bytes);
  if (!manifest)
    return std::unexpected(detail::error("ATTRIBUTION_PARSE_FAILED", manifest.error()));
  const std::string_view token = platform::trim(manifest->token);
  // The limit counts bytes after trimming: exactly kMaxAttributionTokenBytes passes, one more is
  // refused, and a token of white space alone counts as empty.
  if (token.empty() || token.size() > kMaxAttributionTokenBytes) {
    return std::unexpected(
        detail::error("ATTRIBUTION_INVALID", "Partner attribution manifest has no valid token"));
  }
  // `token` is only a view, and `manifest` ends with this function, so the caller needs its own
  // copy.
  return std::string(token);
}

std::expected<void, AppError> delete_partner_attribution_manifest(const TunnelContext& ctx) {
  auto path = partner_attribution_path(ctx);
  if (!path) return std::unexpected(path.error());
  // A missing file counts as deleted, so calling this twice succeeds.
  if (!platform::path_exists(*path)) return {};
  if (auto removed = platform::remove_file(*path); !removed) {
    return std::unexpected(detail::error("ATTRIBUTION_DELETE_FAILED", removed.error()));
  }
  return {};
}

}  // namespace kivo::client

#pragma once
// The partner attribution manifest, partner-attribution.json beside the state file: read when a
// claim is made, deleted after a successful claim, never written. Neither operation takes the
// state lock.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "kivo/model/app_error.hpp"
#include "kivo/tunnel/context.hpp"

namespace kivo::client {

// The longest token accepted, in UTF-8 bytes after trimming.
inline constexpr std::size_t kMaxAttributionTokenBytes = 4096;

// The manifest's full path; "CONFIG_DIR_UNAVAILABLE" "Could not locate config directory".
std::expected<std::filesystem::path, AppError> partner_attribution_path(const TunnelContext& ctx);
// None when no manifest is pending, else its trimmed token. Errors: "ATTRIBUTION_READ_FAILED",
// "ATTRIBUTION_PARSE_FAILED", "ATTRIBUTION_INVALID" "Partner attribution manifest has no valid
// token". A bad manifest stays where it is.
std::expected<std::optional<std::string>, AppError> read_partner_attribution_token(
    const TunnelContext& ctx);
// Removes the manifest; a missing one is no error. "ATTRIBUTION_DELETE_FAILED" when refused.
std::expected<void, AppError> delete_partner_attribution_manifest(const TunnelContext& ctx);

}  // namespace kivo::client

/*
 * Turns a requested address into a response from the table of Brotli-compressed assets.
 * asset_path_of reduces the address to a path, and serve_asset looks that path up, inflates the
 * file and picks its content type from the extension. Nothing is cached: a file is inflated again
 * for each request.
 */
#include "kivo/shell/assets.hpp"

#include <brotli/decode.h>

#include <array>
#include <cstdint>

namespace kivo::shell {
namespace {

std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::size_t dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/v1.2/readme" the dot is at 3 and the
  // slash at 5, so there is no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  return path.substr(dot + 1);
}

}  // namespace

std::string content_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {"html", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"json", "application/json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"ico", "image/x-icon"},
      {"webp", "image/webp"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"txt", "text/plain"},
  }};
  const std::string_view ext = extension_of(path);
  // The comparison is case-sensitive, so "PNG" falls through to the generic binary type.
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return std::string(type);
  }
  return "application/octet-stream";
}

std::string asset_path_of(std::string_view address) {
  std::string_view rest = address;
  if (const std::size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest = rest.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  // Only the root stands for the index page; a path such as "/sub/" is kept as it is.
  if (rest.empty() || rest == "/") return "/index.html";
  if (!rest.starts_with('/')) return "/" + std::string(rest);
  return std::string(rest);
}

std::optional<std::string> inflate_asset(const StoredAsset& asset) {
  std::string out(asset.size, '\0');
  // Brotli reads size as the room in the buffer and overwrites it with the number of bytes
  // written. A file longer than the recorded size fails to decode, and a shorter one is caught by
  // comparing the sizes afterwards.
  std::size_t size = out.size();
  const auto rc = BrotliDecoderDecompress(
      asset.brotli.size(), reinterpret_cast<const std::uint8_t*>(asset.brotli.data()), &size,
      reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.size) return std::nullopt;
  return out;
}

AssetResponse serve_asset(const AssetTable& table, std::string_view path) {
  AssetResponse response;
  auto it = table.files.find(path);
  std::optional<std::string> body;
  if (it != table.files.end()) body = inflate_asset(it->second);
  // A path missing from the table and a file that fails to inflate both end as a 404 with no body
  // set.
  if (!body) {
    response.status = 404;
    response.content_type = "text/plain";
    return response;
  }
  response.content_type = content_type_for(path);
  // The policy goes out with the HTML document, since that is the response from which a browser
  // takes a page's policy.
  if (response.content_type == "text/html") {
    response.headers.emplace_back("Content-Security-Policy", kPageContentSecurityPolicy);
  }
  response.body = std::move(*body);
  return response;
}

}  // namespace kivo::shell

/*
 * Decodes a minisign public key and checks a minisign signature over a block of bytes with
 * libsodium. Both inputs are the Base64 form of a whole minisign text file, so decoding happens
 * twice: once to get the lines, then again for the binary data inside them. verify_minisign takes
 * the key that decode_minisign_public_key produced and succeeds only if both the signature over
 * the bytes and the one over the trusted comment hold.
 */
#include "kivo/shell/update/minisign.hpp"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "kivo/platform/base64.hpp"

namespace kivo::shell {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// sodium_init returns 1 when the library is already set up, so only a negative result is a
// failure. The static runs it once and keeps the answer, a failure included.
bool sodium_ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// The lines of a text file; a final line break ends the last line, "\r\n" counts as one.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// N comes from the destination array, and `from` must hold at least N bytes because memcpy does
// not check; the caller tests the decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
  std::memcpy(out.data(), from.data(), N);
}

}  // namespace

std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view encoded) {
  const auto text = platform::base64_decode(encoded);
  if (!text) return std::unexpected(std::string("the public key is not valid Base64"));
  // The lines are views into *text, so text has to stay alive as long as they are used.
  const auto lines = split_lines(*text);
  if (lines.size() < 2 || !lines[0].starts_with(kUntrusted)) {
    return std::unexpected(std::string("the public key file has no comment line and key line"));
  }
  const auto raw = platform::base64_decode(lines[1]);
  // The 42 bytes are a two-byte algorithm tag, an eight-byte key id and the 32-byte key, hence the
  // offsets 2 and 10 below.
  if (!raw || raw->size() != 2 + 8 + 32 || raw->substr(0, 2) != "Ed") {
    return std::unexpected(std::string("the public key line is not an Ed25519 minisign key"));
  }
  MinisignPublicKey key;
  copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
  copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
  return key;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view encoded_signature,
                                                 std::string_view bytes) {
  if (!sodium_ready()) return std::unexpected(std::string("the signature library failed to start"));
  const auto text = platform::base64_decode(encoded_signature);
  if (!text) return std::unexpected(std::string("the signature is not valid Base64"));
  const auto lines = split_lines(*text);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::unexpected(std::string("the signature file is not a minisign signature"));
  }
  const auto sig = platform::base64_decode(lines[1]);
  const auto global = platform::base64_decode(lines[3]);
  if (!sig || sig->size() != 2 + 8 + 64 || !global || global->size() != 64) {
    return std::unexpected(std::string("the signature lines cannot be decoded"));
  }
  const std::string_view alg = std::string_view(*sig).substr(0, 2);
  if (alg != "Ed" && alg != "ED") {
    return std::unexpected(std::string("the signature algorithm is not supported"));
  }
  // Comparing the ids first gives a clear message for a wrong key. A match proves nothing by
  // itself; the signature checks below decide.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return std::unexpected(std::string("the signature was made with another key"));
  }
  const auto* signature = reinterpret_cast<const unsigned char*>(sig->data() + 10);

  int verified;
  // "ED" signs a 64-byte BLAKE2b digest of the data and "Ed" signs the data itself, so the tag
  // decides what must be fed to the check.
  if (alg == "ED") {
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(bytes.data()),
                       bytes.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature, digest, sizeof digest, key.key.data());
  } else {
    verified =
        crypto_sign_verify_detached(signature, reinterpret_cast<const unsigned char*>(bytes.data()),
                                    bytes.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected(std::string("the signature does not match the file"));

  // The global signature covers the file's signature and the trusted comment.
  std::string signed_comment(reinterpret_cast<const char*>(signature), 64);
  // Only the text after the prefix is signed, and split_lines has already dropped the line break.
  signed_comment += lines[2].substr(kTrusted.size());
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global->data()),
                                  reinterpret_cast<const unsigned char*>(signed_comment.data()),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the trusted comment's signature does not match"));
  }
  return {};
}

}  // namespace kivo::shell

#pragma once
// Verification of minisign signatures (Ed25519; the pre-hashed form signs the BLAKE2b-512 digest of
// the file). Both the signature of the file and the global signature over the trusted comment must
// hold.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kivo::shell {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// `encoded`: the whole public-key file (comment line and key line) as standard Base64.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view encoded);

// `encoded_signature`: the whole signature file as standard Base64. Error: the signature cannot be
// decoded, was made with another key, or does not match the bytes.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 std::string_view encoded_signature,
                                                 std::string_view bytes);

}  // namespace kivo::shell

#pragma once
// Protecting small secrets at rest for the current user.
// Windows: CryptProtectData / CryptUnprotectData in the user's scope (never the machine's); the key
// folder is not used. POSIX stand-in: libsodium's secretbox (XSalsa20-Poly1305) with a random key
// kept in the file `data-protection.key` of the key folder, created with mode 0600 and owned by
// the user; a key file of another owner is refused.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kivo::platform {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  // The protected bytes of `plain`. Error: the system's text.
  virtual std::expected<std::string, std::string> protect(
      std::string_view plain, const std::filesystem::path& key_folder) = 0;
  // The plain bytes back. Error: the system's text (another user's data, damaged data, no key).
  virtual std::expected<std::string, std::string> unprotect(
      std::string_view protected_bytes, const std::filesystem::path& key_folder) = 0;
};

DataProtector& user_data_protector();

}  // namespace kivo::platform

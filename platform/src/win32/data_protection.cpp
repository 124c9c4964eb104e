// Secrets at rest through the data protection API in the current user's scope.
#include "kivo/platform/data_protection.hpp"

#include <windows.h>
// After windows.h, which it builds on.
#include <dpapi.h>

#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

// Frees the buffer that the data protection API allocates for its output, which the caller must
// release with LocalFree. As a scope object it does so even if building the result string throws.
class LocalFree_ {
 public:
  explicit LocalFree_(void* p) : p_(p) {}
  ~LocalFree_() {
    if (p_) LocalFree(p_);
  }

 private:
  void* p_;
};

// The blob borrows the bytes, so the view must outlive the call it is passed to. The const_cast is
// there because DATA_BLOB has only a mutable pointer; both calls below use this blob as input and
// only read it.
DATA_BLOB blob_of(std::string_view bytes) {
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

class UserDataProtector final : public DataProtector {
 public:
  std::expected<std::string, std::string> protect(std::string_view plain,
                                                  const std::filesystem::path&) override {
    DATA_BLOB in = blob_of(plain);
    DATA_BLOB out{};
    // No CRYPTPROTECT_LOCAL_MACHINE: only this user can unprotect it. No prompt, no UI.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &out)) {
      return std::unexpected("CryptProtectData failed: " + last_system_error_text());
    }
    LocalFree_ owner(out.pbData);
    // Built from pointer and length because the protected bytes are binary and may contain zeros.
    return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
  }

  std::expected<std::string, std::string> unprotect(std::string_view protected_bytes,
                                                    const std::filesystem::path&) override {
    DATA_BLOB in = blob_of(protected_bytes);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      return std::unexpected("CryptUnprotectData failed: " + last_system_error_text());
    }
    LocalFree_ owner(out.pbData);
    std::string plain(reinterpret_cast<const char*>(out.pbData), out.cbData);
    // Has to stand between the copy and the release by owner, or the plain text would stay behind
    // in freed heap memory. SecureZeroMemory is used because an ordinary memset before a free may
    // be optimised away.
    SecureZeroMemory(out.pbData, out.cbData);
    return plain;
  }
};

}  // namespace

DataProtector& user_data_protector() {
  static UserDataProtector protector;
  return protector;
}

}  // namespace kivo::platform

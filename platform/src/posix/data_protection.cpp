// Secrets at rest on POSIX: libsodium's secretbox with a per-user key file of mode 0600.
//
// A protected value is the 24-byte nonce followed by the box (16-byte tag and the cipher text).
#include "kivo/platform/data_protection.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

constexpr const char* kKeyFileName = "data-protection.key";
using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Owns one descriptor and closes it on every way out of a scope. Copying is deleted because two
// owners would close the same number twice; a negative value owns nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

std::expected<void, std::string> sodium_ready() {
  // The static runs sodium_init once, even with several threads arriving together. It returns 1
  // when the library was already initialised, so only a negative result is a failure.
  static const int ready = sodium_init();
  if (ready < 0) return std::unexpected(std::string("libsodium could not be initialised"));
  return {};
}

// Reads the key file; `not_found` tells a missing file from a refused one.
std::expected<Key, FileError> read_key(const std::filesystem::path& file) {
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    // errno is copied first, before another call can change it.
    const int code = errno;
    return std::unexpected(FileError{code == ENOENT, system_error_text(code)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(FileError{false, last_system_error_text()});
  // The checks use the open descriptor, not the path, so they apply to the very file that is read
  // below even if the name is replaced meanwhile.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(FileError{false, "the key file is not a file of this user"});
  }
  // Tighten a key file whose mode was loosened after it was made.
  if ((st.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
  Key key{};
  std::size_t got = 0;
  while (got < key.size()) {
    const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  char extra = 0;
  // The file must hold exactly one key: the extra one-byte read has to hit the end, so a longer
  // file is refused as well as a short one.
  if (got != key.size() || ::read(fd.get(), &extra, 1) != 0) {
    sodium_memzero(key.data(), key.size());
    return std::unexpected(FileError{false, "the key file does not hold a key"});
  }
  return key;
}

// Makes the key file when there is none. Two processes may race here: the key goes to a private
// temporary file first and is linked into place only if no key file exists, so both end up with
// the one that won.
std::expected<Key, std::string> key_for_protect(const std::filesystem::path& folder) {
  const auto file = folder / kKeyFileName;
  auto existing = read_key(file);
  if (existing) return *existing;
  // Only a missing file leads on to making a key. One that exists but is refused is reported,
  // never replaced.
  if (!existing.error().not_found) return std::unexpected(existing.error().text);

  Key key{};
  randombytes_buf(key.data(), key.size());
  static std::atomic<unsigned> counter{0};
  // The process id separates processes and the counter separates calls within one, so temporary
  // names do not clash between running writers.
  const auto temp =
      folder / ("." + std::string(kKeyFileName) + ".tmp-" + std::to_string(::getpid()) + "-" +
                std::to_string(counter.fetch_add(1)));
  std::string error;
  {
    Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(last_system_error_text());
    if (::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) ||
        ::fsync(fd.get()) != 0) {
      // The error is kept rather than returned, so that the temporary file is still removed and
      // the key still wiped below.
      error = last_system_error_text();
    }
  }
  // EEXIST means that another process linked its key first, which is no error. Unlike a rename,
  // link never replaces the existing file, whose key may already have sealed data.
  if (error.empty() && ::link(temp.c_str(), file.c_str()) != 0 && errno != EEXIST) {
    error = last_system_error_text();
  }
  ::unlink(temp.c_str());
  sodium_memzero(key.data(), key.size());
  if (!error.empty()) return std::unexpected(error);
  // The key is read back from the file instead of using the one made above, because the loser of a
  // race must take the winner's key.
  auto linked = read_key(file);
  if (!linked) return std::unexpected(linked.error().text);
  return *linked;
}

class SecretboxProtector final : public DataProtector {
 public:
  // The result can be opened only with the key file in the same folder, so unprotect must be given
  // that folder again.
  std::expected<std::string, std::string> protect(std::string_view plain,
                                                  const std::filesystem::path& folder) override {
    if (auto ready = sodium_ready(); !ready) return std::unexpected(ready.error());
    // Serialises the making of the key among threads; unprotect never makes one and takes no lock.
    std::lock_guard lock(mutex_);
    auto key = key_for_protect(folder);
    if (!key) return std::unexpected("could not get the data protection key: " + key.error());
    // 24 bytes of nonce, 16 of tag and the text: 10 bytes of plain text give 50.
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // A nonce must not repeat under one key, so each call draws a new one; equal texts therefore
    // give different results.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key->data());
    sodium_memzero(key->data(), key->size());
    return out;
  }

  std::expected<std::string, std::string> unprotect(std::string_view sealed,
                                                    const std::filesystem::path& folder) override {
    if (auto ready = sodium_ready(); !ready) return std::unexpected(ready.error());
    // This check also keeps the subtractions below from wrapping around. Exactly 40 bytes is
    // allowed and stands for an empty text.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
      return std::unexpected(std::string("the protected data is too short"));
    }
    // Uses read_key and not key_for_protect: a newly made key could not open data sealed earlier,
    // so a missing key file is an error here.
    auto key = read_key(folder / kKeyFileName);
    if (!key) return std::unexpected("could not read the data protection key: " + key.error().text);
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const std::size_t boxed = sealed.size() - crypto_secretbox_NONCEBYTES;
    std::string plain(boxed - crypto_secretbox_MACBYTES, '\0');
    const int opened =
        crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                   nonce + crypto_secretbox_NONCEBYTES, boxed, nonce, key->data());
    sodium_memzero(key->data(), key->size());
    // A wrong key and altered data both fail the tag check and cannot be told apart; the plain
    // buffer is not returned.
    if (opened != 0)
      return std::unexpected(std::string("the protected data does not open with this user's key"));
    return plain;
  }

 private:
  std::mutex mutex_;
};

}  // namespace

DataProtector& user_data_protector() {
  static SecretboxProtector protector;
  return protector;
}

}  // namespace kivo::platform

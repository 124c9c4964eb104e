// A folder held by its descriptor: every entry is reached with the *at calls, never by path.
#include "kivo/platform/directory.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "directory_impl.hpp"

namespace kivo::platform {
namespace {

// Shared by all folders of the process; together with the process id it keeps temporary names
// apart.
std::atomic<unsigned> temp_counter{0};

// Accepts one entry directly in the folder. A slash or ".." would lead out of it, and a NUL would
// cut the name short in the system calls.
bool plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::string refused_name(std::string_view name) {
  return "not a name of an entry in the folder: " + std::string(name);
}

// Writes a temporary file in the same folder, syncs it and renames it over the target, so whoever
// opens the name finds the old content or the new, never a part. The sync comes before the rename
// so that the name does not point at data not yet on disk.
std::expected<void, std::string> write_at(const Directory::Impl& dir, std::string_view name,
                                          std::string_view bytes, bool private_file) {
  if (!plain_name(name)) return std::unexpected(refused_name(name));
  const std::string target(name);
  mode_t mode = private_file ? 0600 : 0644;
  struct stat old {};
  // A replaced file keeps its mode, unless it must be private.
  if (!private_file && ::fstatat(dir.fd, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISREG(old.st_mode)) {
    // Drops the file type and keeps the permission bits: 0100640 becomes 0640. A symbolic link is
    // not followed, so its target's mode is not taken over.
    mode = old.st_mode & 07777;
  }
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = "." + target + ".tmp-" + std::to_string(::getpid()) + "-" +
           std::to_string(temp_counter.fetch_add(1));
    // O_EXCL never opens somebody else's file; a clash just takes the next name.
    fd = ::openat(dir.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    // Only a name clash is worth another attempt; other errors end the loop at once.
    if (fd < 0 && errno != EEXIST) return std::unexpected(last_system_error_text());
  }
  if (fd < 0) return std::unexpected(last_system_error_text());
  // Takes the error code by value, since close and unlinkat may overwrite errno before the text is
  // made.
  auto fail = [&](int code) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlinkat(dir.fd, temp.c_str(), 0);
    return std::unexpected(system_error_text(code));
  };
  // The umask must neither open nor close what the mode says.
  if (::fchmod(fd, mode) != 0) return fail(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    // A write may take fewer bytes than offered; the next round goes on from there.
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  const int closed = ::close(fd);
  // Marks the descriptor as closed before any call of fail, which would otherwise close it again,
  // by then perhaps another thread's file.
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::renameat(dir.fd, temp.c_str(), dir.fd, target.c_str()) != 0) return fail(errno);
  ::fsync(dir.fd);
  return {};
}

}  // namespace

Directory::Impl::~Impl() {
  if (fd >= 0) ::close(fd);
}

Directory::Directory(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The moves and the destructor are defaulted here, where Impl is a complete type and can be
// deleted. A moved-from Directory may only be assigned to or destroyed, as the other methods use
// impl_ unchecked.
Directory::Directory(Directory&&) noexcept = default;
Directory& Directory::operator=(Directory&&) noexcept = default;
Directory::~Directory() = default;

const std::filesystem::path& Directory::path() const {
  return impl_->path;
}

std::expected<void, std::string> Directory::write_atomic(std::string_view name,
                                                         std::string_view bytes) const {
  return write_at(*impl_, name, bytes, false);
}

std::expected<void, std::string> Directory::write_private_atomic(std::string_view name,
                                                                 std::string_view bytes) const {
  // The private flag forces mode 0600, even when the file being replaced was more open.
  return write_at(*impl_, name, bytes, true);
}

std::expected<std::string, FileError> Directory::read(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(FileError{false, refused_name(name)});
  const std::string entry(name);
  // O_NONBLOCK keeps the open from waiting on a FIFO with no writer, and O_NOFOLLOW refuses a
  // symbolic link. Other kinds of entry are turned away by the fstat check below.
  const int fd =
      ::openat(impl_->fd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    const int code = errno;
    return std::unexpected(FileError{code == ENOENT, system_error_text(code)});
  }
  std::string content;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(FileError{false, "not a regular file: " + entry});
  }
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return std::unexpected(FileError{false, system_error_text(code)});
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

std::expected<void, std::string> Directory::remove(std::string_view name) const {
  if (!plain_name(name)) return std::unexpected(refused_name(name));
  const std::string entry(name);
  // An entry that is already gone counts as removed. Without AT_REMOVEDIR a folder is an error,
  // not deleted.
  if (::unlinkat(impl_->fd, entry.c_str(), 0) != 0 && errno != ENOENT) {
    return std::unexpected(last_system_error_text());
  }
  return {};
}

// Walks from base through the owned names again and compares what it finds with the held
// descriptor. It answers for that moment only; any failure on the way counts as no.
bool Directory::still_at_path() const {
  int at = ::open(impl_->base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return false;
  for (const auto& name : impl_->owned) {
    // Links are allowed on the way to base but not in the owned names. The parent is closed after
    // each step, so one descriptor stays open.
    const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    if (next < 0) return false;
    at = next;
  }
  struct stat now {}, held {};
  // Device and inode together identify a folder, so a different one put under the same name is
  // noticed.
  const bool same = ::fstat(at, &now) == 0 && ::fstat(impl_->fd, &held) == 0 &&
                    now.st_dev == held.st_dev && now.st_ino == held.st_ino;
  ::close(at);
  return same;
}

}  // namespace kivo::platform

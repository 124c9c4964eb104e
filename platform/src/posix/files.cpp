// Files on POSIX: whole reads, atomic replace by rename, folders and the system's error texts.
#include "kivo/platform/files.hpp"

#include "named_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

namespace kivo::platform {
namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_system_error_text());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

constexpr off_t kReserveLimit = 1 << 20;

}  // namespace

namespace posix {

NamedFile::~NamedFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

std::unexpected<FileError> open_failed(int code) {
  return std::unexpected(FileError{code == ENOENT, system_error_text(code)});
}

}  // namespace

// With the calling thread's file-system identity.
std::expected<NamedFile, FileError> open_named_file(const std::filesystem::path& path) {
  if (!path.is_absolute()) {
    return std::unexpected(FileError{false, "the path is not an absolute local path"});
  }
  if (!path.has_filename()) {
    return std::unexpected(FileError{false, "the path does not name a regular file"});
  }
  // A folder link is refused whatever it points to; telling it apart from a plain failure needs
  // one look at the entry itself.
  auto refused_at = [&](int at, const char* name, int code) {
    struct stat st {};
    if (::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(FileError{false, "the path passes through a symbolic link"});
    }
    return open_failed(code);
  };
  // Each folder is held by its descriptor while the next is opened relative to it, so a folder
  // swapped for a link after it was judged is never followed. Each look-up takes search
  // permission on the folder it is made in.
  Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (at.get() < 0) return open_failed(errno);
  for (const auto& part : path.relative_path().parent_path()) {
    if (part.empty()) continue;
    const int next =
        ::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return refused_at(at.get(), part.c_str(), errno);
    at.reset(next);
  }
  // The entry as it is, not opened: a FIFO, a device or a socket is judged without its open (a
  // reader that would block, a writer that would see us, a device's open that acts).
  Fd entry(::openat(at.get(), path.filename().c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (entry.get() < 0) return open_failed(errno);
  struct stat st {};
  if (::fstat(entry.get(), &st) != 0) return open_failed(errno);
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(FileError{false, "the path names a symbolic link"});
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(FileError{false, "the path does not name a regular file"});
  }
  // What /proc shows is judged by who asks, and the reader's thread belongs to the service's own
  // process, which may see all of itself (its memory map, its environment) whoever the reader is.
  struct statfs fs {};
  if (::fstatfs(entry.get(), &fs) != 0) return open_failed(errno);
  if (fs.f_type == PROC_SUPER_MAGIC) {
    return std::unexpected(FileError{false, "the path names a file of the process file system"});
  }
  // AT_EACCESS: judged with the file-system identity, which the reader's thread has taken; the
  // raw call, since the C library falls back to a guess from the mode where the kernel lacks it.
  if (::syscall(SYS_faccessat2, entry.get(), "", R_OK, AT_EMPTY_PATH | AT_EACCESS) != 0) {
    return open_failed(errno);
  }
  // The very file judged, opened for reading through its descriptor (the kernel checks the read
  // permission once more).
  const std::string self = "/proc/self/fd/" + std::to_string(entry.get());
  const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return open_failed(errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int code = errno;
    ::close(fd);
    return open_failed(code);
  }
  NamedFile file(fd, opened);
  if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino || !S_ISREG(opened.st_mode)) {
    return std::unexpected(FileError{false, "the path does not name a regular file"});
  }
  return file;
}

namespace {

// Empties the calling thread's capability sets (the raw call changes this thread alone). A
// file-system identity takes away only the file-system capabilities; the rest would still open
// files the reader may not (CAP_SYS_PTRACE: /proc/PID/maps of another user's process) or change
// what a read shows.
std::expected<void, FileError> drop_capabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) {
    return std::unexpected(FileError{
        false, "could not give up the service's capabilities: " + last_system_error_text()});
  }
  return {};
}

// Takes the reader's file-system identity on the calling thread, which must be a thread of its
// own that ends with the read: the raw system calls change this thread alone (the C library's
// setgroups would change every thread of the process). Where the process may not take another
// identity, only its own user is served, with its own rights. The real and effective ids stay the
// service's: with the reader's, the reader could signal this thread and so end the service.
std::expected<void, FileError> take_identity(const FileReader& reader) {
  auto cannot = [](int code) {
    return std::unexpected(
        FileError{false, "could not take the client's identity: " + system_error_text(code)});
  };
  if (::syscall(SYS_setgroups, reader.groups.size(), reader.groups.data()) != 0) {
    const int code = errno;
    if (code == EPERM && reader.uid == ::geteuid() && reader.gid == ::getegid()) {
      return drop_capabilities();
    }
    return cannot(code);
  }
  // Each returns the previous identity; an invalid id (-1) changes nothing and tells the current.
  ::syscall(SYS_setfsgid, reader.gid);
  if (static_cast<gid_t>(::syscall(SYS_setfsgid, static_cast<gid_t>(-1))) != reader.gid) {
    return cannot(EPERM);
  }
  ::syscall(SYS_setfsuid, reader.uid);
  if (static_cast<uid_t>(::syscall(SYS_setfsuid, static_cast<uid_t>(-1))) != reader.uid) {
    return cannot(EPERM);
  }
  return drop_capabilities();
}

}  // namespace

std::expected<std::string, FileError> read_named_file_as(const std::filesystem::path& path,
                                                         std::size_t max_bytes,
                                                         const FileReader& reader) {
  std::optional<std::expected<std::string, FileError>> result;
  try {
    // A fresh thread each time: the identity it takes ends with it and never serves other work.
    // The read is made there too, since a file system may judge a read by its reader.
    std::thread([&] {
      try {
        if (auto taken = take_identity(reader); !taken) {
          result.emplace(std::unexpected(taken.error()));
        } else if (auto file = open_named_file(path); !file) {
          result.emplace(std::unexpected(file.error()));
        } else {
          result.emplace(read_bounded(*file, max_bytes));
        }
      } catch (const std::bad_alloc&) {
        result.emplace(std::unexpected(FileError{false, "out of memory"}));
      }
    }).join();
  } catch (const std::system_error& e) {
    return std::unexpected(FileError{false, std::string("could not start a thread: ") + e.what()});
  }
  return std::move(*result);
}

std::expected<std::string, FileError> read_bounded(const NamedFile& file, std::size_t max_bytes) {
  auto too_large = [&] {
    return std::unexpected(
        FileError{false, "the file is larger than " + std::to_string(max_bytes) + " bytes"});
  };
  if (file.status().st_size > static_cast<off_t>(max_bytes)) return too_large();
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    const ssize_t n = ::pread(file.fd(), buffer, sizeof buffer, static_cast<off_t>(content.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(FileError{false, last_system_error_text()});
    }
    if (n == 0) return content;
    // A file that grows while it is read is held to the same bound.
    if (content.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace posix

std::expected<std::string, FileError> read_named_file(const std::filesystem::path& path,
                                                      std::size_t max_bytes) {
  auto file = posix::open_named_file(path);
  if (!file) return std::unexpected(file.error());
  return posix::read_bounded(*file, max_bytes);
}

bool is_local_absolute_path(std::string_view utf8) {
  // Two leading slashes may name something else than the local root.
  return !utf8.empty() && utf8.front() == '/' && !(utf8.size() > 1 && utf8[1] == '/');
}

std::string system_error_text(int code) {
  char buffer[256];
  // GNU strerror_r returns the text, which may or may not be in `buffer`.
  const char* text = strerror_r(code, buffer, sizeof buffer);
  return std::string(text) + " (os error " + std::to_string(code) + ")";
}

std::string last_system_error_text() {
  return system_error_text(errno);
}

std::expected<std::string, FileError> read_file(const std::filesystem::path& path) {
  // ESRCH: a file of /proc whose process went after it was opened (it is not found either).
  const auto failed = [](int code) {
    return std::unexpected(FileError{code == ENOENT || code == ESRCH, system_error_text(code)});
  };
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return failed(errno);
  std::string content;
  struct stat st {};
  // The size is a hint only: a sparse or growing file must not make us hold more than we read.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(std::min<off_t>(st.st_size, kReserveLimit)));
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

namespace {

// forced_mode: the new file's mode whatever the old one had; 0: a replaced file keeps its mode.
std::expected<void, std::string> write_atomic_with_mode(const std::filesystem::path& path,
                                                        std::string_view bytes,
                                                        mode_t forced_mode) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path folder = path.parent_path();
  const std::string base = path.filename().native();
  // A replaced file keeps its permissions.
  mode_t mode = forced_mode != 0 ? forced_mode : 0666;
  struct stat old {};
  if (forced_mode == 0 && ::stat(path.c_str(), &old) == 0) mode = old.st_mode & 07777;

  Fd fd;
  std::filesystem::path temp;
  for (int attempt = 0; attempt < 100 && fd.get() < 0; ++attempt) {
    const auto tick = std::chrono::steady_clock::now().time_since_epoch().count();
    temp = folder / ("." + base + ".tmp-" + std::to_string(::getpid()) + "-" +
                     std::to_string(counter.fetch_add(1)) + "-" +
                     std::to_string(static_cast<unsigned long long>(tick) & 0xFFFFFF));
    // O_EXCL never opens somebody else's file; a clash just takes the next name.
    const int opened = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (opened < 0 && errno != EEXIST) return std::unexpected(last_system_error_text());
    fd.reset(opened);
  }
  if (fd.get() < 0) return std::unexpected(last_system_error_text());
  if (old.st_mode != 0 || forced_mode != 0) ::fchmod(fd.get(), mode);

  auto fail = [&](std::string text) -> std::expected<void, std::string> {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(text));
  };
  if (auto written = write_all(fd.get(), bytes); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(last_system_error_text());
  if (::close(fd.release()) != 0) return fail(last_system_error_text());
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(last_system_error_text());
  // The new name itself is durable once the folder is flushed too.
  Fd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes) {
  return write_atomic_with_mode(path, bytes, 0);
}

std::expected<void, std::string> write_user_file_atomic(const std::filesystem::path& path,
                                                        std::string_view bytes) {
  return write_atomic_with_mode(path, bytes, 0600);
}

namespace {

std::expected<void, std::string> make_directories(const std::filesystem::path& path, mode_t mode) {
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(system_error_text(EEXIST));
  }
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty() && parent != path) {
    if (auto made = make_directories(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int code = errno;
    // Another thread or program may have made it in the meantime.
    if (code == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return std::unexpected(system_error_text(code));
  }
  return {};
}

}  // namespace

std::expected<void, std::string> create_directories(const std::filesystem::path& path) {
  return make_directories(path, 0777);
}

std::expected<void, std::string> create_user_directories(const std::filesystem::path& path) {
  if (auto made = make_directories(path, 0700); !made) return made;
  // Made earlier with a looser mode: the innermost folder is the user's own and is kept to them.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
      (st.st_mode & 077) != 0) {
    ::chmod(path.c_str(), 0700);
  }
  return {};
}

std::expected<void, std::string> remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(last_system_error_text());
  }
  return {};
}

bool path_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace kivo::platform

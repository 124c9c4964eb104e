// POSIX stand-in of the protected folders and private files: file modes in place of access lists.
#include "kivo/platform/secure_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "directory_impl.hpp"
#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

std::atomic<unsigned> temp_counter{0};

}  // namespace

namespace {

std::expected<Directory, std::string> walk_protected(const std::filesystem::path& path,
                                                     std::size_t owned, bool create) {
  if (path.empty()) return std::unexpected(system_error_text(ENOENT));
  std::error_code ec;
  auto full = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return std::unexpected(ec.message());
  if (!full.has_filename()) full = full.parent_path();
  std::vector<std::string> names;
  for (const auto& part : full.relative_path()) names.push_back(part.string());
  owned = std::min(owned, names.size());
  std::filesystem::path base = full.root_path();
  for (std::size_t i = 0; i + owned < names.size(); ++i) base /= names[i];

  // The system's folders above the owned ones: created when missing, followed as they are.
  std::vector<std::filesystem::path> missing;
  for (auto p = base; create && !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::unexpected(system_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(last_system_error_text());
    missing.push_back(p);
    if (p.parent_path() == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected(last_system_error_text());
    }
    // The process umask must not loosen or tighten what users may read.
    ::chmod(it->c_str(), 0755);
  }
  int at = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) return std::unexpected(last_system_error_text());
  auto impl = std::make_unique<Directory::Impl>();
  impl->path = path;
  impl->base = base;
  impl->fd = at;

  // Each owned folder: made (or found), then opened without following a link and judged on that
  // descriptor, so a folder that appears between the two is judged too. Someone else's folder (or
  // a link, or a file) is kept for inspection but never used; what is made in its place is judged
  // again, a few times at most.
  constexpr int kAttempts = 5;
  std::filesystem::path current = impl->base;  // the folder judged last
  for (std::size_t i = names.size() - owned; i < names.size(); ++i) {
    const char* name = names[i].c_str();
    int child = -1;
    for (int attempt = 0; attempt < kAttempts && child < 0; ++attempt) {
      if (create && ::mkdirat(impl->fd, name, 0755) != 0 && errno != EEXIST) {
        return std::unexpected(last_system_error_text());
      }
      const int fd = ::openat(impl->fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
          const int code = errno;
          ::close(fd);
          return std::unexpected(system_error_text(code));
        }
        // One that others may write to holds whatever anyone put there: it is not the service's
        // own, whoever owns it.
        const bool shut = (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
        if (S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) && shut) {
          if (create) ::fchmod(fd, 0755);
          child = fd;
          break;
        }
        ::close(fd);
        if (!create) {
          return std::unexpected("the folder " + (current / names[i]).string() +
                                 " is not the service's own");
        }
      } else if (!create) {
        return std::unexpected(last_system_error_text());
      } else if (errno == ENOENT) {
        continue;  // gone again before it could be opened: made anew
      } else if (errno != ELOOP && errno != ENOTDIR && errno != EACCES) {
        return std::unexpected(last_system_error_text());
      }
      const std::string aside = names[i] + ".untrusted-" + std::to_string(::getpid()) + "-" +
                                std::to_string(temp_counter++);
      if (::renameat(impl->fd, name, impl->fd, aside.c_str()) != 0 && errno != ENOENT) {
        return std::unexpected("could not move aside the untrusted folder " +
                               (current / names[i]).string() + ": " + last_system_error_text());
      }
    }
    if (child < 0) {
      return std::unexpected("the folder " + (current / names[i]).string() +
                             " was replaced again each time it was made");
    }
    ::close(impl->fd);
    impl->fd = child;
    impl->owned.push_back(names[i]);
    current /= names[i];
  }
  return Directory(std::move(impl));
}

}  // namespace

std::expected<Directory, std::string> create_protected_directories(
    const std::filesystem::path& path, std::size_t owned) {
  return walk_protected(path, owned, true);
}

std::expected<Directory, std::string> open_protected_directory(const std::filesystem::path& path,
                                                               std::size_t owned) {
  return walk_protected(path, owned, false);
}

std::expected<void, std::string> write_private_file_atomic(const std::filesystem::path& path,
                                                           std::string_view bytes) {
  auto temp = path;
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(last_system_error_text());
  auto fail = [&](int code) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(system_error_text(code));
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_error_text(code));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int code = errno;
    ::unlink(temp.c_str());
    return std::unexpected(system_error_text(code));
  }
  return {};
}

}  // namespace kivo::platform

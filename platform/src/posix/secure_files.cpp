// POSIX stand-in of the protected folders and private files: file modes in place of access lists.
#include "kivo/platform/secure_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "kivo/platform/files.hpp"

namespace kivo::platform {
namespace {

std::atomic<unsigned> temp_counter{0};

}  // namespace

std::expected<void, std::string> create_protected_directories(const std::filesystem::path& path,
                                                              std::size_t owned) {
  if (path.empty()) return {};
  // The caller's own folders, outermost first; only these are judged.
  std::vector<std::filesystem::path> own;
  for (auto p = path; own.size() < owned && p.has_relative_path(); p = p.parent_path()) {
    own.insert(own.begin(), p);
  }
  for (const auto& folder : own) {
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) {
      if (errno == ENOENT) break;  // created below with everything inside it
      return std::unexpected(last_system_error_text());
    }
    const bool trusted =
        S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid());
    if (!trusted) {
      // Someone else's folder (or a link to one) is kept for inspection but never used.
      auto aside = folder;
      aside += ".untrusted-" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter++);
      if (::rename(folder.c_str(), aside.c_str()) != 0) {
        return std::unexpected("could not move aside the untrusted folder " + folder.string() +
                               ": " + last_system_error_text());
      }
      break;
    }
    ::chmod(folder.c_str(), 0755);
  }
  // Collect the missing folders from the innermost outwards, then create them outermost first.
  std::vector<std::filesystem::path> missing;
  for (auto p = path; !p.empty(); p = p.parent_path()) {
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
  return {};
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

// The attacks on the files the service reads for a pipe client: a path that names no regular file
// (a FIFO, a device), and files whose access the kernel decides beyond their mode (access lists,
// supplementary groups). The client is another user where the test can stage one.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/message_pipe.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>

#include "../src/win32/named_file.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#endif

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

#ifndef _WIN32
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// A server instance with one client that runs as `uid`/`gid` with `groups`. The client connects
// from a thread that has taken that identity for good: the raw calls change that thread alone, so
// the server sees that user as its peer while the rest of the test stays root.
struct ClientOf {
  std::unique_ptr<PipeServer> server;
  std::unique_ptr<PipeInstance> instance;
  std::unique_ptr<PipeClient> client;
};

ClientOf client_of(uid_t uid, gid_t gid, std::vector<gid_t> groups) {
  std::random_device rd;
  const std::string name = R"(\\.\pipe\kivo-client-file-)" + std::to_string(rd());
  ClientOf c;
  c.server = system_pipe_server(name);
  auto instance = c.server->create_instance(65536);
  EXPECT_TRUE(instance) << instance.error();
  if (!instance) return c;
  c.instance = std::move(*instance);
  std::thread([&] {
    const bool same = uid == ::geteuid() && gid == ::getegid();
    if (!same && (::syscall(SYS_setgroups, groups.size(), groups.data()) != 0 ||
                  ::syscall(SYS_setresgid, gid, gid, gid) != 0 ||
                  ::syscall(SYS_setresuid, uid, uid, uid) != 0)) {
      ADD_FAILURE() << "could not become " << uid;
      return;
    }
    auto client = open_pipe_client(name);
    EXPECT_TRUE(client) << client.error();
    if (client) c.client = std::move(*client);
  }).join();
  if (!c.client) return c;
  EXPECT_EQ(c.instance->wait_for_client(), PipeConnect::Connected);
  // A client is known once it has written.
  EXPECT_TRUE(c.client->write_message("x"));
  EXPECT_EQ(c.instance->read(65536, 5s).kind, PipeRead::Kind::Data);
  return c;
}

// Whether anything opened the entry at `path` since the watch began (inotify sees every open
// but one that only reaches the entry, O_PATH).
class OpenWatch {
 public:
  explicit OpenWatch(const std::filesystem::path& path)
      : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_, path.c_str(), IN_OPEN), 0) << path;
  }
  ~OpenWatch() { ::close(fd_); }
  bool opened() const {
    char events[4096];
    return ::read(fd_, events, sizeof events) > 0;
  }

 private:
  int fd_;
};

// The attack: a user names a FIFO or a device as the request file. Opened with the service's
// rights, a root-only FIFO's writer would see a reader come (and a blocking reader would hang the
// service), and a device's open would be its effect. Each is refused without being opened, also
// when the user could have opened it itself. As root the client is nobody; otherwise it is the
// test's own user, and devices (which only root can make) are left out.
TEST(ClientFiles, AttackAFifoOrADeviceIsRefusedWithoutBeingOpened) {
  const bool root = ::geteuid() == 0;
  TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  struct Case {
    const char* what;
    mode_t kind;
    mode_t mode;
  };
  const Case cases[] = {
      {"a FIFO only the service may read", S_IFIFO, 0600},
      {"a FIFO anyone may read", S_IFIFO, 0666},
      {"a device only the service may read", S_IFCHR, 0600},
      {"a device anyone may read", S_IFCHR, 0666},
  };
  auto c = root ? client_of(kNobody, kNogroup, {}) : client_of(::geteuid(), ::getegid(), {});
  ASSERT_TRUE(c.client);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    if (k.kind == S_IFCHR && !root) continue;
    const auto path = temp / "request.json";
    std::filesystem::remove(path);
    // The null device's numbers: opening it has no effect of its own, which the watch stands for.
    ASSERT_EQ(::mknod(path.c_str(), k.kind | k.mode, k.kind == S_IFCHR ? ::makedev(1, 3) : 0), 0);
    ::chmod(path.c_str(), k.mode);
    OpenWatch watch(path);
    auto read = c.instance->read_file_as_client(path, 64);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().text, "the path does not name a regular file");
    EXPECT_FALSE(watch.opened());
    // The service's own reads (the saved request at start) open nothing of the kind either.
    EXPECT_FALSE(read_named_file(path, 64).has_value());
    EXPECT_FALSE(watch.opened());
  }
}

// system.posix_acl_access as the kernel takes it: version 2, then (tag, permissions, id) entries
// in tag order.
bool set_access_list(const std::filesystem::path& path, std::uint16_t owner, std::uint16_t group,
                     std::uint16_t other, uid_t user, std::uint16_t user_perm) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  constexpr std::uint32_t kNoId = 0xFFFFFFFF;
  const Entry entries[] = {{0x01, owner, kNoId},
                           {0x02, user_perm, user},
                           {0x04, group, kNoId},
                           {0x10, static_cast<std::uint16_t>(group | user_perm), kNoId},
                           {0x20, other, kNoId}};
  std::string blob(4, '\0');
  blob[0] = 2;
  blob.append(reinterpret_cast<const char*>(entries), sizeof entries);
  return ::setxattr(path.c_str(), "system.posix_acl_access", blob.data(), blob.size(), 0) == 0;
}

// The attack (and its reverse): what a client may read is what the kernel lets it read, not what
// the mode alone suggests. A file readable only through an access-list entry or a supplementary
// group of the client is read; one whose access list denies the client is refused although its
// mode lets everyone read. The client is nobody with the supplementary group 4343 (as it was when
// it connected), which takes root to stage.
TEST(ClientFiles, TheClientReadsWhatTheKernelLetsItRead) {
  if (::geteuid() != 0) GTEST_SKIP() << "another user and its groups take root to stage";
  constexpr gid_t kTheirGroup = 4343, kOtherGroup = 4344, kFileGroup = 4399;
  TempDir temp;
  ::chmod(temp.path().c_str(), 0755);
  struct Case {
    const char* what;
    mode_t mode;
    gid_t group;
    int access_list;  // -1: none; else the entry's permissions for nobody
    bool readable;
  };
  const Case cases[] = {
      {"readable through an access-list entry only", 0600, kFileGroup, 4, true},
      {"denied by an access-list entry, readable by everyone by its mode", 0644, kFileGroup, 0,
       false},
      {"readable through a supplementary group", 0640, kTheirGroup, -1, true},
      {"a group the client is not in", 0640, kOtherGroup, -1, false},
  };
  auto c = client_of(kNobody, kNogroup, {kTheirGroup});
  ASSERT_TRUE(c.client);
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const auto path = temp / "request.json";
    std::filesystem::remove(path);
    ASSERT_TRUE(write_file_atomic(path, "{}"));
    ASSERT_EQ(::chown(path.c_str(), 0, k.group), 0);
    ASSERT_EQ(::chmod(path.c_str(), k.mode), 0);
    if (k.access_list >= 0) {
      const auto perm = [](mode_t bits) { return static_cast<std::uint16_t>(bits & 7); };
      if (!set_access_list(path, perm(k.mode >> 6), perm(k.mode >> 3), perm(k.mode), kNobody,
                           static_cast<std::uint16_t>(k.access_list))) {
        GTEST_SKIP() << "the temporary folder's file system keeps no access lists";
      }
    }
    auto read = c.instance->read_file_as_client(path, 64);
    EXPECT_EQ(read.has_value(), k.readable) << (read ? *read : read.error().text);
    if (!k.readable && !read) {
      EXPECT_EQ(read.error().text, "Permission denied (os error 13)");
    }
  }
}

// What a thread of this process that became nobody for good gets from `path` (the raw calls
// change that thread alone, and it loses every capability): its content, or nothing when its
// open or read fails.
std::optional<std::string> read_as_nobody(const std::filesystem::path& path) {
  std::optional<std::string> content;
  std::thread([&] {
    const gid_t none[] = {kNogroup};
    if (::syscall(SYS_setgroups, 1, none) != 0 ||
        ::syscall(SYS_setresgid, kNogroup, kNogroup, kNogroup) != 0 ||
        ::syscall(SYS_setresuid, kNobody, kNobody, kNobody) != 0) {
      ADD_FAILURE() << "could not become nobody";
      return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::string bytes;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, n);
    if (n == 0) content = bytes;
    ::close(fd);
  }).join();
  return content;
}

// The attack: a user names a file of /proc. What it shows is judged by the process that reads it,
// and the reader's thread belongs to the service's own process, which may see all of itself: its
// memory map (read by nobody below) would come back to any user, or be quoted by the parse error.
// Every such file is refused, of the service's own process and of another root process alike,
// with a text that tells nothing of it. As root the client is nobody; otherwise the test's user.
TEST(ClientFiles, AttackAProcessFileIsRefusedAndNothingOfItIsShown) {
  const bool root = ::geteuid() == 0;
  // A root process other than this one, ended whatever fails.
  struct Paused {
    pid_t pid = ::fork();
    ~Paused() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
  } child;
  ASSERT_GE(child.pid, 0);
  if (child.pid == 0) {
    for (;;) ::pause();
  }
  const std::string own = "/proc/" + std::to_string(::getpid()) + "/";
  const std::string other = "/proc/" + std::to_string(child.pid) + "/";
  if (root) {
    ASSERT_TRUE(read_as_nobody(own + "maps"));  // the hole: this process shows itself to anyone
  }
  auto c = root ? client_of(kNobody, kNogroup, {}) : client_of(::geteuid(), ::getegid(), {});
  ASSERT_TRUE(c.client);
  const std::string procfs = "the path names a file of the process file system";
  const std::pair<std::string, std::string> cases[] = {
      {own + "maps", procfs},
      {own + "environ", procfs},
      {own + "stat", procfs},
      {own + "task/" + std::to_string(::syscall(SYS_gettid)) + "/maps", procfs},
      {other + "maps", procfs},
      {other + "stat", procfs},
      {"/proc/version", procfs},
      {"/proc/self/maps", "the path passes through a symbolic link"},
  };
  for (const auto& [path, text] : cases) {
    SCOPED_TRACE(path);
    auto read = c.instance->read_file_as_client(path, 65536);
    ASSERT_FALSE(read.has_value()) << read->substr(0, 80);
    EXPECT_EQ(read.error().text, text);
    EXPECT_FALSE(read_named_file(path, 65536).has_value());  // nor for the service itself
  }
}
#else
// What the service judges a named file on (its kind, its disk, the client's access) is a handle
// that cannot read it; only the reopened handle reads.
TEST(ClientFiles, TheJudgedHandleReadsNothing) {
  TempDir temp;
  const auto path = temp / "request.json";
  ASSERT_TRUE(write_file_atomic(path, "{}"));
  auto judged = win32::open_named_file(path);
  ASSERT_TRUE(judged) << judged.error().text;
  char byte = 0;
  DWORD got = 0;
  EXPECT_FALSE(ReadFile(judged->get(), &byte, 1, &got, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  auto file = win32::reopen_for_reading(judged->get());
  ASSERT_TRUE(file) << file.error().text;
  EXPECT_EQ(win32::read_bounded(file->get(), 64).value_or(""), "{}");
}
#endif

}  // namespace
}  // namespace kivo::platform

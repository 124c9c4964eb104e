// The attacks on paths the service opens for others: a folder of the path swapped for a link
// while the service reads, the service's own folders planted or swapped around it, and a file in
// a folder its reader may not search.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "kivo/platform/directory.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"
#include "kivo/platform/secure_files.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "kivo/platform/testing/wine.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include "../src/posix/named_file.hpp"
#endif

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Makes `link` a symbolic link (POSIX) or a junction (Windows) to the folder `target`, and takes
// it away again. Wine makes neither of its own, but shows the host's links: there the host's
// shell makes them.
#ifdef _WIN32
using testing::host_shell;
using testing::unix_path;
#endif

// A host process or thread that swaps `folder` for a link to `elsewhere` `rounds` times while the
// test reads; done() once it has finished.
class FolderSwapper {
 public:
  FolderSwapper(std::filesystem::path folder, std::filesystem::path elsewhere, int rounds)
      : folder_(std::move(folder)), elsewhere_(std::move(elsewhere)), done_flag_(folder_) {
    done_flag_ += ".swapped";
#ifdef _WIN32
    const std::string f = unix_path(folder_), e = unix_path(elsewhere_);
    const std::string script = "i=0; while [ $i -lt " + std::to_string(rounds) + " ]; do mv '" + f +
                               "' '" + f + ".real'; ln -s '" + e + "' '" + f + "'; rm '" + f +
                               "'; mv '" + f + ".real' '" + f + "'; i=$((i+1)); done; touch '" +
                               unix_path(done_flag_) + "'";
    thread_ = std::thread([script] { host_shell(script); });
#else
    thread_ = std::thread([this, rounds] {
      auto real = folder_;
      real += ".real";
      for (int i = 0; i < rounds; ++i) {
        std::filesystem::rename(folder_, real);
        std::filesystem::create_directory_symlink(elsewhere_, folder_);
        std::this_thread::yield();
        std::filesystem::remove(folder_);
        std::filesystem::rename(real, folder_);
      }
      write_file_atomic(done_flag_, "");
    });
#endif
  }
  ~FolderSwapper() {
    if (thread_.joinable()) thread_.join();
#ifdef _WIN32
    for (int i = 0; i < 400 && !done(); ++i) Sleep(25);
#endif
  }
  bool done() const {
    return path_exists(done_flag_);
  }

 private:
  std::filesystem::path folder_, elsewhere_, done_flag_;
  std::thread thread_;
};

// Whether the platform shows a link at `path` (Wine shows the host's as reparse points).
bool link_seen(const std::filesystem::path& path) {
#ifdef _WIN32
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
#else
  return std::filesystem::is_symlink(path);
#endif
}

void make_link(const std::filesystem::path& link, const std::filesystem::path& target) {
#ifdef _WIN32
  ASSERT_TRUE(host_shell("ln -s '" + unix_path(target) + "' '" + unix_path(link) + "'"));
  for (int i = 0; i < 200 && !link_seen(link); ++i) Sleep(25);
#else
  std::filesystem::create_directory_symlink(target, link);
#endif
  ASSERT_TRUE(link_seen(link));
}

#ifndef _WIN32
// The attack: the user names a file in a folder of theirs and, while the service reads it, swaps
// that folder for a link to a folder only the service may read. Every read gives the user's own
// file or fails; none reads what lies behind the link.
TEST(LinkRace, AttackAFolderSwappedForALinkWhileRequestsAreReadNeverLeadsBehindIt) {
  TempDir temp;
  const auto mine = temp / "mine";
  const auto secret = temp / "secret";
  ASSERT_TRUE(platform::create_directories(mine) && platform::create_directories(secret));
  ASSERT_TRUE(write_file_atomic(mine / "request.json", "mine"));
  ASSERT_TRUE(write_file_atomic(secret / "request.json", "secret"));

  int read = 0, refused = 0, behind = 0;
#ifndef _WIN32
  {
    FolderSwapper swapper(mine, secret, 300);
    // Bounded by the swapper's rounds, and by a count and a time in case it never finishes.
    const auto limit = std::chrono::steady_clock::now() + 30s;
    for (int i = 0; i < 200000 && !swapper.done() && std::chrono::steady_clock::now() < limit;
         ++i) {
      auto got = read_named_file(mine / "request.json", 1024);
      if (!got) {
        ++refused;
      } else if (*got == "mine") {
        ++read;
      } else {
        ++behind;
      }
    }
  }
  EXPECT_EQ(behind, 0) << read << " read, " << refused << " refused";
  EXPECT_GT(read, 0);
#else
  // Under Wine the swapping runs in a host shell, whose runs Wine cannot wait for; the folder is
  // read once as it is, then with the link in its place.
  auto plain = read_named_file(mine / "request.json", 1024);
  EXPECT_EQ(plain.value_or(platform::FileError{}.text), "mine");
  (void)read;
  (void)refused;
  (void)behind;
#endif
  // A link standing there is refused outright.
  const auto linked = temp / "linked";
  make_link(linked, secret);
  auto through = read_named_file(linked / "request.json", 1024);
  ASSERT_FALSE(through.has_value());
  EXPECT_FALSE(through.error().not_found);
}
#endif

// The attack on the service's own folders under a base that everyone may write: a folder (here a
// link to the user's folder) planted while the service makes its folders, between "make" and "it
// already exists". Whatever the service ends up with is a real folder of its own, and nothing it
// writes lands in the user's folder.
TEST(LinkRace, AttackAFolderPlantedWhileTheServiceMakesItsFoldersIsNeverUsed) {
  TempDir temp;
  const auto base = temp / "ProgramData";
  const auto kivo = base / "KivoVPN";
  const auto attacker = temp / "attacker";
  ASSERT_TRUE(platform::create_directories(attacker / "runtime") &&
              platform::create_directories(base));
#ifndef _WIN32
  std::filesystem::permissions(base, std::filesystem::perms::all);  // like a writable ProgramData
  std::atomic<bool> stop{false};
  // Plants a link, or (as root) a real folder of another account, as fast as it can.
  // As root it makes them as another account: the file system identity is the thread's own.
  std::thread planter([&] {
    const bool as_other = ::geteuid() == 0;
    if (as_other) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
    for (unsigned n = 0; !stop; ++n) {
      if (n % 2 == 0 || !as_other) {
        std::error_code ignored;
        std::filesystem::create_directory_symlink(attacker, kivo, ignored);
      } else {
        ::mkdir(kivo.c_str(), 0777);
      }
    }
  });
  for (int round = 0; round < 200; ++round) {
    std::error_code ignored;
    std::filesystem::remove(kivo, ignored);  // a link or an empty planted folder
    auto folder = create_protected_directories(kivo / "runtime", 2);
    if (!folder) continue;  // replaced each time it was made: never used
    ASSERT_TRUE(folder->write_atomic("product-route-exceptions.json", "[]"));
    struct stat st {};
    ASSERT_EQ(::lstat(kivo.c_str(), &st), 0);
    EXPECT_FALSE(path_exists(attacker / "runtime" / "product-route-exceptions.json")) << round;
    EXPECT_FALSE(path_exists(attacker / "product-route-exceptions.json")) << round;
    std::filesystem::remove_all(kivo, ignored);
  }
  stop = true;
  planter.join();
#else
  // Wine makes no link of its own: a host link stands there before the service comes. Wine
  // moves what a host link points to rather than the link, so the service may find no folder of
  // its own to use; it then fails, and never writes through the link.
  make_link(kivo, attacker);
  auto folder = create_protected_directories(kivo / "runtime", 2);
  if (folder) {
    ASSERT_TRUE(folder->write_atomic("product-route-exceptions.json", "[]"));
    EXPECT_FALSE(link_seen(kivo));
  }
  int planted = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp.path())) {
    planted += entry.path().filename() == "product-route-exceptions.json" &&
               entry.path() != kivo / "runtime" / "product-route-exceptions.json";
  }
  EXPECT_EQ(planted, 0);
#endif
}

// The second step of that attack: once the service has judged its folders, the user moves them
// away and puts a link in their place. What the service writes through its folder still lands in
// its own folder, and it can tell that the path no longer leads there. On Windows the held folder
// cannot be moved at all.
TEST(LinkRace, AttackTheRuntimeFolderSwappedForALinkAfterItWasJudged) {
  TempDir temp;
  const auto kivo = temp / "ProgramData" / "KivoVPN";
  const auto attacker = temp / "attacker";
  ASSERT_TRUE(platform::create_directories(attacker / "runtime"));
  auto folder = create_protected_directories(kivo / "runtime", 2);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_TRUE(folder->still_at_path());
#ifdef _WIN32
  EXPECT_FALSE(MoveFileExW((kivo / "runtime").c_str(), (kivo / "runtime.moved").c_str(), 0));
  EXPECT_TRUE(folder->still_at_path());
  auto pinned_write = folder->write_atomic("product-xray.pid", "42");
  ASSERT_TRUE(pinned_write) << pinned_write.error();
  EXPECT_EQ(read_file(kivo / "runtime" / "product-xray.pid").value_or(""), "42");
#else
  std::filesystem::rename(kivo, temp / "ProgramData" / "KivoVPN.stolen");
  make_link(kivo, attacker);
  EXPECT_FALSE(folder->still_at_path());
  ASSERT_TRUE(folder->write_atomic("product-xray.pid", "42"));
  EXPECT_FALSE(path_exists(attacker / "runtime" / "product-xray.pid"));
  EXPECT_EQ(read_file(temp / "ProgramData" / "KivoVPN.stolen" / "runtime" / "product-xray.pid")
                .value_or(""),
            "42");
  // Opening the folders again refuses the link instead of following it.
  EXPECT_FALSE(open_protected_directory(kivo / "runtime", 2).has_value());
#endif
  // Entries are names in the folder, never paths that leave it.
  EXPECT_FALSE(folder->write_atomic("../escaped", "x"));
  EXPECT_FALSE(folder->read("..").has_value());
}

#ifndef _WIN32
unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0xFFFF;
}

// The attack (POSIX stand-in): a user names a file that is readable in itself but lies in a folder
// of another user that they may not search. Opened as that user, every folder on the way is judged
// by the kernel and it is refused. Taking another account's identity needs root; otherwise only
// the test's own user reads.
TEST(LinkRace, AttackAFileInAFolderTheReaderMayNotSearchIsRefused) {
  TempDir temp;
  const uid_t me = ::geteuid();
  const uid_t other = me + 4242;
  const gid_t shared = 4343;
  struct Case {
    const char* what;
    unsigned folder_mode, file_mode;
    posix::FileReader reader;
    bool allowed;
  };
  const Case cases[] = {
      {"another user's closed folder", 0700, 0644, {other, other, {}}, false},
      {"the owner's own closed folder", 0700, 0600, {me, me, {}}, true},
      {"a folder others may search", 0711, 0644, {other, other, {}}, true},
      {"a folder others may list but not search", 0744, 0644, {other, other, {}}, false},
      {"a file others may not read", 0755, 0600, {other, other, {}}, false},
      {"a folder the reader's group may search", 0710, 0640, {other, other, {shared}}, true},
      {"root as the reader, in its own closed folder", 0700, 0600, {0, 0, {}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (me != 0 && c.reader.uid != me) continue;
    const auto folder = temp / "closed";
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(platform::create_directories(folder / "deeper"));
    ASSERT_TRUE(write_file_atomic(folder / "deeper" / "request.json", "{}"));
    if (me == 0 || ::getegid() == shared) {
      (void)!::chown(folder.c_str(), me, shared);
      (void)!::chown((folder / "deeper" / "request.json").c_str(), me, shared);
    }
    ::chmod(folder.c_str(), c.folder_mode);
    ::chmod((folder / "deeper" / "request.json").c_str(), c.file_mode);
    auto read = posix::read_named_file_as(folder / "deeper" / "request.json", 64, c.reader);
    EXPECT_EQ(read.has_value(), c.allowed) << (read ? "" : read.error().text);
    if (read) {
      EXPECT_EQ(*read, "{}");
    }
    if (!read && !c.allowed) {
      EXPECT_EQ(read.error().text, "Permission denied (os error 13)");
    }
    ::chmod(folder.c_str(), 0700);
  }
}

// The client's own files are kept to its user on the stand-in, as the per-user folders on Windows
// keep them: folders it makes 0700, files 0600, whatever an older file had.
TEST(UserFiles, FoldersAre0700AndFiles0600) {
  TempDir temp;
  const auto folder = temp / "KivoVPN" / "runtime";
  ASSERT_TRUE(create_user_directories(folder));
  EXPECT_EQ(mode_of(temp / "KivoVPN"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);
  ASSERT_TRUE(write_file_atomic(folder / "state.json", "old"));
  ::chmod((folder / "state.json").c_str(), 0644);
  ASSERT_TRUE(write_user_file_atomic(folder / "state.json", "{}"));
  EXPECT_EQ(mode_of(folder / "state.json"), 0600u);
  EXPECT_EQ(read_file(folder / "state.json").value_or(""), "{}");
  // A folder made looser before is tightened.
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(create_user_directories(folder));
  EXPECT_EQ(mode_of(folder), 0700u);
}
#endif

}  // namespace
}  // namespace kivo::platform

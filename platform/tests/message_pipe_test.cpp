#include "kivo/platform/message_pipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kivo/platform/files.hpp"
#include "kivo/platform/process.hpp"
#include "kivo/platform/testing/temp_dir.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace kivo::platform {
namespace {

using namespace std::chrono_literals;

#ifndef _WIN32
// The stand-in's socket files go to a folder of this test run.
class PipeFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("kivo-pipes-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    ::setenv("KIVO_PIPE_DIR", dir_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

 private:
  std::filesystem::path dir_;
};
const auto* const kPipeFolder = ::testing::AddGlobalTestEnvironment(new PipeFolder);
#endif

bool running_under_wine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

std::string unique_pipe_name() {
  std::random_device rd;
  return R"(\\.\pipe\kivo-test-)" + std::to_string(rd()) + "-" + std::to_string(rd());
}

struct Connected {
  std::unique_ptr<PipeServer> server;
  std::unique_ptr<PipeInstance> instance;
  std::unique_ptr<PipeClient> client;
};

Connected connect_pair() {
  Connected c;
  std::string name = unique_pipe_name();
  c.server = system_pipe_server(name);
  auto instance = c.server->create_instance(65536);
  EXPECT_TRUE(instance.has_value()) << instance.error();
  if (!instance) return c;
  c.instance = std::move(*instance);
  auto client = open_pipe_client(name);
  EXPECT_TRUE(client.has_value()) << client.error();
  if (!client) return c;
  c.client = std::move(*client);
  EXPECT_EQ(c.instance->wait_for_client(), PipeConnect::Connected);
  return c;
}

TEST(MessagePipe, OneRequestOneReplyThenDisconnected) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->write_message(R"({"command":"status"})"));
  PipeRead r = c.instance->read(65536, 5s);
  ASSERT_EQ(r.kind, PipeRead::Kind::Data) << r.error;
  EXPECT_EQ(r.bytes, R"({"command":"status"})");

  const std::string reply = R"({"status":"idle","message":"x"})";
  PipeWrite w = c.instance->write(reply, 5s);
  ASSERT_EQ(w.kind, PipeWrite::Kind::Written) << w.error;
  EXPECT_EQ(w.written, reply.size());
  auto got = c.client->read_once(8192);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, reply);
  c.client.reset();  // the client hangs up: that is what the server waits for
  EXPECT_TRUE(c.instance->wait_reply_taken(5s));

  c.instance->disconnect();
}

TEST(MessagePipe, ReadWaitsForTheMessageAndGivesUpAfterItsTime) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  EXPECT_EQ(c.instance->read(65536, 20ms).kind, PipeRead::Kind::NoData);
  std::thread writer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(c.client->write_message("late"));
  });
  PipeRead r = c.instance->read(65536, 10s);
  writer.join();
  ASSERT_EQ(r.kind, PipeRead::Kind::Data) << r.error;
  EXPECT_EQ(r.bytes, "late");
}

TEST(MessagePipe, StopWaitingEndsEveryWaitAtOnce) {
  std::string name = unique_pipe_name();
  auto server = system_pipe_server(name);
  auto instance = server->create_instance(65536);
  ASSERT_TRUE(instance) << instance.error();
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    server->stop_waiting();
  });
  EXPECT_EQ((*instance)->wait_for_client(), PipeConnect::Stopped);
  stopper.join();
  // From now on every wait of this server ends at once, a read's as well.
  auto client = open_pipe_client(name);
  ASSERT_TRUE(client) << client.error();
  auto again = (*instance)->wait_for_client();
  if (again == PipeConnect::Connected) {
    EXPECT_EQ((*instance)->read(65536, std::chrono::hours(1)).kind, PipeRead::Kind::NoData);
  }
}

TEST(MessagePipe, AMessageLongerThanTheBufferComesInParts) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  const std::string big(65536 + 4464, 'q');
  // A message longer than the pipe's buffer blocks its writer until the server reads.
  std::thread writer([&] { EXPECT_TRUE(c.client->write_message(big)); });
  PipeRead first = c.instance->read(65536, 5s);
  PipeRead rest = c.instance->read(65536, 5s);
  writer.join();
  EXPECT_EQ(first.kind, PipeRead::Kind::MoreData) << first.error;
  EXPECT_EQ(first.bytes.size(), 65536u);
  EXPECT_EQ(rest.kind, PipeRead::Kind::Data) << rest.error;
  EXPECT_EQ(rest.bytes.size(), 4464u);
}

TEST(MessagePipe, NoFreeInstanceMeansNoConnection) {
  std::string name = unique_pipe_name();
  EXPECT_FALSE(open_pipe_client(name).has_value());  // no instance at all

  auto server = system_pipe_server(name);
  auto instance = server->create_instance(65536);
  ASSERT_TRUE(instance) << instance.error();
  auto first = open_pipe_client(name);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*instance)->wait_for_client(), PipeConnect::Connected);
  EXPECT_FALSE(open_pipe_client(name).has_value());  // the one instance is taken

  // The name stays ours while the instance lives (Wine does not enforce a first instance).
  if (!running_under_wine()) {
    EXPECT_FALSE(system_pipe_server(name)->create_instance(65536).has_value());
  }
}

// A client that waits for a busy pipe gets the instance that comes free within its wait, and is
// told the pipe is busy once the wait is up; with no pipe at all it is told so at once.
TEST(MessagePipe, AClientWaitsForABusyPipesInstanceToComeFree) {
  std::string name = unique_pipe_name();
  EXPECT_FALSE(open_pipe_client_when_free(name, 5s).has_value());  // no pipe: nothing to wait for

  auto server = system_pipe_server(name);
  auto instance = server->create_instance(65536);
  ASSERT_TRUE(instance) << instance.error();
  auto first = open_pipe_client(name);
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ((*instance)->wait_for_client(), PipeConnect::Connected);
  EXPECT_FALSE(open_pipe_client_when_free(name, 50ms).has_value());  // still busy when it is up

  // The next instance comes free while the client waits.
  std::thread serves([&] {
    std::this_thread::sleep_for(200ms);
    auto next = server->create_instance(65536);
    ASSERT_TRUE(next) << next.error();
    ASSERT_EQ((*next)->wait_for_client(), PipeConnect::Connected);
    PipeRead got = (*next)->read(65536, 5s);
    EXPECT_EQ(got.bytes, "waited");
  });
  auto waited = open_pipe_client_when_free(name, 30s);
  ASSERT_TRUE(waited) << waited.error();
  EXPECT_TRUE((*waited)->write_message("waited"));
  serves.join();
}

// Instances of one server share its name: each takes one client, a client beyond the waiting
// instances is refused, and the name stays the server's until its last instance closes.
TEST(MessagePipe, SeveralInstancesServeAtOnceUnderOneName) {
  std::string name = unique_pipe_name();
  auto server = system_pipe_server(name);
  auto first = server->create_instance(65536);
  ASSERT_TRUE(first) << first.error();
  auto second = server->create_instance(65536);  // joins the name it already holds
  ASSERT_TRUE(second) << second.error();

  auto a = open_pipe_client(name);
  auto b = open_pipe_client(name);
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  ASSERT_EQ((*first)->wait_for_client(), PipeConnect::Connected);
  ASSERT_EQ((*second)->wait_for_client(), PipeConnect::Connected);
  EXPECT_FALSE(open_pipe_client(name).has_value());  // both instances are taken

  // Each connection is its own: the messages do not cross.
  ASSERT_TRUE((*b)->write_message("from b"));
  ASSERT_TRUE((*a)->write_message("from a"));
  PipeRead got_first = (*first)->read(65536, 5s);
  PipeRead got_second = (*second)->read(65536, 5s);
  ASSERT_EQ(got_first.kind, PipeRead::Kind::Data) << got_first.error;
  ASSERT_EQ(got_second.kind, PipeRead::Kind::Data) << got_second.error;
  EXPECT_EQ(got_first.bytes + "|" + got_second.bytes, "from a|from b");

  // A new instance is there for the next client while the others still serve theirs.
  auto third = server->create_instance(65536);
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(open_pipe_client(name).has_value());

  // Wine does not enforce a first instance; elsewhere nobody else gets the name while one of the
  // instances lives, whichever closes first.
  const bool enforced = !running_under_wine();
  if (enforced) {
    EXPECT_FALSE(system_pipe_server(name)->create_instance(65536).has_value());
  }
  first->reset();
  third->reset();
  if (enforced) {
    EXPECT_FALSE(system_pipe_server(name)->create_instance(65536).has_value());
  }
  second->reset();
  a->reset();
  b->reset();
  EXPECT_TRUE(system_pipe_server(name)->create_instance(65536).has_value());
}

// The client learns which process serves it before it sends anything; the check takes the
// service's own process or a system process, and nobody else.
TEST(MessagePipe, TheClientLearnsWhoServesThePipe) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  auto server = c.client->server_identity();
  ASSERT_TRUE(server) << server.error();
  const std::uint32_t self = current_process_id();
  EXPECT_EQ(server->process_id, self);
  EXPECT_EQ(server->image, process_image_name(self).value_or("?"));
#ifdef _WIN32
  EXPECT_FALSE(server->system_account);  // this test does not run as SYSTEM
#else
  // Root, or this user in the pipe folder of this test run, which is this user's own.
  EXPECT_TRUE(server->system_account);
#endif
  struct Case {
    const char* name;
    PipeServerIdentity server;
    std::optional<std::uint32_t> service;
    bool taken;
  };
  const std::vector<Case> cases = {
      {"the service's own process", {self, false}, self, true},
      {"a system process", {self, true}, std::nullopt, true},
      {"another process, the service not running", {self, false}, std::nullopt, false},
      {"another process than the service's", {self, false}, self + 1, false},
      {"no process id to match", {0, false}, 0, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto checked = check_pipe_server(k.server, k.service);
    EXPECT_EQ(checked.has_value(), k.taken);
    if (!k.taken) {
      EXPECT_EQ(checked.error(), "the pipe is served by process " +
                                     std::to_string(k.server.process_id) +
                                     ", which is neither the service nor a system process");
    }
  }
  // The refusal names the holder of the name, so that the user can find it.
  EXPECT_EQ(check_pipe_server({4242, false, "evil.exe"}, std::nullopt).error(),
            "the pipe is served by process 4242 (evil.exe), which is neither the service nor a "
            "system process");
}

// The server drops a client (one that says nothing while others need the instance) from another
// thread: the instance's waits end at once and its reads fail, whatever time they were given.
TEST(MessagePipe, ADroppedClientsWaitsEndAtOnce) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  // Known before the client has written anything: it counts what each user holds.
#ifdef _WIN32
  EXPECT_EQ(c.instance->client_user().rfind("S-1-5-", 0), 0u) << c.instance->client_user();
#else
  EXPECT_EQ(c.instance->client_user(), "uid " + std::to_string(::geteuid()));
#endif
  std::thread dropper([&] {
    std::this_thread::sleep_for(50ms);
    c.instance->drop_client();
  });
  PipeRead r = c.instance->read(65536, std::chrono::hours(1));
  dropper.join();
  EXPECT_EQ(r.kind, PipeRead::Kind::Failed);
  EXPECT_EQ(c.instance->read(65536, std::chrono::hours(1)).kind, PipeRead::Kind::Failed);
  c.instance->disconnect();
  auto rest = c.client->read_once(8192);  // the client sees the hang-up, with nothing written
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, "");
}

// A client dropped for room just after its request arrived, before the server has read it, has its
// request read all the same (the loop answers it): only a client with nothing to read is let go.
TEST(MessagePipe, ARequestThatArrivedBeforeTheDropIsStillRead) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->write_message(R"({"command":"status"})"));  // in the pipe, not yet read
  c.instance->drop_client();
  PipeRead r = c.instance->read(65536, std::chrono::hours(1));
  EXPECT_EQ(r.kind, PipeRead::Kind::Data);
  EXPECT_EQ(r.bytes, R"({"command":"status"})");
  EXPECT_EQ(c.instance->read(65536, std::chrono::hours(1)).kind, PipeRead::Kind::Failed);
}

// Client processes that have exited by the time the server asks who they are (ones that write
// and go at once) are one user, never a user of their own per process: on Windows a token that
// cannot be read any more makes each of them the unknown user; the POSIX stand-in still has the
// credentials the peer had when it connected.
TEST(MessagePipe, AClientThatHasGoneIsNeverAUserOfItsOwn) {
  const std::string name = unique_pipe_name();
  auto server = system_pipe_server(name);
  std::vector<std::string> users;
  for (int i = 0; i < 2; ++i) {
    auto instance = server->create_instance(65536);
    ASSERT_TRUE(instance) << instance.error();
    // Waiting before the client comes: on Windows a client that has come and gone before the wait
    // fails it.
    std::thread waiting([&] { EXPECT_EQ((*instance)->wait_for_client(), PipeConnect::Connected); });
    RunOptions quiet;
    quiet.output = OutputMode::Discard;
    auto child = system_process_runner().spawn(KIVO_PIPE_CLIENT,
                                               {"--pipe", name, "--no-read", "status"}, quiet);
    if (!child) server->stop_waiting();
    waiting.join();
    ASSERT_TRUE(child) << child.error();
    auto ended = (*child)->wait();
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->code, 0u);
    child->reset();  // nothing of ours keeps the process object
    users.push_back((*instance)->client_user());
  }
#ifdef _WIN32
  // Wine still reads the token of a process that has exited; Windows does not, and then both are
  // of the unknown user. Either way the two processes are one user.
  EXPECT_EQ(users[0], users[1]);
  EXPECT_TRUE(users[0] == kUnknownPipeUser || users[0].rfind("S-1-5-", 0) == 0) << users[0];
#else
  EXPECT_EQ(users, std::vector<std::string>(2, "uid " + std::to_string(::geteuid())));
#endif
}

#ifndef _WIN32
// POSIX stand-in: outside a folder of the client's own (here /tmp, which belongs to root) only a
// server that runs as root stands for the system account.
TEST(MessagePipe, OutsideAFolderOfOurOwnOnlyRootIsTheSystem) {
  struct InTmp {
    std::string keep = std::getenv("KIVO_PIPE_DIR");
    std::string leaf;
    InTmp() { ::setenv("KIVO_PIPE_DIR", "/tmp", 1); }
    ~InTmp() {
      ::setenv("KIVO_PIPE_DIR", keep.c_str(), 1);
      std::filesystem::remove("/tmp/" + leaf + ".lock");
    }
  } in_tmp;
  const std::string name = unique_pipe_name();
  in_tmp.leaf = name.substr(name.find_last_of('\\') + 1);
  {
    auto server = system_pipe_server(name);
    auto instance = server->create_instance(65536);
    ASSERT_TRUE(instance) << instance.error();
    auto client = open_pipe_client(name);
    ASSERT_TRUE(client) << client.error();
    auto identity = (*client)->server_identity();
    ASSERT_TRUE(identity) << identity.error();
    EXPECT_EQ(identity->system_account, ::geteuid() == 0);
  }
}
#endif

#ifndef _WIN32
// KIVO_PIPE_DIR for one test.
struct PipeDirIs {
  std::string keep = std::getenv("KIVO_PIPE_DIR");
  explicit PipeDirIs(const std::filesystem::path& dir) {
    ::setenv("KIVO_PIPE_DIR", dir.c_str(), 1);
  }
  ~PipeDirIs() { ::setenv("KIVO_PIPE_DIR", keep.c_str(), 1); }
};

// Runs `plant` on a thread whose file system identity is nobody's when this test runs as root;
// otherwise (no second account to be had) this user's stands in for it.
template <class F>
void as_other_user(F plant) {
  std::thread([&] {
    if (::geteuid() == 0) {
      ::setfsgid(65534);
      ::setfsuid(65534);
    }
    plant();
  }).join();
}

// The attack: another user holds the name of a pipe whose folder anyone may write to (sticky,
// as /tmp is): a lock file of its own, held locked, took the name before the service came; a
// link at the lock path made the service create and lock a file of the attacker's choosing;
// folders at the lock's or the socket's name kept the service off them. The service's lock file
// is its own (mode 0600, no link followed) and whatever was planted at its names is taken away.
TEST(MessagePipe, AttackAnotherUserCannotHoldThePipesName) {
  testing::TempDir temp;
  const auto folder = temp / "pipes";
  ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(folder.c_str(), ::geteuid() == 0 ? 01777 : 0700), 0);
  PipeDirIs in(folder);
  const auto elsewhere = temp / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  int held = -1;  // the attacker's descriptor, locked
  struct Case {
    const char* name;
    std::function<void(const std::string& socket)> plant;
  };
  const std::vector<Case> cases = {
      {"a lock file of the attacker's, held locked",
       [&](const std::string& socket) {
         held = ::open((socket + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
         ASSERT_GE(held, 0);
         ::fchmod(held, 0666);
         ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
       }},
      {"a link at the lock path",
       [&](const std::string& socket) {
         ASSERT_EQ(::symlink((elsewhere / "chosen").c_str(), (socket + ".lock").c_str()), 0);
       }},
      {"a folder at the lock path",
       [&](const std::string& socket) {
         ASSERT_EQ(::mkdir((socket + ".lock").c_str(), 0777), 0);
         ASSERT_EQ(::mkdir((socket + ".lock/in").c_str(), 0777), 0);
       }},
      {"a folder at the socket path",
       [&](const std::string& socket) {
         ASSERT_EQ(::mkdir(socket.c_str(), 0777), 0);
         ASSERT_EQ(::mkdir((socket + "/in").c_str(), 0777), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = unique_pipe_name();
    const std::string socket = folder / name.substr(name.find_last_of('\\') + 1);
    as_other_user([&] { c.plant(socket); });
    auto server = system_pipe_server(name);
    auto instance = server->create_instance(65536);
    ASSERT_TRUE(instance) << instance.error();
    struct stat st {};
    ASSERT_EQ(::lstat((socket + ".lock").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "chosen"));
    auto client = open_pipe_client(name);
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*instance)->wait_for_client(), PipeConnect::Connected);
    if (::geteuid() == 0) {
      // Nor can the attacker open the service's lock file to hold it later.
      int opened = 0;
      as_other_user([&] { opened = ::open((socket + ".lock").c_str(), O_RDONLY | O_CLOEXEC); });
      EXPECT_LT(opened, 0);
    }
    if (held >= 0) ::close(held);
    held = -1;
  }
}

// A pipe folder that others may have filled is refused: another user's, or one that others may
// write to and that is not sticky.
TEST(MessagePipe, APipeFolderOthersControlIsRefused) {
  testing::TempDir temp;
  struct Case {
    const char* name;
    unsigned mode;
    bool others;  // owned by nobody
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"writable by anyone", 0777, false, "others may write to it"},
      {"writable by its group", 0775, false, "others may write to it"},
      {"another user's", 0755, true, "it belongs to user 65534, neither root nor the server's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.others && ::geteuid() != 0) continue;  // no second account without root
    const auto folder = temp / c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    if (c.others) {
      ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    }
    PipeDirIs in(folder);
    auto instance = system_pipe_server(unique_pipe_name())->create_instance(65536);
    ASSERT_FALSE(instance);
    EXPECT_EQ(instance.error(), "the pipe folder " + folder.string() + " is refused: " + c.refusal);
    EXPECT_TRUE(std::filesystem::is_empty(folder));
  }
}
#endif

TEST(MessagePipe, AClientThatHangsUpFailsTheRead) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  c.client.reset();
  PipeRead r = c.instance->read(65536, 5s);
  EXPECT_EQ(r.kind, PipeRead::Kind::Failed);
}

TEST(MessagePipe, TheNameIsFreeAgainOnceTheInstanceIsClosed) {
  std::string name = unique_pipe_name();
  auto server = system_pipe_server(name);
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto instance = server->create_instance(65536);
    ASSERT_TRUE(instance) << instance.error();
    auto client = open_pipe_client(name);
    ASSERT_TRUE(client) << client.error();
    ASSERT_EQ((*instance)->wait_for_client(), PipeConnect::Connected);
    (*instance)->disconnect();
  }
}

// The client may read its own files; what is no regular file, or too long, is refused whoever
// asks.
TEST(MessagePipe, FilesAreReadOnTheClientsBehalf) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->write_message("x"));  // a client is known once it has written
  ASSERT_EQ(c.instance->read(65536, 5s).kind, PipeRead::Kind::Data);
  testing::TempDir temp;
  const auto file = temp.path() / "request.json";
  ASSERT_TRUE(write_file_atomic(file, "{\"a\":1}"));
  auto read = c.instance->read_file_as_client(file, 64);
  ASSERT_TRUE(read.has_value()) << read.error().text;
  EXPECT_EQ(*read, "{\"a\":1}");
  EXPECT_THAT(c.instance->read_file_as_client(file, 4).error().text,
              ::testing::HasSubstr("larger than 4 bytes"));
  EXPECT_FALSE(c.instance->read_file_as_client(temp.path(), 64).has_value());
  EXPECT_TRUE(c.instance->read_file_as_client(temp.path() / "absent", 64).error().not_found);
}

}  // namespace
}  // namespace kivo::platform

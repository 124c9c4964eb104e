#include "kivo/platform/message_pipe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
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

// Polls `done` every 10 ms, at most 5 s; true when it held.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

PipeRead read_when_ready(PipeInstance& instance, std::size_t limit) {
  PipeRead r;
  eventually([&] {
    r = instance.read(limit);
    return r.kind != PipeRead::Kind::NoData &&
           !(r.kind == PipeRead::Kind::Data && r.bytes.empty());
  });
  return r;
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
  EXPECT_EQ(c.instance->poll_connect(), PipeConnect::Listening);
  auto client = open_pipe_client(name);
  EXPECT_TRUE(client.has_value()) << client.error();
  if (!client) return c;
  c.client = std::move(*client);
  EXPECT_TRUE(eventually([&] { return c.instance->poll_connect() == PipeConnect::Connected; }));
  return c;
}

TEST(MessagePipe, OneRequestOneReplyThenDisconnected) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  ASSERT_TRUE(c.client->write_message(R"({"command":"status"})"));
  PipeRead r = read_when_ready(*c.instance, 65536);
  ASSERT_EQ(r.kind, PipeRead::Kind::Data) << r.error;
  EXPECT_EQ(r.bytes, R"({"command":"status"})");

  const std::string reply = R"({"status":"idle","message":"x"})";
  PipeWrite w = c.instance->write(reply);
  ASSERT_EQ(w.kind, PipeWrite::Kind::Written) << w.error;
  EXPECT_EQ(w.written, reply.size());
  EXPECT_TRUE(c.instance->reply_pending());
  auto got = c.client->read_once(8192);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, reply);
#ifndef _WIN32
  // Windows cannot always tell (a pending read takes quota too); the server then waits for the
  // client to hang up.
  EXPECT_TRUE(eventually([&] { return !c.instance->reply_pending(); }));
#endif

  c.instance->disconnect();
  auto after = c.client->read_once(8192);
  EXPECT_TRUE(!after || after->empty());
}

TEST(MessagePipe, AMessageLongerThanTheBufferComesInParts) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  const std::string big(65536 + 4464, 'q');
  // A message longer than the pipe's buffer blocks its writer until the server reads.
  std::thread writer([&] { EXPECT_TRUE(c.client->write_message(big)); });
  PipeRead first = read_when_ready(*c.instance, 65536);
  PipeRead rest = read_when_ready(*c.instance, 65536);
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
  ASSERT_TRUE(eventually([&] { return (*instance)->poll_connect() == PipeConnect::Connected; }));
  EXPECT_FALSE(open_pipe_client(name).has_value());  // the one instance is taken

  // The name stays ours while the instance lives (Wine does not enforce a first instance).
  if (!running_under_wine()) {
    EXPECT_FALSE(system_pipe_server(name)->create_instance(65536).has_value());
  }
}

TEST(MessagePipe, AClientThatHangsUpFailsTheRead) {
  auto c = connect_pair();
  ASSERT_TRUE(c.client);
  c.client.reset();
  PipeRead r = read_when_ready(*c.instance, 65536);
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
    ASSERT_TRUE(eventually([&] { return (*instance)->poll_connect() == PipeConnect::Connected; }));
    (*instance)->disconnect();
  }
}

}  // namespace
}  // namespace kivo::platform

#include "program/program.hpp"

#include <gtest/gtest.h>

#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "program/tests/fake_tunnel.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {
namespace {

using platform::testing::TempDir;
using testing::FakeTunnel;
using Calls = std::vector<std::string>;

struct IpcHarness {
  TempDir dir;
  FakeTunnel tunnel;
  std::filesystem::path runtime = dir / "runtime";

  std::string send(std::string_view request) {
    IpcContext ctx{tunnel, runtime};
    return handle_ipc_request(ctx, request);
  }
  std::optional<TunnelStatus> status_file() { return read_status_file(runtime); }
  bool reconnect_file_exists() { return platform::path_exists(runtime / kReconnectPathFileName); }
};

TEST(IpcRequest, RefusedRequestsTouchNothing) {
  struct Case {
    const char* request;
    std::string reply_prefix;
  };
  const std::vector<Case> cases = {
      {"not json", R"({"status":"error","message":"invalid service IPC request: )"},
      {R"({"command":"Status"})", R"({"status":"error","message":"invalid service IPC request: )"},
      {R"({"command":"status"} x)",
       R"({"status":"error","message":"invalid service IPC request: )"},
      {R"({"command":"connect"})",
       R"({"status":"error","message":"connect request is missing requestPath"})"},
      {R"({"command":"connect","requestPath":null})",
       R"({"status":"error","message":"connect request is missing requestPath"})"},
      // Network and device paths would have the service open files elsewhere.
      {R"({"command":"connect","requestPath":"\\\\host\\share\\r.json"})",
       R"({"status":"error","message":"connect request path must name a local file: \\\\host)"},
      {R"({"command":"connect","requestPath":"//host/share/r.json"})",
       R"({"status":"error","message":"connect request path must name a local file: //host)"},
      {R"({"command":"connect","requestPath":"\\\\?\\UNC\\host\\r.json"})",
       R"({"status":"error","message":"connect request path must name a local file: )"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    IpcHarness h;
    std::string reply = h.send(c.request);
    EXPECT_EQ(reply.rfind(c.reply_prefix, 0), 0u) << reply;
    EXPECT_TRUE(h.tunnel.calls.empty());
    EXPECT_FALSE(platform::path_exists(h.runtime));
  }
}

TEST(IpcRequest, InvalidRequestNamesTheUnexpectedCommand) {
  IpcHarness h;
  std::string reply = h.send(R"({"command":"Status"})");
  EXPECT_NE(reply.find("Status"), std::string::npos) << reply;
}

TEST(IpcRequest, StatusIgnoresAPathAndWritesNoFileOfItsOwn) {
  IpcHarness h;
  h.tunnel.status_result = make_status(TunnelState::Connected, "running");
  EXPECT_EQ(h.send(R"({"command":"status","requestPath":"x","extra":1})"),
            R"({"status":"connected","message":"running"})");
  EXPECT_EQ(h.tunnel.calls, Calls{"status"});
  EXPECT_FALSE(h.status_file());
}

TEST(IpcRequest, DisconnectRecordsItsStatus) {
  IpcHarness h;
  h.tunnel.disconnect_result = make_status(TunnelState::Error, "could not parse TUIC pid: x");
  EXPECT_EQ(h.send(R"({"command":"disconnect"})"),
            R"({"status":"error","message":"could not parse TUIC pid: x"})");
  EXPECT_EQ(h.tunnel.calls, Calls{"disconnect"});
  EXPECT_EQ(h.status_file(), h.tunnel.disconnect_result);
}

TEST(IpcRequest, ConnectSuccessSavesThePathAndTheStatus) {
  IpcHarness h;
  const auto request = h.dir / "product-tunnel-request.json";
  platform::write_file_atomic(request, "{}");
  platform::create_directories(h.runtime);
  std::string path = platform::path_to_utf8(request);
  json::Value message = {{"command", "connect"}, {"requestPath", path}};
  EXPECT_EQ(h.send(json::dump_compact(message)), status_line(*h.tunnel.connect_result));
  EXPECT_EQ(h.tunnel.calls, Calls{"connect " + path});
  EXPECT_EQ(h.status_file(), *h.tunnel.connect_result);
  EXPECT_EQ(read_reconnect_request_path(h.runtime), request);
}

TEST(IpcRequest, ConnectFailureRemovesWfpObjectsButLeavesTheSplitRuntime) {
  IpcHarness h;
  h.tunnel.connect_result = std::unexpected("xray.exe was not found for product tunnel");
  EXPECT_EQ(h.send(R"({"command":"connect","requestPath":"C:\\r.json"})"),
            R"({"status":"error","message":"xray.exe was not found for product tunnel"})");
  EXPECT_EQ(h.tunnel.calls, (Calls{"connect C:\\r.json", "remove wfp"}));
  EXPECT_EQ(h.status_file(),
            make_status(TunnelState::Error, "xray.exe was not found for product tunnel"));
  EXPECT_FALSE(h.reconnect_file_exists());
}

}  // namespace
}  // namespace kivo::service

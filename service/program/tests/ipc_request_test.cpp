#include "program/program.hpp"

#include <gtest/gtest.h>

#include <new>

#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "program/tests/fake_tunnel.hpp"
#include "testing/runtime_records.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {
namespace {
using testing::stored_reconnect_path;
using testing::stored_status;

using platform::testing::TempDir;
using testing::FakeTunnel;
using Calls = std::vector<std::string>;

struct IpcHarness {
  TempDir dir;
  FakeTunnel tunnel;
  std::filesystem::path runtime = dir / "runtime";
  // What the connect asked the client's reader for.
  std::vector<std::pair<std::filesystem::path, std::size_t>> client_reads;

  std::string send(std::string_view request, std::string_view user = "uid 1000") {
    IpcContext ctx{tunnel, runtime};
    return handle_ipc_request(
        ctx, request,
        [this](const std::filesystem::path& path, std::size_t max_bytes) {
          client_reads.emplace_back(path, max_bytes);
          return platform::read_named_file(path, max_bytes);
        },
        user);
  }
  std::string connect_to(const std::filesystem::path& request) {
    return send(json::dump_compact(
        json::Value{{"command", "connect"}, {"requestPath", platform::path_to_utf8(request)}}));
  }
  std::optional<TunnelStatus> status_file() { return stored_status(runtime); }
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

// The attack: a request path that the old check let through. \??\UNC\host\share makes the
// machine authenticate to a host of the caller's choosing, \??\pipe\name and \\.\pipe\name
// open a pipe whose server would get the service's identity. Only a plain absolute path on a
// local drive is taken, and nothing is opened for any other.
TEST(IpcRequest, AttackNtNamespacePathsAreRefusedBeforeAnythingIsOpened) {
  for (const char* path :
       {R"(\??\UNC\attacker.example\share\r.json)", R"(\??\pipe\kivo-evil)",
        R"(\??\C:\Users\bob\r.json)", R"(\\.\pipe\kivo-evil)", R"(\\?\C:\Users\bob\r.json)",
        R"(C:relative\r.json)", R"(r.json)", R"(..\r.json)"}) {
    SCOPED_TRACE(path);
    IpcHarness h;
    const std::string reply =
        h.send(json::dump_compact(json::Value{{"command", "connect"}, {"requestPath", path}}));
    EXPECT_EQ(reply, status_line(make_status(
                         TunnelState::Error,
                         std::string("connect request path must name a local file: ") + path)));
    EXPECT_TRUE(h.tunnel.calls.empty());
    EXPECT_TRUE(h.client_reads.empty());
  }
}

// A local path is read with the client's own rights and a bound of 64 KiB.
TEST(IpcRequest, ConnectReadsTheRequestFileAsTheClient) {
  IpcHarness h;
  const auto request = h.dir / "product-tunnel-request.json";
  platform::write_file_atomic(request, "{}");
  h.connect_to(request);
  ASSERT_EQ(h.client_reads.size(), 1u);
  EXPECT_EQ(h.client_reads[0].first, request);
  EXPECT_EQ(h.client_reads[0].second, 65536u);
  EXPECT_TRUE(h.tunnel.last_keeps_split);
  ASSERT_TRUE(h.tunnel.last_read.has_value());
  EXPECT_EQ(h.tunnel.last_read->value_or("<refused>"), "{}");
}

// Whatever escapes an operation (here: memory running out) becomes an error reply; the service
// goes on, and a failed connect still cleans up after itself.
TEST(IpcRequest, AnExceptionBecomesAnErrorReply) {
  IpcHarness h;
  const auto request = h.dir / "r.json";
  platform::write_file_atomic(request, "{}");
  h.tunnel.on_connect = [] { throw std::bad_alloc(); };
  EXPECT_EQ(
      h.connect_to(request),
      R"({"status":"error","message":"could not bring the product tunnel up: std::bad_alloc"})");
  EXPECT_EQ(h.tunnel.calls, (Calls{"connect " + platform::path_to_utf8(request), "remove wfp"}));
  EXPECT_EQ(h.status_file()->status, TunnelState::Error);
}

// The attack: request texts of 20,000 characters, which the replies echoed whole. A connect's
// failure is stored, and every later status repeated it: no client could read its status any
// more (it reads 8,192 bytes). Echoed texts are cut, stored messages bounded, and every reply
// fits one client read.
TEST(IpcRequest, AttackLongRequestTextsLeaveEveryReplyReadable) {
  const std::string huge(20000, 'T');
  const std::string cut = std::string(256, 'T') + "…";
  auto fits = [](const std::string& reply) {
    EXPECT_LE(reply.size(), kMaxReplyBytes);
    auto status = json::read_text<TunnelStatus>(reply);
    EXPECT_TRUE(status) << status.error();
    return status.value_or(TunnelStatus{}).message.value_or("");
  };
  {
    SCOPED_TRACE("echoed by the request handling itself");
    IpcHarness h;
    EXPECT_EQ(fits(h.send(json::dump_compact(json::Value{{"command", huge}}))),
              "invalid service IPC request: unknown variant `" + std::string(256 - 17, 'T') + "…");
    EXPECT_EQ(fits(h.send(
                  json::dump_compact(json::Value{{"command", "connect"}, {"requestPath", huge}}))),
              "connect request path must name a local file: " + cut);
  }
  {
    SCOPED_TRACE("a failed connect stored, then repeated by status");
    IpcHarness h;
    h.tunnel.connect_result = std::unexpected("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: " + huge +
                                              " is not supported by product tunnel");
    const std::string failed = fits(h.connect_to(h.dir / "r.json"));
    EXPECT_TRUE(failed.starts_with("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: TTT")) << failed;
    auto stored = h.status_file();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->message, failed);
    h.tunnel.status_result = *stored;
    EXPECT_EQ(fits(h.send(R"({"command":"status"})")), failed);
    // A status stored before the bound (by an older service) is still answered readably.
    h.tunnel.status_result = make_status(TunnelState::Error, huge);
    EXPECT_TRUE(fits(h.send(R"({"command":"status"})")).ends_with("…"));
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
  EXPECT_EQ(stored_reconnect_path(h.runtime), request);
}

TEST(IpcRequest, ConnectFailureRemovesWfpObjects) {
  IpcHarness h;
  h.tunnel.connect_result = std::unexpected("xray.exe was not found for product tunnel");
  const auto request = h.dir / "r.json";
  EXPECT_EQ(h.connect_to(request),
            R"({"status":"error","message":"xray.exe was not found for product tunnel"})");
  EXPECT_EQ(h.tunnel.calls, (Calls{"connect " + platform::path_to_utf8(request), "remove wfp"}));
  EXPECT_EQ(h.status_file(),
            make_status(TunnelState::Error, "xray.exe was not found for product tunnel"));
  EXPECT_FALSE(h.reconnect_file_exists());
}

// The status and reconnect path land in the folder the connect judged, not in whatever the
// runtime path names by the time the connect returns.
TEST(IpcRequest, AConnectsWritesGoThroughTheFolderItJudged) {
  const std::vector<std::expected<TunnelStatus, std::string>> results = {
      make_status(TunnelState::Connected, "Kivo product tunnel started in tun mode over XRAY"),
      std::unexpected("xray.exe was not found for product tunnel"),
  };
  for (const auto& result : results) {
    SCOPED_TRACE(result ? "connected" : "failed");
    IpcHarness h;
    const auto judged = h.dir / "judged";
    h.tunnel.judged_runtime = judged;
    h.tunnel.connect_result = result;
    const auto request = h.dir / "r.json";
    platform::write_file_atomic(request, "{}");
    h.connect_to(request);
    EXPECT_FALSE(platform::path_exists(h.runtime));
    EXPECT_EQ(stored_status(judged),
              result ? *result : make_status(TunnelState::Error, result.error()));
    EXPECT_EQ(stored_reconnect_path(judged), result ? std::optional(request) : std::nullopt);
  }
}

// Any local user may send a connect that is refused before it touches the running session (a
// request file that cannot be read): the status stored for that session stays, so a later status
// and the next service start still see the tunnel that runs.
TEST(IpcRequest, AttackARefusedConnectLeavesTheStoredStatus) {
  IpcHarness h;
  platform::create_directories(h.runtime);
  const TunnelStatus up =
      make_status(TunnelState::Connected, "Kivo product tunnel started in full mode over XRAY");
  ASSERT_TRUE(write_status_file(h.runtime, up));
  h.tunnel.replaces_session = false;
  h.tunnel.connect_result = std::unexpected("could not read product tunnel request: not found");
  EXPECT_EQ(h.connect_to(h.dir / "missing.json"),
            R"({"status":"error","message":"could not read product tunnel request: not found"})");
  EXPECT_EQ(h.status_file(), up);
  EXPECT_FALSE(h.reconnect_file_exists());
}

#ifndef _WIN32
// On a full volume: a request that ended the session cannot record that, and the "connected"
// stored for the session must not outlive it (a status asked while a change runs answers from
// it, and the next start would resume the session). It is removed; a failed connect's reply says
// why nothing is stored, the others tell the truth already.
TEST(IpcRequest, AStatusThatCannotBeWrittenLeavesNoConnectedBehind) {
  struct Case {
    const char* name;
    std::string request;
    std::function<void(FakeTunnel&)> arrange;
    std::string reply_prefix;
  };
  const std::string down = "Xray TUN engine exited during startup: exit code: 1";
  const std::vector<Case> cases = {
      {"a connect that ended the session", "connect",
       [&](FakeTunnel& t) { t.connect_result = std::unexpected(down); },
       R"({"status":"error","message":")" + down + "; could not write status: "},
      {"a disconnect", R"({"command":"disconnect"})", [](FakeTunnel&) {},
       R"({"status":"idle","message":"Kivo product tunnel disconnected"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpcHarness h;
    const TunnelStatus up =
        make_status(TunnelState::Connected, "Kivo product tunnel started in full mode over XRAY");
    ASSERT_TRUE(write_status_file(h.runtime, up));
    c.arrange(h.tunnel);
    const auto request = h.dir / "r.json";
    platform::write_file_atomic(request, "{}");
    std::string reply;
    {
      testing::FullVolume full;
      reply = c.request == "connect" ? h.connect_to(request) : h.send(c.request);
    }
    EXPECT_EQ(reply.rfind(c.reply_prefix, 0), 0u) << reply;
    EXPECT_FALSE(platform::path_exists(h.runtime / kStatusFileName));
    IpcContext ctx{h.tunnel, h.runtime};
    EXPECT_EQ(stored_status_reply(ctx, "uid 1000"),
              R"({"status":"idle","message":"Kivo product tunnel service is idle"})");
  }
}
#endif

// Whose session runs: a status to a client whose user did not connect it says so in a third key,
// so that client does not take the tunnel for its own; a session nobody was recorded for (the
// command line's, an older service's) is everyone's, as before. The connect records the client.
TEST(IpcRequest, AStatusTellsAClientWhoseSessionItIsNot) {
  struct Case {
    const char* name;
    TunnelStatus status;
    std::optional<std::string> connected_by;
    bool marked;
  };
  const TunnelStatus up =
      make_status(TunnelState::Connected, "Kivo product tunnel started in full mode over XRAY");
  const TunnelStatus idle = make_status(TunnelState::Idle, "Kivo product tunnel service is idle");
  const std::vector<Case> cases = {
      {"the client's own session", up, "uid 1000", false},
      {"another user's session", up, "uid 1001", true},
      {"a session nobody was recorded for", up, std::nullopt, false},
      {"nothing runs", idle, std::nullopt, false},
      {"a message as long as a reply may be",
       make_status(TunnelState::Connected, std::string(9000, 'x')), "uid 1001", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpcHarness h;
    h.tunnel.status_result = c.status;
    h.tunnel.status_connected_by = c.connected_by;
    const std::string reply = h.send(R"({"command":"status"})", "uid 1000");
    EXPECT_LE(reply.size(), kMaxReplyBytes);
    if (!c.marked) {
      EXPECT_EQ(reply, status_line(fitted_status(c.status)));
      continue;
    }
    auto value = json::parse_value(reply);
    ASSERT_TRUE(value) << reply;
    EXPECT_EQ(json::dump_compact(*value).size(), reply.size());
    EXPECT_EQ((*value)["connectedByOtherUser"], true);
    // The two keys come first and read as the status they always were.
    auto read = json::read_bytes<TunnelStatus>(reply);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->status, TunnelState::Connected);
    EXPECT_EQ(reply.rfind(R"({"status":"connected","message":")", 0), 0u);
    EXPECT_TRUE(reply.ends_with(R"(","connectedByOtherUser":true})")) << reply;
  }

  IpcHarness h;
  const auto request = h.dir / "r.json";
  platform::write_file_atomic(request, "{}");
  h.send(json::dump_compact(
             json::Value{{"command", "connect"}, {"requestPath", platform::path_to_utf8(request)}}),
         "uid 1001");
  EXPECT_EQ(h.tunnel.last_user, "uid 1001");
}

// Only a valid status request is a query; the rest (connect, disconnect, whatever cannot be read)
// takes its turn.
TEST(IpcRequest, WhichRequestIsAStatus) {
  struct Case {
    const char* request;
    bool status;
  };
  const std::vector<Case> cases = {
      {R"({"command":"status"})", true},
      {R"({"command":"status","requestPath":"x"})", true},
      {R"({"command":"disconnect"})", false},
      {R"({"command":"connect","requestPath":"C:\\r.json"})", false},
      {R"({"command":"Status"})", false},
      {"not json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(is_status_request(c.request), c.status);
  }
}

// A status asked while a change runs: the stored status as it stands, none stored the idle
// answer, with no operation run and no file written; a stored "connected" of another user's
// session is marked for the client as a checked one is.
TEST(IpcRequest, TheStoredStatusAnswersWithoutTheChecks) {
  IpcHarness h;
  IpcContext ctx{h.tunnel, h.runtime};
  EXPECT_EQ(stored_status_reply(ctx, "uid 1000"),
            R"({"status":"idle","message":"Kivo product tunnel service is idle"})");
  EXPECT_FALSE(platform::path_exists(h.runtime));
  write_status_file(h.runtime, make_status(TunnelState::Connected, "Kivo product tunnel up"));
  EXPECT_EQ(stored_status_reply(ctx, "uid 1000"),
            R"({"status":"connected","message":"Kivo product tunnel up"})");
  platform::write_file_atomic(
      h.runtime / kSessionFileName,
      R"({"tunnelMode":"full","transport":"XRAY","engines":["xray"],"splitRelay":null,)"
      R"("connectedBy":"uid 1001"})");
  EXPECT_EQ(stored_status_reply(ctx, "uid 1001"),
            R"({"status":"connected","message":"Kivo product tunnel up"})");
  EXPECT_EQ(stored_status_reply(ctx, "uid 1000"),
            R"({"status":"connected","message":"Kivo product tunnel up","connectedByOtherUser":true})");
  EXPECT_TRUE(h.tunnel.calls.empty());
}

}  // namespace
}  // namespace kivo::service

#include "program/program.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <new>

#include "kivo/platform/files.hpp"
#include "kivo/platform/testing/temp_dir.hpp"
#include "program/tests/fake_tunnel.hpp"
#include "testing/runtime_records.hpp"
#include "tunnel/tunnel.hpp"

namespace kivo::service {
namespace {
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

  // Whether the last request left a checked status in the store, by what its operation said.
  bool checked = false;
  std::atomic<bool> stop_asked{false};

  std::string send(std::string_view request, std::string_view user = "uid 1000") {
    IpcContext ctx{tunnel, runtime};
    HandledRequest handled = handle_ipc_request(
        ctx, request,
        [this](const std::filesystem::path& path, std::size_t max_bytes) {
          client_reads.emplace_back(path, max_bytes);
          return platform::read_named_file(path, max_bytes);
        },
        user, &stop_asked);
    checked = handled.stored_checked;
    return std::move(handled.reply);
  }
  std::string connect_to(const std::filesystem::path& request) {
    return send(json::dump_compact(
        json::Value{{"command", "connect"}, {"requestPath", platform::path_to_utf8(request)}}));
  }
  std::optional<TunnelStatus> status_file() { return stored_status(runtime); }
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
  EXPECT_FALSE(h.checked);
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
    SCOPED_TRACE("a failed connect, then repeated by status");
    IpcHarness h;
    h.tunnel.connect_result = std::unexpected("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: " + huge +
                                              " is not supported by product tunnel");
    const std::string failed = fits(h.connect_to(h.dir / "r.json"));
    EXPECT_TRUE(failed.starts_with("PRODUCT_TUNNEL_BACKEND_NOT_INSTALLED: TTT")) << failed;
    h.tunnel.status_result = make_status(TunnelState::Error, h.tunnel.connect_result.error());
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

TEST(IpcRequest, ConnectFailureRemovesWfpObjects) {
  IpcHarness h;
  h.tunnel.connect_result = std::unexpected("xray.exe was not found for product tunnel");
  const auto request = h.dir / "r.json";
  EXPECT_EQ(h.connect_to(request),
            R"({"status":"error","message":"xray.exe was not found for product tunnel"})");
  EXPECT_EQ(h.tunnel.calls, (Calls{"connect " + platform::path_to_utf8(request), "remove wfp"}));
}

// The operations record their own results; the handler writes nothing and hands on whether a
// checked status now stands in the store: a status or a disconnect whose status file holds its
// answer, a connect that got as far as the session and recorded its result. A connect refused
// before (any local user may send one) leaves the store as old as it was.
TEST(IpcRequest, WhatAnOperationRecordedIsHandedOnAsIs) {
  struct Case {
    const char* name;
    std::string request;
    std::function<void(FakeTunnel&)> arrange;
    bool checked;
  };
  const std::expected<void, std::string> unwritten =
      std::unexpected(std::string("could not write status: No space left on device"));
  const std::vector<Case> cases = {
      {"a status that recorded its answer", R"({"command":"status"})", [](FakeTunnel&) {}, true},
      {"a status whose answer is not stored", R"({"command":"status"})",
       [&](FakeTunnel& t) { t.status_recorded = unwritten; }, false},
      {"a disconnect", R"({"command":"disconnect"})", [](FakeTunnel&) {}, true},
      {"a disconnect that could not record", R"({"command":"disconnect"})",
       [&](FakeTunnel& t) { t.disconnect_recorded = unwritten; }, false},
      {"a connect that brought a tunnel up", "connect", [](FakeTunnel&) {}, true},
      {"a connect that failed and recorded that", "connect",
       [](FakeTunnel& t) {
         t.connect_result = std::unexpected("Xray TUN adapter did not become ready");
       },
       true},
      {"a connect that brought a tunnel up and could not record it", "connect",
       [&](FakeTunnel& t) { t.connect_recorded = unwritten; }, false},
      {"a connect refused before it touched the session", "connect",
       [](FakeTunnel& t) {
         t.replaces_session = false;
         t.connect_result = std::unexpected("could not read product tunnel request: not found");
       },
       false},
      {"a request that is none", "not json", [](FakeTunnel&) {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpcHarness h;
    c.arrange(h.tunnel);
    const auto request = h.dir / "r.json";
    platform::write_file_atomic(request, "{}");
    h.checked = !c.checked;
    if (c.request == "connect") {
      h.connect_to(request);
      // The loop's flag reaches the connect, which stops at its next wait once it is set.
      EXPECT_EQ(h.tunnel.last_stop, &h.stop_asked);
    } else {
      h.send(c.request);
    }
    EXPECT_EQ(h.checked, c.checked);
    EXPECT_FALSE(platform::path_exists(h.runtime));
  }
}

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

// Only a valid status request is a query and only a valid disconnect stops a running connect; the
// rest (a connect, whatever cannot be read) is a change that takes its turn.
TEST(IpcRequest, WhatEachRequestDoesToTheTunnel) {
  struct Case {
    const char* request;
    RequestKind kind;
  };
  const std::vector<Case> cases = {
      {R"({"command":"status"})", RequestKind::Query},
      {R"({"command":"status","requestPath":"x"})", RequestKind::Query},
      {R"({"command":"disconnect"})", RequestKind::Disconnect},
      {R"({"command":"connect","requestPath":"C:\\r.json"})", RequestKind::Change},
      {R"({"command":"Status"})", RequestKind::Change},
      {R"({"command":"disconnect"} x)", RequestKind::Change},
      {"not json", RequestKind::Change},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(request_kind(c.request), c.kind);
  }
}

// A status asked while a change runs: the stored status as it stands, none stored the idle
// answer, with no operation run and no file written. A stored "connected" is answered only of a
// session whose record exists (a change removes it before it takes the session down: the session
// is not running then), marked for another user's client as a checked one is, and only while a
// checked status stands behind the store; otherwise the store gives no answer and the status waits
// for its turn.
TEST(IpcRequest, TheStoreTellsOnlyWhatIsTrue) {
  const std::string other_session =
      R"({"tunnelMode":"full","transport":"XRAY","engines":["xray"],"splitRelay":null,)"
      R"("connectedBy":"uid 1001"})";
  const TunnelStatus up = make_status(TunnelState::Connected, "Kivo product tunnel up");
  const std::string up_line = R"({"status":"connected","message":"Kivo product tunnel up"})";
  const std::string idle = R"({"status":"idle","message":"Kivo product tunnel service is idle"})";
  const std::string not_running =
      R"({"status":"idle","message":"Kivo product tunnel process is not running"})";
  struct Case {
    const char* name;
    std::optional<TunnelStatus> stored;
    bool session;
    std::string user;
    bool fresh;
    std::optional<std::string> reply;
  };
  const std::vector<Case> cases = {
      {"nothing stored", std::nullopt, false, "uid 1000", false, idle},
      {"a stored error, however old", make_status(TunnelState::Error, "down"), false, "uid 1000",
       false, R"({"status":"error","message":"down"})"},
      {"the client's own session, fresh", up, true, "uid 1001", true, up_line},
      {"another user's session, fresh", up, true, "uid 1000", true,
       R"({"status":"connected","message":"Kivo product tunnel up","connectedByOtherUser":true})"},
      {"a session unchecked for too long", up, true, "uid 1001", false, std::nullopt},
      {"a session whose record a change removed", up, false, "uid 1000", true, not_running},
      {"the same, however old", up, false, "uid 1000", false, not_running},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IpcHarness h;
    IpcContext ctx{h.tunnel, h.runtime};
    if (c.stored) {
      ASSERT_TRUE(write_status_file(h.runtime, *c.stored));
    }
    if (c.session) platform::write_file_atomic(h.runtime / kSessionFileName, other_session);
    EXPECT_EQ(stored_status_reply(ctx, c.user, c.fresh), c.reply);
    EXPECT_TRUE(h.tunnel.calls.empty());
    if (!c.stored) {
      EXPECT_FALSE(platform::path_exists(h.runtime));
    }
  }
}

}  // namespace
}  // namespace kivo::service

#pragma once
// A tunnel whose operations answer from fields and log their calls in order.
#include <atomic>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kivo/platform/paths.hpp"
#include "program/program.hpp"

namespace kivo::service::testing {

class FakeTunnel final : public TunnelOperations {
 public:
  std::expected<TunnelStatus, std::string> connect_result =
      make_status(TunnelState::Connected, "Kivo product tunnel started in full mode over XRAY");
  TunnelStatus disconnect_result =
      make_status(TunnelState::Idle, "Kivo product tunnel disconnected");
  TunnelStatus status_result =
      make_status(TunnelState::Idle, "Kivo product tunnel service is idle");
  std::optional<std::string> status_connected_by;  // who the status says connected the session
  std::expected<void, std::string> stop_engines_result;
  std::function<void()> on_connect;  // runs inside connect
  bool replaces_session = true;      // false: refused before the running session was touched
  // What the operations say they recorded in the status file.
  std::expected<void, std::string> connect_recorded;
  std::expected<void, std::string> disconnect_recorded;
  std::expected<void, std::string> status_recorded;
  std::vector<std::string> calls;
  // What the last connect's caller allowed and what its reader gave for the request file.
  bool last_keeps_split = false;
  std::optional<std::string> last_user;
  std::optional<std::expected<std::string, platform::FileError>> last_read;
  const std::atomic<bool>* last_stop = nullptr;

  ConnectOutcome connect(const std::filesystem::path& path, const ConnectCaller& caller) override {
    calls.push_back("connect " + platform::path_to_utf8(path));
    last_keeps_split = caller.keeps_split_running;
    last_user = caller.user;
    last_read = caller.read_request(path);
    last_stop = caller.stop;
    if (on_connect) on_connect();
    return {connect_result, replaces_session,
            replaces_session ? connect_recorded : std::expected<void, std::string>{}};
  }
  StatusAnswer disconnect() override {
    calls.push_back("disconnect");
    return {disconnect_result, std::nullopt, disconnect_recorded};
  }
  StatusAnswer status() override {
    calls.push_back("status");
    return {status_result, status_connected_by, status_recorded};
  }
  void remove_wfp_objects() override { calls.push_back("remove wfp"); }
  void stop_split_runtime() override { calls.push_back("stop split"); }
  std::expected<void, std::string> stop_engines() override {
    calls.push_back("stop engines");
    return stop_engines_result;
  }
};

}  // namespace kivo::service::testing

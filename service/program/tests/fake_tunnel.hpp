#pragma once
// A tunnel whose operations answer from fields and log their calls in order.
#include <functional>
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
  std::expected<void, std::string> stop_engines_result;
  std::function<void()> on_connect;  // runs inside connect
  std::vector<std::string> calls;

  std::expected<TunnelStatus, std::string> connect(const std::filesystem::path& path) override {
    calls.push_back("connect " + platform::path_to_utf8(path));
    if (on_connect) on_connect();
    return connect_result;
  }
  TunnelStatus disconnect() override {
    calls.push_back("disconnect");
    return disconnect_result;
  }
  TunnelStatus status() override {
    calls.push_back("status");
    return status_result;
  }
  void remove_wfp_objects() override { calls.push_back("remove wfp"); }
  void stop_split_runtime() override { calls.push_back("stop split"); }
  std::expected<void, std::string> stop_engines() override {
    calls.push_back("stop engines");
    return stop_engines_result;
  }
};

}  // namespace kivo::service::testing

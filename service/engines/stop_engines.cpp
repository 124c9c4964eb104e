#include <chrono>
#include <string>

#include "common/common.hpp"
#include "engines/engines.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

constexpr int kExitTries = 50;
constexpr std::chrono::milliseconds kExitPause{100};

}  // namespace

std::expected<std::uint32_t, std::string> parse_pid(std::string_view text) {
  text = platform::trim(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::string("cannot parse a number from empty text"));
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("invalid digit in number"));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) {
      return std::unexpected(std::string("number too large for an unsigned 32-bit value"));
    }
  }
  return static_cast<std::uint32_t>(value);
}

bool engine_process_matches(const ServiceContext& ctx, const EngineSpec& engine,
                            std::uint32_t pid) {
  auto image = ctx.image_name ? ctx.image_name(pid) : platform::process_image_name(pid);
  if (!image) return false;
  if (platform::ascii_iequals(*image, engine.program) ||
      platform::ascii_iequals(*image, engine.suffixed)) {
    return true;
  }
  // An engine found through its environment variable runs under whatever name that file has.
  auto env = platform::get_env(engine.env_var);
  if (env.kind != platform::EnvValue::Kind::Set || env.value.empty()) return false;
  return platform::ascii_iequals(*image, platform::windows_file_name(env.value));
}

std::expected<void, std::string> stop_engines(const ServiceContext& ctx) {
  std::string failures;
  auto record = [&](std::string text) {
    if (!failures.empty()) failures += "; ";
    failures += text;
  };
  for (const auto& engine : engine_table()) {
    auto pid_path = ctx.runtime / engine.pid_file;
    if (!platform::path_exists(pid_path)) continue;
    std::string label(engine.stop_label);
    auto text = platform::read_file(pid_path);
    if (!text) {
      record("could not read " + label + " pid: " + text.error().text);
      continue;
    }
    auto pid = parse_pid(*text);
    if (!pid) {
      record("could not parse " + label + " pid: " + pid.error());
      continue;
    }
    // A pid file can outlive its engine and the id be reused; only the engine itself is ended.
    if (engine_process_matches(ctx, engine, *pid)) {
      platform::RunOptions quiet;
      quiet.stdin_mode = platform::StdinMode::Null;
      quiet.output = platform::OutputMode::Discard;
      quiet.hidden = true;
      (void)ctx.runner.run(ctx.tools.locate("taskkill"), {"/PID", std::to_string(*pid), "/T", "/F"},
                           quiet);
      for (int i = 0; i < kExitTries && process_is_running(ctx, *pid); ++i) {
        ctx.sleeper.sleep_for(kExitPause);
      }
    }
    (void)platform::remove_file(pid_path);
  }
  wait_for_tun_interface_gone(ctx);
  if (!failures.empty()) return std::unexpected(failures);
  return {};
}

}  // namespace kivo::service

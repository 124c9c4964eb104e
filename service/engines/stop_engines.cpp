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

std::optional<std::uint64_t> read_engine_start(const platform::Directory& runtime,
                                               const EngineSpec& engine) {
  auto text = runtime.read(engine.start_file);
  if (!text) return std::nullopt;
  return platform::parse_decimal(platform::trim(*text));
}

void remove_engine_records(const platform::Directory& runtime, const EngineSpec& engine) {
  (void)runtime.remove(engine.pid_file);
  (void)runtime.remove(engine.start_file);
}

bool engine_process_matches(const ServiceContext& ctx, const EngineSpec& engine, std::uint32_t pid,
                            std::optional<std::uint64_t> recorded_start) {
  // The creation time goes with the id: a process that was given a dead engine's id, whatever it
  // is named, was created later. A process whose creation time the service cannot have is taken
  // for no engine of its own either: the engines are the service's own children, whose times it
  // can always read (on Windows, as SYSTEM, those of every process but a protected one).
  if (!recorded_start) return false;
  const auto started = ctx.process_started(pid);
  if (!started || *started != *recorded_start) return false;
  auto image = ctx.image_name(pid);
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

std::expected<void, std::string> stop_engines(const ServiceContext& ctx,
                                              const RuntimeFolder& runtime) {
  std::string failures;
  auto record = [&](std::string text) {
    if (!failures.empty()) failures += "; ";
    failures += text;
  };
  // A folder that is not the service's own holds no pid file of the service's: nothing in it is
  // read, and no process it names is ended.
  for (const auto& engine : runtime ? engine_table() : std::span<const EngineSpec>{}) {
    std::string label(engine.stop_label);
    auto text = runtime->read(engine.pid_file);
    if (!text) {
      if (!text.error().not_found) {
        record("could not read " + label + " pid: " + text.error().text);
      }
      continue;
    }
    auto pid = parse_pid(*text);
    if (!pid) {
      record("could not parse " + label + " pid: " + pid.error());
      continue;
    }
    // A pid file can outlive its engine and the id be reused; only the engine itself is ended.
    if (engine_process_matches(ctx, engine, *pid, read_engine_start(*runtime, engine))) {
      (void)ctx.runner.run(ctx.tools.locate("taskkill"), {"/PID", std::to_string(*pid), "/T", "/F"},
                           quiet_run());
      for (int i = 0; i < kExitTries && process_is_running(ctx, *pid); ++i) {
        ctx.sleeper.sleep_for(kExitPause);
      }
    }
    remove_engine_records(*runtime, engine);
  }
  wait_for_tun_interface_gone(ctx);
  if (!failures.empty()) return std::unexpected(failures);
  return {};
}

}  // namespace kivo::service

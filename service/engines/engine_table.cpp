/*
 * Keeps the per-engine names, files and message texts in one constant table, and builds the
 * command line that each engine expects. Other code asks for a row by kind or walks the whole
 * table, so a file name is the same when an engine is started and when it is stopped.
 */
#include <array>

#include "engines/engines.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

// The values are positional and follow the field order of EngineSpec; since nearly all are string
// views, two swapped ones would still compile. The configuration names also exist as constants in
// engines.hpp and must agree with them.
constexpr std::array<EngineSpec, 3> kEngines{{
    {EngineKind::Xray, "xray", "xray.exe", "xray-x86_64-pc-windows-msvc.exe", "KIVO_XRAY_PATH",
     "product-xray-tun.json", "product-xray-stdout.log", "product-xray-stderr.log",
     "product-xray.pid", "product-xray.started", "Xray TUN", "product Xray",
     "xray.exe was not found for product tunnel"},
    {EngineKind::Tuic, "tuic", "tuic.exe", "tuic-x86_64-pc-windows-msvc.exe", "KIVO_TUIC_PATH",
     "product-tuic.json", "product-tuic-stdout.log", "product-tuic-stderr.log", "product-tuic.pid",
     "product-tuic.started", "TUIC", "TUIC", "tuic.exe was not found for product tunnel"},
    {EngineKind::Hysteria, "hysteria", "hysteria.exe", "hysteria-x86_64-pc-windows-msvc.exe",
     "KIVO_HYSTERIA_PATH", "product-hysteria.json", "product-hysteria-stdout.log",
     "product-hysteria-stderr.log", "product-hysteria.pid", "product-hysteria.started", "Hysteria2",
     "Hysteria2", "hysteria.exe was not found for product tunnel"},
}};

}  // namespace

std::span<const EngineSpec> engine_table() {
  return kEngines;
}

const EngineSpec& engine_spec(EngineKind kind) {
  for (const auto& engine : kEngines) {
    if (engine.kind == kind) return engine;
  }
  // Reached only for a kind without a row; the returned reference is valid even then.
  return kEngines[0];
}

std::vector<std::string> engine_arguments(EngineKind kind, const std::filesystem::path& config) {
  std::string path = platform::path_to_utf8(config);
  switch (kind) {
    case EngineKind::Xray:
      return {"run", "-config", path};
    case EngineKind::Tuic:
      return {"-c", path};
    case EngineKind::Hysteria:
      return {"client", "-c", path, "--disable-update-check"};
  }
  // Only a value outside the enumerators gets here.
  return {};
}

}  // namespace kivo::service

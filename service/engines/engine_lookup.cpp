/*
 * Finds an engine's program file by building an ordered list of possible paths and returning the
 * first one that exists. The order of the list is therefore the precedence, and inserting a path
 * earlier can change which program is started. Names and the error text come from the engine's
 * EngineSpec row.
 */
#include <string>
#include <vector>

#include "engines/engines.hpp"
#include "kivo/platform/env.hpp"
#include "kivo/platform/files.hpp"
#include "kivo/platform/paths.hpp"

namespace kivo::service {
namespace {

// SRC\bin\N\N.exe, SRC\bin\N-x86_64-pc-windows-msvc.exe, bin\N\N.exe,
// bin\N-x86_64-pc-windows-msvc.exe, under `base`.
void add_development_paths(std::vector<std::filesystem::path>& out,
                           const std::filesystem::path& base, const EngineSpec& engine) {
  // With base B, Xray is looked for under B/client/bin before B/bin, and in each the plain name in
  // its own folder comes before the suffixed name.
  for (auto root : {base / kAppSourceFolder, base}) {
    out.push_back(root / "bin" / engine.stem / engine.program);
    out.push_back(root / "bin" / engine.suffixed);
  }
}

std::vector<std::filesystem::path> candidates(const ServiceContext& ctx, const EngineSpec& engine) {
  std::vector<std::filesystem::path> out;
  auto env = platform::get_env(engine.env_var);
  // Goes first so that it overrides the rest. If it names a path that does not exist, the search
  // simply goes on with the next candidate.
  if (env.kind == platform::EnvValue::Kind::Set) out.push_back(platform::path_from_utf8(env.value));
  if (ctx.program_dir) {
    const auto& dir = *ctx.program_dir;
    out.push_back(dir / engine.program);
    out.push_back(dir / engine.suffixed);
    for (auto folder = dir;;) {
      add_development_paths(out, folder, engine);
      if (engine.plain_name_in_parents) out.push_back(folder / engine.program);
      auto parent = folder.parent_path();
      if (parent.empty() || parent == folder) break;
      folder = parent;
    }
  }
  add_development_paths(out, ctx.current_dir, engine);
  out.push_back(ctx.current_dir / engine.program);
  return out;
}

}  // namespace

std::expected<std::filesystem::path, std::string> find_engine_exe(const ServiceContext& ctx,
                                                                  const EngineSpec& engine) {
  for (const auto& path : candidates(ctx, engine)) {
    if (platform::path_exists(path)) return path;
  }
  return std::unexpected(std::string(engine.not_found));
}

std::expected<std::filesystem::path, std::string> find_xray_exe(const ServiceContext& ctx) {
  return find_engine_exe(ctx, engine_spec(EngineKind::Xray));
}

}  // namespace kivo::service

/*
 * Builds a tunnel context for tests by taking each facility from an override when one is given and
 * from the base context otherwise.
 */
#pragma once
// A context made of another with some of its facilities replaced (its references cannot be
// reseated), for tests that mix real facilities and fakes.
#include "kivo/tunnel/context.hpp"

namespace kivo::client::testing {

// A null pointer means the base's facility is kept. The struct owns nothing, so whatever it points
// to must outlive the mixed context.
struct ContextParts {
  platform::ProcessRunner* runner = nullptr;
  platform::ToolLocator* tools = nullptr;
  platform::Sleeper* sleeper = nullptr;
  platform::KnownFolders* folders = nullptr;
  platform::Registry* registry = nullptr;
  platform::WindowList* windows = nullptr;
  platform::ProcessList* processes = nullptr;
};

// Both arms of each conditional are lvalues, so the result refers to the caller's objects and
// copies none. Members missing from the list get their own defaults, not the base's values; a
// caller needing others sets them on the result.
inline TunnelContext mixed_context(const TunnelContext& base, const ContextParts& parts) {
  TunnelContext mixed{
      .runner = parts.runner ? *parts.runner : base.runner,
      .tools = parts.tools ? *parts.tools : base.tools,
      .clock = base.clock,
      .sleeper = parts.sleeper ? *parts.sleeper : base.sleeper,
      .env = base.env,
      .folders = parts.folders ? *parts.folders : base.folders,
      .registry = parts.registry ? *parts.registry : base.registry,
      .windows = parts.windows ? *parts.windows : base.windows,
      .processes = parts.processes ? *parts.processes : base.processes,
      .protector = base.protector,
      .uuids = base.uuids,
      .open_pipe = base.open_pipe,
      .service_process_id = base.service_process_id,
      .port_listeners = base.port_listeners,
      .process_started = base.process_started,
      .program_path = base.program_path,
      .pipe_name = base.pipe_name,
      .pipe_timeout = base.pipe_timeout,
      .connectivity_check_url = base.connectivity_check_url,
  };
  return mixed;
}

}  // namespace kivo::client::testing

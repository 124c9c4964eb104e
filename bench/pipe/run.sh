#!/usr/bin/env bash
# The status round trip over the pipe, with the real service on its stand-in tools.
#   run.sh BUILD_DIR [rounds]
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [rounds]}
rounds=${2:-${KIVO_PIPE_BENCH_ROUNDS:-2000}}
bin="$build/bench/pipe/pipe_bench"
[ -x "$bin" ] || { echo "pipe_bench not built" >&2; exit 1; }
# The recording stand-ins first, so that every route or tasklist a status starts is counted.
"$bin" "$build/service/kivo-tunnel-service" "$build/testing/tools/bin" "$build/service-standins" \
  "$build/standin-tools" --rounds "$rounds"
# The same while sixteen clients that never write loop on the pipe: every round trip within 1 s.
"$bin" "$build/service/kivo-tunnel-service" "$build/testing/tools/bin" "$build/service-standins" \
  "$build/standin-tools" --rounds "$rounds" --silent 16

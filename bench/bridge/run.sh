#!/usr/bin/env bash
# get_app_state through kivo-client-bridge, one call at a time: median, p99 (under 50 ms) and max.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
"$build/bench/bridge/bridge_bench" "$build/client/bridge/kivo-client-bridge" 500

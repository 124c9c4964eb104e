#!/usr/bin/env bash
# get_app_state through kivo-client-bridge, one call at a time: p50, p99 (under 50 ms) and max;
# first with no tunnel service, then with the service idle behind its pipe on the stand-in tools.
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR}
bin="$build/bench/bridge/bridge_bench"
bridge="$build/client/bridge/kivo-client-bridge"
status=0
"$bin" "$bridge" 500 || status=1
"$bin" "$bridge" 500 --service "$build/service/kivo-tunnel-service" "$build/testing/tools/bin" \
  "$build/service-standins" "$build/standin-tools" || status=1
exit $status

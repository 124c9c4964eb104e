#!/usr/bin/env bash
# The client's memory, first paint and page sizes beside the same page in Chromium's app mode
# (client_bench.py says how each is measured). get_app_state's latency is bench/bridge.
#   run.sh BUILD_DIR [--runs N]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?usage: run.sh BUILD_DIR [--runs N]}
shift
exec python3 "$here/client_bench.py" "$build" "$@"

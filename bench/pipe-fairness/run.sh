#!/usr/bin/env bash
# Another user's status and disconnect answers while 8, then 24, clients of one user loop connects.
#   run.sh BUILD_DIR [seconds]
# As root it runs in network, mount and process namespaces of its own: the engines' loopback ports
# are fixed, and the stand-in route tool shows the adapter while any xray.exe runs, so engines of
# anything else on the machine (tests, another checkout) would lengthen every connect.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [seconds]}" && pwd)
seconds=${2:-${KIVO_PIPE_FAIRNESS_SECONDS:-60}}
bin="$build/bench/pipe-fairness/pipe_fairness_bench"
[ -x "$bin" ] || { echo "pipe_fairness_bench not built" >&2; exit 1; }
if [ "$(id -u)" -eq 0 ] && [ -z "${KIVO_PIPE_FAIRNESS_ALONE:-}" ] && command -v unshare >/dev/null &&
   unshare -n -m -p -f --mount-proc true 2>/dev/null; then
  exec env KIVO_PIPE_FAIRNESS_ALONE=1 unshare -n -m -p -f --mount-proc \
    bash -c 'ip link set lo up 2>/dev/null || true; exec bash "$0" "$@"' "$0" "$build" "$seconds"
fi
status=0
for clients in 8 24; do
  "$bin" "$build" --clients "$clients" --seconds "$seconds" || status=1
done
exit $status

#!/usr/bin/env bash
# Another user's status and disconnect answers while one user's clients load the pipe: 40 looping
# connects, 16 that write a connect and close, and 40 of a mixed load.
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
for load in loop:40 write-close:16 mixed:40; do
  "$bin" "$build" --load "${load%%:*}" --clients "${load##*:}" --seconds "$seconds" || status=1
done
exit $status

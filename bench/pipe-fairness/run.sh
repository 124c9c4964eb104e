#!/usr/bin/env bash
# Another user's status and disconnect answers while two and four other users load the pipe
# (16 clients each writing a connect and closing at once, 16 looping connects, 20 of a mixed
# load), and while one user loops full connects whose probes answer just inside curl's time-out.
#   run.sh BUILD_DIR [seconds]
# The whole run takes two cores, as CI gives it (KIVO_PIPE_FAIRNESS_ALL_CORES=1: every core).
# As root it runs in network, mount and process namespaces of its own: the engines' loopback ports
# are fixed, and the stand-in route tool shows the adapter while any xray.exe runs, so engines of
# anything else on the machine (tests, another checkout) would lengthen every connect.
set -euo pipefail
build=$(cd "${1:?usage: run.sh BUILD_DIR [seconds]}" && pwd)
seconds=${2:-${KIVO_PIPE_FAIRNESS_SECONDS:-60}}
bin="$build/bench/pipe-fairness/pipe_fairness_bench"
[ -x "$bin" ] || { echo "pipe_fairness_bench not built" >&2; exit 1; }
if [ -z "${KIVO_PIPE_FAIRNESS_ALL_CORES:-}" ] && [ -z "${KIVO_PIPE_FAIRNESS_PINNED:-}" ] &&
   command -v taskset >/dev/null; then
  # The first two cores this run may use, from its affinity list ("0-3,8-11").
  two=$(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
        while IFS=- read -r first last; do seq "$first" "${last:-$first}"; done | head -2 | paste -sd,)
  [ -n "$two" ] && exec env KIVO_PIPE_FAIRNESS_PINNED=1 taskset -c "$two" bash "$0" "$build" "$seconds"
fi
if [ "$(id -u)" -eq 0 ] && [ -z "${KIVO_PIPE_FAIRNESS_ALONE:-}" ] && command -v unshare >/dev/null &&
   unshare -n -m -p -f --mount-proc true 2>/dev/null; then
  exec env KIVO_PIPE_FAIRNESS_ALONE=1 unshare -n -m -p -f --mount-proc \
    bash -c 'ip link set lo up 2>/dev/null || true; exec bash "$0" "$@"' "$0" "$build" "$seconds"
fi
status=0
for users in 2 4; do
  for load in write-close:16 loop:16 mixed:20; do
    "$bin" "$build" --users "$users" --load "${load%%:*}" --clients "${load##*:}" \
      --seconds "$seconds" || status=1
  done
done
"$bin" "$build" --users 1 --slow-probe --seconds "$seconds" || status=1
exit $status

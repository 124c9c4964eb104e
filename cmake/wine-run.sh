#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix that belongs to the build tree.
# The prefix is made on first use; a lock keeps parallel test runs from racing on it.
#   wine-run.sh <program> [args...]
#   wine-run.sh --server <build folder> up|down   one Wine server for a whole test run: made ready
#                                                 and kept until "down" (scripts/dev test does it)
set -euo pipefail
server=
if [ "${1:-}" = --server ]; then
  server=$3
  exe="$2/CMakeCache.txt"
else
  exe="$1"; shift
fi
dir=$(cd "$(dirname "$exe")" && pwd)
root="$dir"
while [ "$root" != "/" ] && [ ! -f "$root/CMakeCache.txt" ]; do root=$(dirname "$root"); done
[ -f "$root/CMakeCache.txt" ] || root="$dir"
export WINEPREFIX="${KIVO_WINEPREFIX:-$root/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
if [ "$server" = down ]; then
  wineserver -k 2>/dev/null || true
  exit 0
fi

# Wine's own background processes (the server, services.exe, explorer.exe, ...) must not hold on to
# the test runner's output pipe, or ctest waits for them long after the test ended. They are started
# here with null standard handles; the server stays a short while after its last client.
# KIVO_WINE_GRAPHICS=x11 (with DISPLAY set, e.g. by an Xvfb wrapper) gives a prefix of its own a
# real screen, for tests that need one larger than the null driver's 1024 x 768.
export KIVO_WINE_GRAPHICS="${KIVO_WINE_GRAPHICS:-null}"
flock -o "$WINEPREFIX.lock" bash -c '
  # There is no display: the null display driver of Wine still lets tests create and list windows.
  # It is set before Wine first settles; a prefix made earlier takes it when Wine next restarts.
  marker="$WINEPREFIX/.kivo-null-display"
  [ "$KIVO_WINE_GRAPHICS" = null ] || marker="$WINEPREFIX/.kivo-display-$KIVO_WINE_GRAPHICS"
  null_display() { wine reg add "HKCU\\Software\\Wine\\Drivers" /v Graphics /d "$KIVO_WINE_GRAPHICS" /f; }
  if [ ! -f "$WINEPREFIX/.kivo-ready" ]; then
    wineboot --init
    null_display
    wineserver -w
    touch "$WINEPREFIX/.kivo-ready" "$marker"
  fi
  if [ ! -f "$marker" ]; then
    null_display
    touch "$marker"
  fi
  # A server kept for the whole run (wine-run.sh --server ... up) stays; else it lingers a little
  # after its last client, so programs run one after another share it.
  if [ "$1" = up ]; then wineserver -p; else wineserver -p 15; fi || true
  wine cmd.exe /c exit || true
' kivo-wine "$server" </dev/null >/dev/null 2>&1 || true
[ "$server" = up ] && exit 0
# A console child can make Wine start a helper (conhost) that outlives the test. The test's output
# therefore goes to files that are copied out when it ends, so nothing left behind holds the pipe.
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
rc=0
wine "$exe" "$@" >"$out" 2>"$err" || rc=$?
cat "$out"
cat "$err" >&2
exit $rc

#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix that belongs to the build tree.
# The prefix is made on first use; a lock keeps parallel test runs from racing on it.
set -euo pipefail
exe="$1"; shift
dir=$(cd "$(dirname "$exe")" && pwd)
root="$dir"
while [ "$root" != "/" ] && [ ! -f "$root/CMakeCache.txt" ]; do root=$(dirname "$root"); done
[ -f "$root/CMakeCache.txt" ] || root="$dir"
export WINEPREFIX="${KIVO_WINEPREFIX:-$root/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
if [ ! -f "$WINEPREFIX/.kivo-ready" ]; then
  mkdir -p "$WINEPREFIX"
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/.kivo-ready" ]; then
    wineboot --init >/dev/null 2>&1 || true
    wineserver -w || true
    touch "$WINEPREFIX/.kivo-ready"
  fi
  flock -u 9
fi
exec wine "$exe" "$@"

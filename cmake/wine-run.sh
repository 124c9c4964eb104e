#!/usr/bin/env bash
# Runs a Windows program under Wine in a prefix that belongs to the build tree.
# The prefix is made on first use; a lock keeps parallel test runs from racing on it.
#   wine-run.sh <program> [args...]
#   wine-run.sh --server <build folder> up|down   one Wine server for a whole test run: made ready
#                                                 and kept until "down" (scripts/dev test does it);
#                                                 "down" ends every prefix of the build folder
#   wine-run.sh --server <build folder> check     lists the Wine processes of the build folder's
#                                                 prefixes still alive; fails when there are any
set -euo pipefail

# The prefixes of a build folder: every one its runs used (listed in .kivo-wineprefixes as they
# are made ready) and any wineprefix* folder in it.
build_prefixes() {
  local root=$1 p
  {
    [ -f "$root/.kivo-wineprefixes" ] && cat "$root/.kivo-wineprefixes"
    for p in "$root"/wineprefix*; do
      [ -d "$p" ] && (cd "$p" && pwd -P)
    done
  } | sort -u
}

# The processes of Wine (its servers and every Windows process) whose WINEPREFIX is one of the
# given prefixes, as "pid command line". Judged by each process's own environment, so the Wine of
# another checkout or user on the machine is never counted.
prefix_processes() {
  local -A wanted=()
  local p d kv prefix exe
  for p in "$@"; do wanted[$p]=1; done
  for d in /proc/[0-9]*; do
    prefix=
    while IFS= read -r -d '' kv; do
      [[ $kv == WINEPREFIX=* ]] && { prefix=${kv#WINEPREFIX=}; break; }
    done 2>/dev/null <"$d/environ" || true
    [ -n "$prefix" ] || continue
    prefix=${prefix%/}
    [ -n "${wanted[$prefix]:-}" ] || prefix=$(realpath -m "$prefix" 2>/dev/null || true)
    [ -n "${wanted[$prefix]:-}" ] || continue
    exe=$(readlink "$d/exe" 2>/dev/null) || continue
    case "${exe##*/}" in wine*) ;; *) continue ;; esac
    printf '%s %s\n' "${d#/proc/}" "$(tr '\0' ' ' <"$d/cmdline" 2>/dev/null)"
  done
}

if [ "${1:-}" = --server ] && [ "${3:-}" != up ]; then
  root=$(cd "$2" && pwd -P)
  mapfile -t prefixes < <(build_prefixes "$root")
  [ ${#prefixes[@]} -gt 0 ] || exit 0
  if [ "$3" = down ]; then
    # The server of each prefix saves its registry and ends its clients (wineserver -k waits for
    # that); whatever was not one of them, or outlives the server, is killed after 2 s, until
    # nothing of the prefixes is left or 10 s have passed.
    for p in "${prefixes[@]}"; do
      WINEPREFIX=$p wineserver -k </dev/null >/dev/null 2>&1 || true
    done
    for i in $(seq 1 50); do
      left=$(prefix_processes "${prefixes[@]}")
      [ -n "$left" ] || exit 0
      [ "$i" -le 10 ] || kill -KILL $(cut -d' ' -f1 <<<"$left") 2>/dev/null || true
      sleep 0.2
    done
    exit 0
  fi
  [ "$3" = check ] || { echo "wine-run.sh: unknown server command: $3" >&2; exit 2; }
  left=$(prefix_processes "${prefixes[@]}")
  [ -z "$left" ] && exit 0
  echo "Wine processes of $root's prefixes still alive:" >&2
  printf '%s\n' "$left" >&2
  exit 1
fi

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
# Listed for "down", which ends every prefix that the build's runs used.
list="$root/.kivo-wineprefixes"
prefix=$(cd "$WINEPREFIX" && pwd -P)
if ! grep -qxF "$prefix" "$list" 2>/dev/null; then
  ( flock 9; grep -qxF "$prefix" "$list" 2>/dev/null || printf '%s\n' "$prefix" >>"$list" ) 9>>"$list.lock"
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

#!/usr/bin/env bash
# get_app_state through kivo-client-bridge, one call at a time: p50, p99 (goal: under 10 ms), max
# and the processes the calls start (goal: none); with no tunnel service, then with the service
# idle and asked through its pipe. First the Linux build (the service on the stand-in tools), then
# the Windows build's kivo-client-bridge.exe under Wine (the service as a Windows service of a
# Wine prefix of its own).
#   run.sh LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]   (default: the windows folder beside the first)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh LINUX_BUILD_DIR [WINDOWS_BUILD_DIR]}" && pwd)
win=${2:-${KIVO_WINDOWS_BUILD:-$(dirname "$build")/windows}}
calls=${KIVO_BRIDGE_BENCH_CALLS:-500}
bin="$build/bench/bridge/bridge_bench"
count="$build/bench/bridge/libbridge_spawn_count.so"
bridge="$build/client/bridge/kivo-client-bridge"
status=0
"$bin" --bridge "$bridge" --calls "$calls" --label "(Linux build)" --preload "$count" || status=1
"$bin" --bridge "$bridge" --calls "$calls" --label "(Linux build)" --preload "$count" \
  --service "$build/service/kivo-tunnel-service" "$build/testing/tools/bin" \
  "$build/service-standins" "$build/standin-tools" || status=1

if [ ! -f "$win/client/bridge/kivo-client-bridge.exe" ] || [ ! -f "$win/bench/bridge/bridge_job_launcher.exe" ]; then
  echo "no Windows build in $win (kivo-client-bridge.exe, bridge_job_launcher.exe): Windows figures not measured" >&2
  exit 1
fi
win=$(cd "$win" && pwd)
export WINEPREFIX="$win/bench-wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$WINEPREFIX"
if [ ! -f "$WINEPREFIX/.kivo-ready" ]; then
  { wineboot --init && wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f &&
    wineserver -w; } </dev/null >/dev/null 2>&1
  touch "$WINEPREFIX/.kivo-ready"
fi
service=KivoTunnelService
cleanup() {
  wine sc stop "$service" </dev/null >/dev/null 2>&1 || true
  wine sc delete "$service" </dev/null >/dev/null 2>&1 || true
  wineserver -k || true
}
trap cleanup EXIT
# The prefix's services live as long as its server: kept up for the run, ended afterwards.
wineserver -p
launcher="$win/bench/bridge/bridge_job_launcher.exe"
winbridge="$win/client/bridge/kivo-client-bridge.exe"
wine sc delete "$service" </dev/null >/dev/null 2>&1 || true
"$bin" --bridge "$winbridge" --calls "$calls" --label "(Windows build under Wine)" \
  --wine "$launcher" || status=1

svc=$(winepath -w "$win/service/kivo-tunnel-service.exe" 2>/dev/null)
# The service's status file, wherever the prefix gives the service its ProgramData: none before
# it starts, so the one a first call makes it write is the service's own.
find "$WINEPREFIX/drive_c" -path '*/KivoVPN/runtime/product-tunnel-status.json' -delete
wine sc create "$service" binPath= "$svc run-service" </dev/null >/dev/null 2>&1
wine sc start "$service" </dev/null >/dev/null 2>&1 || true
running=0
for _ in $(seq 1 100); do
  if wine sc query "$service" 2>/dev/null | grep -q RUNNING; then running=1; break; fi
  sleep 0.2
done
if [ $running -ne 1 ]; then
  echo "the Windows service did not start under Wine" >&2
  exit 1
fi
echo '{"id":0,"cmd":"get_app_state","args":{}}' |
  KIVO_TUNNEL_SERVICE_PATH="$svc" wine "$winbridge" >/dev/null 2>&1 || true
status_file=$(find "$WINEPREFIX/drive_c" -path '*/KivoVPN/runtime/product-tunnel-status.json' | head -n 1)
if [ -z "$status_file" ]; then
  echo "the Windows service wrote no status file under Wine" >&2
  exit 1
fi
"$bin" --bridge "$winbridge" --calls "$calls" --label "(Windows build under Wine)" \
  --wine "$launcher" --service-path "$svc" --status-file "$status_file" || status=1
exit $status

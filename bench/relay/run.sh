#!/usr/bin/env bash
# The split relay against redsocks, side by side, on the same path to the same SOCKS5 server, with
# the direct path as the ceiling and the SOCKS5 server reached by the client itself (no relay) as
# the floor of every relayed path; behind the fast server also 10,000 connections held at once
# through our relay. Two rounds, each in a fresh network namespace of its own: behind
# microsocks, and behind a SOCKS5 server of the benchmark's own with 64 KiB copies, which shows the
# relays' own ceiling that microsocks' small copy loop hides. In the namespace iptables REDIRECT
# rules send the client's connections (from 127.0.0.2) to either relay; our relay reads the
# original destination with SO_ORIGINAL_DST, as redsocks does.
#   run.sh BUILD_DIR [scale]     scale multiplies the amount of work (default 1)
set -euo pipefail
build=${1:?usage: run.sh BUILD_DIR [scale]}
scale=${2:-${KIVO_BENCH_SCALE:-1}}
bin="$build/bench/relay/relay_bench"
[ -x "$bin" ] || { echo "relay_bench not built" >&2; exit 1; }
for tool in microsocks redsocks iptables unshare ip; do
  command -v "$tool" >/dev/null || { echo "relay bench needs $tool (scripts/dev setup)" >&2; exit 1; }
done

if [ -z "${KIVO_RELAY_BENCH_UPSTREAM:-}" ]; then
  unshare --net true 2>/dev/null || { echo "relay bench needs root for a network namespace" >&2; exit 1; }
  status=0
  for upstream in ${KIVO_RELAY_BENCH_UPSTREAMS:-microsocks own}; do
    KIVO_RELAY_BENCH_UPSTREAM=$upstream unshare --net --fork -- "$0" "$build" "$scale" || status=1
  done
  exit $status
fi

# --- inside a namespace: one upstream ----------------------------------------------------------
ip link set lo up
# Many short connections in a row: reuse TIME_WAIT ports and widen the range (this namespace only).
echo 1 >/proc/sys/net/ipv4/tcp_tw_reuse
echo "10000 65000" >/proc/sys/net/ipv4/ip_local_port_range
# Ten thousand connections held at once need 20,000 descriptors in the relay alone (two sockets
# each), more than some sandboxes' hard limit allows a process; the hold test then holds what fits.
ulimit -n 1048576 2>/dev/null || ulimit -n "$(ulimit -Hn)"

socks=10080 redsocks_port=12345 direct=20001 via_kivo=20002 via_redsocks=20003
work=$(mktemp -d)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Our servers end when this shell closes the pipe they read (or after 15 minutes).
mkfifo "$work/alive"
"$bin" dest $direct $via_kivo $via_redsocks <"$work/alive" >"$work/dest.out" &
pids+=($!)
if [ "$KIVO_RELAY_BENCH_UPSTREAM" = microsocks ]; then
  name=microsocks
  microsocks -i 127.0.0.1 -p $socks >/dev/null 2>&1 &
  pids+=($!)
  echo ready >"$work/socks.out"
else
  name="a SOCKS5 server with 64 KiB copies"
  "$bin" socks $socks <"$work/alive" >"$work/socks.out" &
  pids+=($!)
fi
"$bin" kivo $socks <"$work/alive" >"$work/kivo.port" &
kivo_pid=$!
pids+=($kivo_pid)
exec 9>"$work/alive"

cat >"$work/redsocks.conf" <<CONF
base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables; }
redsocks { local_ip = 127.0.0.1; local_port = $redsocks_port; ip = 127.0.0.1; port = $socks; type = socks5; }
CONF
redsocks -c "$work/redsocks.conf" 2>"$work/redsocks.err" &
redsocks_pid=$!
pids+=($redsocks_pid)

for _ in $(seq 100); do
  [ -s "$work/kivo.port" ] && [ -s "$work/dest.out" ] && [ -s "$work/socks.out" ] && break
  sleep 0.05
done
kivo_port=$(head -n1 "$work/kivo.port")
[ -n "$kivo_port" ] || { echo "our relay did not start" >&2; exit 1; }
hold=20004  # answered by our SOCKS5 server itself, as an echo
for rule in "$via_kivo $kivo_port" "$via_redsocks $redsocks_port" "$hold $kivo_port"; do
  set -- $rule
  iptables -t nat -A OUTPUT -p tcp -s 127.0.0.2 -d 127.0.0.1 --dport "$1" -j REDIRECT --to-ports "$2"
done
sleep 0.2  # microsocks and redsocks bind

echo "-- behind $name (scale $scale)"
status=0
if [ -z "${KIVO_RELAY_BENCH_HOLD_ONLY:-}" ]; then
  "$bin" measure $direct $socks $via_kivo $via_redsocks "$kivo_pid" "$redsocks_pid" "$scale" || status=1
fi
if [ "$KIVO_RELAY_BENCH_UPSTREAM" = own ]; then
  want=${KIVO_RELAY_BENCH_CONCURRENT:-10000}
  fits=$((($(ulimit -n) - 200) / 2))
  if [ "$fits" -lt "$want" ]; then
    echo "descriptors per process here: $(ulimit -n), so at most $fits relayed connections at once"
    want=$fits
  fi
  "$bin" hold $hold "$kivo_pid" "$want" || status=1
fi
exit $status

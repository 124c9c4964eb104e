#!/usr/bin/env bash
# System calls per relayed connection, ours against redsocks': each relay runs under strace -c -f
# while COUNT connections in a row go through it (set up, one byte to the echo and back, closed),
# behind microsocks, in a network namespace of its own as run.sh sets one up.
#   syscalls.sh BUILD_DIR [count]
# KIVO_SYSCALLS_CLIENT may name another relay_bench to drive the connections (one that has the
# setups mode, when BUILD_DIR's relay is an older one's).
set -euo pipefail
build=${1:?usage: syscalls.sh BUILD_DIR [count]}
count=${2:-2000}
bin="$build/bench/relay/relay_bench"
[ -x "$bin" ] || { echo "relay_bench not built" >&2; exit 1; }
for tool in microsocks redsocks iptables unshare ip strace; do
  command -v "$tool" >/dev/null || { echo "needs $tool" >&2; exit 1; }
done
if [ -z "${KIVO_SYSCALLS_INSIDE:-}" ]; then
  KIVO_SYSCALLS_INSIDE=1 exec unshare --net --fork -- "$0" "$build" "$count"
fi

ip link set lo up
socks=10080 redsocks_port=12345 via_kivo=20002 via_redsocks=20003
work=$(mktemp -d)
pids=()
cleanup() {
  exec 9>&- 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
mkfifo "$work/alive"
"$bin" dest $via_kivo $via_redsocks <"$work/alive" >"$work/dest.out" &
pids+=($!)
microsocks -i 127.0.0.1 -p $socks >/dev/null 2>&1 &
pids+=($!)
strace -c -f -o "$work/kivo.strace" "$bin" kivo $socks <"$work/alive" >"$work/kivo.port" &
kivo_strace=$!
pids+=($kivo_strace)
exec 9>"$work/alive"
cat >"$work/redsocks.conf" <<CONF
base { log_debug = off; log_info = off; log = stderr; daemon = off; redirector = iptables; }
redsocks { local_ip = 127.0.0.1; local_port = $redsocks_port; ip = 127.0.0.1; port = $socks; type = socks5; }
CONF
strace -c -f -o "$work/redsocks.strace" redsocks -c "$work/redsocks.conf" 2>"$work/redsocks.err" &
redsocks_strace=$!
pids+=($redsocks_strace)
for _ in $(seq 200); do
  [ -s "$work/kivo.port" ] && [ -s "$work/dest.out" ] && break
  sleep 0.05
done
kivo_port=$(head -n1 "$work/kivo.port")
for rule in "$via_kivo $kivo_port" "$via_redsocks $redsocks_port"; do
  set -- $rule
  iptables -t nat -A OUTPUT -p tcp -s 127.0.0.2 -d 127.0.0.1 --dport "$1" -j REDIRECT --to-ports "$2"
done
sleep 0.5
client=${KIVO_SYSCALLS_CLIENT:-$bin}
"$client" setups $via_kivo "$count"
"$client" setups $via_redsocks "$count"
# Ending the relays makes strace write its tables.
exec 9>&-
kill -INT "$(pgrep -P "$redsocks_strace" redsocks)" 2>/dev/null || true
wait "$kivo_strace" "$redsocks_strace" 2>/dev/null || true
for relay in kivo redsocks; do
  echo "-- $relay: $count connections"
  awk -v n="$count" '
    /^-+ / { next }
    $NF == "total" {
      errors = (NF == 6) ? $5 : 0
      printf "%-16s %8.2f per connection (%d calls, %d errors)\n", "all", $4 / n, $4, errors; next
    }
    NF >= 5 && $1 ~ /^[0-9.]+$/ {
      calls = $4; errors = (NF == 6) ? $5 : 0; name = $NF
      printf "%-16s %8.2f per connection (%d calls, %d errors)\n", name, calls / n, calls, errors
    }' "$work/$relay.strace"
done

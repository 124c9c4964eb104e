#!/bin/sh
# A program run through own-network.sh has the loopback to itself: it binds the very port that a
# listener holds out here, and it runs as the same user. Skipped (77) where the machine gives no
# network namespace, as the launcher then runs programs as they are.
#   own_network_test.sh <own-network.sh>
set -eu
launcher=$1
PATH=$PATH:/usr/sbin:/sbin
have() { command -v "$1" >/dev/null 2>&1; }
skip() { echo "skipped: $*"; exit 77; }
have unshare && have ip || skip "no unshare or ip"
if [ "$(id -u)" -eq 0 ]; then
  unshare --net true 2>/dev/null || skip "no network namespace for root here"
else
  have setpriv && unshare --user --map-current-user --net --keep-caps true 2>/dev/null ||
    skip "no user namespace here"
fi

dir=$(mktemp -d)
holder=
trap '[ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$dir"' EXIT
python3 -c '
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(60)' "$dir/port" &
holder=$!
for _ in $(seq 1 100); do [ -s "$dir/port" ] && break; sleep 0.05; done
port=$(cat "$dir/port")

inside=$("$launcher" python3 -c '
import os, socket, sys
s = socket.socket()
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(1)
print(os.getuid())' "$port")
[ "$inside" = "$(id -u)" ] || { echo "the program ran as user $inside, not $(id -u)"; exit 1; }
echo "port $port bound inside while held outside, as user $inside"

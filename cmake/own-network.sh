#!/bin/sh
# Runs a test program in a network namespace of its own, with only its loopback interface up, so
# the engines' fixed loopback ports are its own: a product running on this machine, or another
# checkout's tests, never holds them or answers on them. As root the namespace is made directly;
# otherwise in a user namespace that maps the user to itself, so the program still runs as that
# user, without capabilities (those the namespace grants serve `ip` alone). Where the machine
# allows neither, the program runs as it is.
#   own-network.sh <program> [args...]
PATH=$PATH:/usr/sbin:/sbin
have() { command -v "$1" >/dev/null 2>&1; }
if have unshare && have ip; then
  if [ "$(id -u)" -eq 0 ]; then
    if unshare --net true 2>/dev/null; then
      exec unshare --net sh -c 'ip link set lo up && exec "$@"' sh "$@"
    fi
  elif have setpriv && unshare --user --map-current-user --net --keep-caps true 2>/dev/null; then
    exec unshare --user --map-current-user --net --keep-caps sh -c \
      'ip link set lo up && exec setpriv --inh-caps=-all --ambient-caps=-all -- "$@"' sh "$@"
  fi
fi
exec "$@"

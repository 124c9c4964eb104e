#!/usr/bin/env bash
# Runs a command beside a sandbox back end:
#   with-sandbox.sh --sandbox <kivo-sandbox-backend> --scenario <file> -- <command> [args...]
# Makes a throw-away folder with a test CA (ca.pem) and a loopback server certificate signed by it,
# starts the sandbox on free loopback ports for HTTP and HTTPS, and runs the command with
# KIVO_SANDBOX_DIR naming that folder: ports.json ({"http":N,"https":N}), ca.pem and
# requests.jsonl (one JSON line per request the sandbox received). The sandbox is stopped and the
# folder removed when the command ends; the command's exit code is the script's.
set -euo pipefail
sandbox="" scenario=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sandbox) sandbox=$2; shift 2 ;;
    --scenario) scenario=$2; shift 2 ;;
    --) shift; break ;;
    *) echo "with-sandbox.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ -x "$sandbox" ] && [ -f "$scenario" ] && [ $# -gt 0 ] || { sed -n '2,3p' "$0" >&2; exit 2; }

dir=$(mktemp -d "${TMPDIR:-/tmp}/kivo-sandbox.XXXXXX")
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT

# mbedTLS matches only DNS names, so the loopback address is also a DNS name in the certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Kivo sandbox test CA" -keyout "$dir/ca.key" -out "$dir/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
  -keyout "$dir/server.key" -out "$dir/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:127.0.0.1,IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' >"$dir/ext.cnf"
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" -CAcreateserial \
  -days 2 -extfile "$dir/ext.cnf" -out "$dir/server.pem" 2>/dev/null

: >"$dir/requests.jsonl"
# The sandbox stops by itself should this script be killed without its trap running.
"$sandbox" --scenario "$scenario" --tls-cert "$dir/server.pem" --tls-key "$dir/server.key" \
  --requests "$dir/requests.jsonl" --port-file "$dir/ports.json" --max-seconds 1800 \
  </dev/null >/dev/null 2>"$dir/sandbox.err" &
pid=$!
for _ in $(seq 1 200); do
  [ -f "$dir/ports.json" ] && break
  kill -0 "$pid" 2>/dev/null || { cat "$dir/sandbox.err" >&2; exit 1; }
  sleep 0.05
done
[ -f "$dir/ports.json" ] || { echo "with-sandbox.sh: the sandbox did not start" >&2; exit 1; }

export KIVO_SANDBOX_DIR="$dir"
rc=0
"$@" || rc=$?
exit $rc

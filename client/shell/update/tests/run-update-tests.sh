#!/usr/bin/env bash
# Runs the updater's HTTPS tests: makes a test CA with a server certificate, minisign keys and
# signed installers at test time, serves a folder over HTTPS on a free loopback port, and runs the
# test program (under the given runner, Wine for the Windows build) against it.
#
#   run-update-tests.sh <nsis-like installer | -> [runner...] <test program>
#
# "-" makes an NSIS-like file of its own: an executable's header that no system can run.
set -euo pipefail
installer=$1
shift
[ "$installer" = - ] || installer=$(realpath "$installer")
dir=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
cd "$dir"

# Certificates: the server's is signed by the test CA; another CA that signed nothing here.
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; exit 1; }; }
for ca in ca other-ca; do
  quiet openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
    -keyout "$ca.key" -out "$ca.pem" -subj "/CN=Kivo test $ca"
done
quiet openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key \
  -out server.csr -subj /CN=localhost
printf 'subjectAltName=DNS:localhost,DNS:127.0.0.1,IP:127.0.0.1\n' >server.ext
quiet openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
  -extfile server.ext -out server.pem

# Installers: NSIS-like (an executable), one that is no valid program, MSI-like, a zip holding the
# NSIS-like one; each signed with the test key, and the NSIS-like one also with another key.
quiet minisign -G -W -f -p test.pub -s test.key
quiet minisign -G -W -f -p other.pub -s other.key
if [ "$installer" = - ]; then
  { printf 'MZ'; head -c 3000 /dev/zero | tr '\0' 'k'; } >nsis.exe
else
  cp "$installer" nsis.exe
fi
{ printf 'MZ'; head -c 4000 /dev/urandom; } >broken.exe
{ printf '\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1'; head -c 6000 /dev/urandom; } >setup.msi
quiet zip -q -j bundle.zip nsis.exe
cp nsis.exe other.exe
for f in nsis.exe broken.exe setup.msi bundle.zip; do
  quiet minisign -S -s test.key -m "$f" -x "$f.sig" -t "kivo test $f"
done
quiet minisign -S -s other.key -m other.exe -x other.exe.sig -t "kivo test other key"
mkdir www

# The server reads the response files that the test writes into www/ on each request.
(cd www && exec openssl s_server -accept 0 -cert ../server.pem -key ../server.key -HTTP \
   >../server.out 2>../server.err) &
server=$!
port=
for _ in $(seq 1 100); do
  port=$(grep -oE 'ACCEPT .*:[0-9]+' server.out 2>/dev/null | grep -oE '[0-9]+$' | head -n 1 || true)
  [ -n "$port" ] && break
  kill -0 "$server" 2>/dev/null || { cat server.err >&2; exit 1; }
  sleep 0.1
done
[ -n "$port" ] || { echo "the test server reported no port" >&2; exit 1; }

export KIVO_UPDATE_FIXTURES="$dir" KIVO_UPDATE_PORT="$port"
cd - >/dev/null
"$@"

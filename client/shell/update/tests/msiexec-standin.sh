#!/bin/sh
# msiexec.exe for the POSIX build's tests: appends its file name and arguments as one JSON line.
out='["msiexec.exe"'
for a in "$@"; do
  esc=$(printf '%s' "$a" | sed 's/\\/\\\\/g; s/"/\\"/g')
  out="$out,\"$esc\""
done
printf '%s]\n' "$out" >> "$KIVO_INSTALLER_LOG"

#!/usr/bin/env bash
# The systemd unit passes systemd-analyze verify, with its programs where
# this build put them. Skipped (exit 77) where systemd-analyze is missing.
set -euo pipefail
unit=$1 bindir=$2
command -v systemd-analyze >/dev/null || { echo "systemd-analyze is not installed"; exit 77; }
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -e "s|/usr/local/bin/|$bindir/|g" -e "s|/usr/bin/kestrane|$bindir/kestrane|g" "$unit" > "$dir/kestrane.service"
# Only the unit's own findings count: the machine's other units are not ours.
out=$(systemd-analyze verify --man=no "$dir/kestrane.service" 2>&1 || true)
mine=$(printf '%s\n' "$out" | grep -F "kestrane.service" || true)
if [ -n "$mine" ]; then
  printf '%s\n' "$mine"
  exit 1
fi
# What the service needs of the unit beyond what verify checks: room for its
# connections, and a state directory only its user can enter.
for setting in 'LimitNOFILE=[0-9]+' 'StateDirectoryMode=0700' 'UMask=0077'; do
  grep -Eqx "$setting" "$unit" || { echo "kestrane.service lacks $setting"; exit 1; }
done
echo "kestrane.service verified"

#!/usr/bin/env bash
# The README keeps up with the programs: every program the build makes has a
# row in the programs table, the layout table is one table, every key the
# device file takes is explained, and every kestrane-blesim command has a row.
set -euo pipefail
tree=${1:?source tree}
readme=$tree/README.md
failures=0
fail() { echo "FAIL: $1"; failures=$((failures + 1)); }

# The programs table: the rows between its header and the first blank line.
programs=$(awk '/^\| program \| what it does \|/{on=1; next} on && /^$/{exit} on' "$readme")
# (tools/windows holds the Windows build's own programs.)
for p in $(grep -rhoE 'add_executable\((kestrane-[a-z-]+)' --exclude-dir=windows "$tree/tools" | sed 's/add_executable(//' | sort -u); do
  grep -q "^| \`$p\` |" <<<"$programs" || fail "the programs table has no row for $p"
done

# The layout table: no blank line between rows of one table.
layout=$(awk '/^## Layout/{on=1; next} on && /^## /{exit} on' "$readme")
if awk 'BEGIN{rows=0; gap=0} /^\|/{ if (gap && rows) bad=1; rows++; gap=0; next } rows && /^$/{gap=1} END{exit bad ? 0 : 1}' <<<"$layout"; then
  fail "the layout table is split in two"
fi

# The device file's keys, each named in the section on simulated devices.
devices=$(awk '/^## Simulated devices on Linux/{on=1; next} on && /^## /{exit} on' "$readme")
keys=$(tr '\n' ' ' <"$tree/src/platform/host/ble/simulated_world.cpp" | grep -oE 'OnlyKnownKeys\([^;]*' |
  grep -oE '\{[^}]*\}' | grep -oE '"[a-zA-Z0-9]+"' | tr -d '"' | sort -u)
for k in $keys; do
  grep -q "\`$k\`\|\"$k\"\|\`$k:" <<<"$devices" || fail "the device file's key $k is not explained"
done

# kestrane-blesim's commands, from its usage text, each with a row.
usage=$(grep -A3 'std::string Usage()' "$tree/src/platform/host/ble/device_simulator.cpp" | tr -d '\n"' |
  grep -oE '(kestrane-blesim | \| +)[a-z]+' | grep -oE '[a-z]+$' | sort -u)
for c in $usage; do
  grep -q "^| \`$c[ \`]" "$readme" || fail "kestrane-blesim $c has no row"
done

[ "$failures" -eq 0 ] || exit 1
echo "README covers $(wc -w <<<"$keys") device-file keys, $(wc -w <<<"$usage") blesim commands and every program"

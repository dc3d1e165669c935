#!/usr/bin/env bash
# scripts/demo.sh builds the programs it runs and nothing more: every
# "$bin/<program>" it runs is in its build list, every program in the list
# is run, and the build names them as targets (a build of everything, tests
# included, took a fresh machine most of its time).
set -euo pipefail
demo=${1:-$(dirname "$0")/../../scripts/demo.sh}
run=$(grep -o '\$bin/[a-z-]*' "$demo" | sed 's|\$bin/||' | sort -u)
listed=$(sed -n 's/^programs=(\(.*\))$/\1/p' "$demo" | tr ' ' '\n' | sed '/^$/d' | sort -u)
[ -n "$listed" ] || { echo "FAIL: demo.sh has no programs=(...) list"; exit 1; }
if [ "$run" != "$listed" ]; then
  echo "FAIL: the demo runs"; echo "$run"; echo "but builds"; echo "$listed"; exit 1
fi
grep -q 'scripts/build.sh normal "${programs\[@\]}"' "$demo" || { echo "FAIL: the build is not limited to the programs"; exit 1; }
echo "demo.sh builds exactly what it runs: $(echo $listed)"

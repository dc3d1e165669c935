#!/usr/bin/env bash
# scripts/demo.sh builds the programs it runs and nothing more: every
# "$bin/<program>" it runs is in its build list, every program in the list
# is run, the build names them as targets, and it installs only the
# packages building needs (a build of everything, tests included, and every
# test's packages took a fresh machine most of its time).
set -euo pipefail
demo=${1:-$(dirname "$0")/../../scripts/demo.sh}
run=$(grep -o '\$bin/[a-z-]*' "$demo" | sed 's|\$bin/||' | sort -u)
listed=$(sed -n 's/^programs=(\(.*\))$/\1/p' "$demo" | tr ' ' '\n' | sed '/^$/d' | sort -u)
[ -n "$listed" ] || { echo "FAIL: demo.sh has no programs=(...) list"; exit 1; }
if [ "$run" != "$listed" ]; then
  echo "FAIL: the demo runs"; echo "$run"; echo "but builds"; echo "$listed"; exit 1
fi
grep -q 'scripts/build.sh normal "${programs\[@\]}"' "$demo" || { echo "FAIL: the build is not limited to the programs"; exit 1; }
grep -q '^bash scripts/bootstrap.sh build$' "$demo" || { echo "FAIL: the demo installs every test's packages"; exit 1; }
# Every package the build set names is one the full set names too.
bootstrap=$(dirname "$demo")/bootstrap.sh
set_of() { sed -n "/^$1=(/,/^)/p" "$bootstrap" | sed '1d;$d' | tr ' ' '\n' | sed '/^$/d' | sort -u; }
extra=$(comm -23 <(set_of build_packages) <(set_of packages))
[ -z "$extra" ] || { echo "FAIL: bootstrap.sh's build set has packages the full set lacks: $extra"; exit 1; }
echo "demo.sh builds exactly what it runs: $(echo $listed), with $(set_of build_packages | wc -l) of $(set_of packages | wc -l) packages"

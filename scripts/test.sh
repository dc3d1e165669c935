#!/usr/bin/env bash
# Builds and runs every suite: a normal build, then AddressSanitizer with
# UndefinedBehaviorSanitizer, then ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/bootstrap.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/tests/update/tsan.supp"

log=$(mktemp)
trap 'rm -f "$log"' EXIT
for flavour in normal asan tsan; do
  echo "== $flavour build"
  bash scripts/build.sh "$flavour"
  case "$flavour" in normal) dir=build ;; *) dir=build-$flavour ;; esac
  echo "== $flavour tests"
  ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --timeout 300 | tee -a "$log"
done
# Each fuzz target, a few seconds from its seed corpus: every seed and what
# the run finds still keep their invariants.
echo "== fuzz targets"
KESTRANE_FUZZ_SEED=1 bash scripts/fuzz.sh all 3 | tee -a "$log"
bash scripts/windows-smoke.sh | tee -a "$log"
bash scripts/windows-devices.sh | tee -a "$log"
# The Debian package: built, linted, installed, run on simulated devices, purged.
echo "== Debian package"
set +e
bash tests/debian/package_test.sh | tee -a "$log"
package=${PIPESTATUS[0]}
set -e
[ "$package" = 0 ] || [ "$package" = 77 ] || exit 1  # 77: not root, skipped

# Only reached when every step passed (set -e, pipefail).
suites=$(grep -Eo 'tests failed out of [0-9]+' "$log" | awk '{s += $NF} END {print s + 0}')
checks=$(grep -c '^  ok: ' "$log" || true)
echo "all: $((suites + checks)) passed, 0 failed"

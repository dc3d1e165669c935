#!/usr/bin/env bash
# Runs the fuzz targets (tests/fuzz/<surface>/), one after the other, niced.
#   scripts/fuzz.sh [TARGET|all] [SECONDS]    default: all, 60 seconds each
# Each starts from its seed corpus (tests/fuzz/<surface>/corpus, never written)
# and what earlier runs found (build-fuzz/corpus/<surface>/). A crash or a
# broken invariant leaves its input in build-fuzz/findings/<surface>/ and
# makes the script fail; copy it into the seed corpus with its fix. Targets
# that listen on the service's ports run in a network namespace of their own
# where the machine allows it, so they never meet other runs' listeners.
# Targets whose service keeps state from one input to the next (the
# registrations a reconnect leaves speaking, by design) run in libFuzzer's
# fork mode (-fork=1 in their options): each job is a fresh process, so the
# inputs do not slow down as that state piles up over a long run.
# KESTRANE_FUZZ_SEED fixes the mutations' seed (the test command's short runs
# then try the same inputs every time); unset, each run picks its own.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:-all}
seconds=${2:-60}

mkdir -p build-fuzz
if ! bash scripts/build.sh fuzz >build-fuzz/build.log 2>&1; then
  echo "fuzz: the fuzz flavour does not build (build-fuzz/build.log):" >&2
  grep -E 'error|FAILED' build-fuzz/build.log | head -20 >&2
  exit 1
fi

surfaces=()
for dir in tests/fuzz/*/; do
  surface=$(basename "$dir")
  [ -f "$dir/${surface}_fuzz.cpp" ] || continue
  if [ "$target" = all ] || [ "$target" = "$surface" ]; then surfaces+=("$surface"); fi
done
if [ ${#surfaces[@]} -eq 0 ]; then
  echo "fuzz: no target named $target" >&2
  exit 2
fi

isolate=()
if unshare -n true 2>/dev/null; then isolate=(unshare -n); fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export KESTRANE_FUZZ_SCRATCH=$scratch
# The targets drive the simulated devices, whether or not their file exists yet.
export KESTRANE_BLE_BACKEND=simulated
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

failed=0
for surface in "${surfaces[@]}"; do
  seeds=tests/fuzz/$surface/corpus
  work=build-fuzz/corpus/$surface
  findings=build-fuzz/findings/$surface
  mkdir -p "$work" "$findings"
  options=()
  [ -n "${KESTRANE_FUZZ_SEED:-}" ] && options+=("-seed=$KESTRANE_FUZZ_SEED")
  if [ -f "tests/fuzz/$surface/options" ]; then
    read -r -a own < "tests/fuzz/$surface/options"
    options+=("${own[@]}")
  fi
  [ -f "tests/fuzz/$surface/$surface.dict" ] && options+=("-dict=tests/fuzz/$surface/$surface.dict")
  log=build-fuzz/findings/$surface.log
  status=0
  "${isolate[@]}" bash -c '[ -z "$1" ] || ip link set lo up 2>/dev/null || true; shift; exec nice "$@"' _ \
    "${isolate[*]}" build-fuzz/bin/fuzz_"$surface" -max_total_time="$seconds" -print_final_stats=1 \
    -artifact_prefix="$findings/" "${options[@]}" "$work" "$seeds" >"$log" 2>&1 || status=$?
  runs=$(grep -Eo 'stat::number_of_executed_units: [0-9]+' "$log" | awk '{print $2}' || true)
  # Fork mode counts every job's inputs on its own lines instead.
  if grep -q '^#[0-9]*: cov:' "$log"; then runs=$(grep -Eo '^#[0-9]+: cov:' "$log" | tail -1 | tr -dc '0-9'); fi
  if [ "$status" -ne 0 ]; then
    failed=1
    echo "fuzz: $surface FAILED after ${runs:-?} executions (log: $log)"
    grep -E 'invariant broken|ERROR: |SUMMARY: |Test unit written' "$log" | head -5 | sed 's/^/  /'
  else
    echo "fuzz: $surface ok, ${runs:-?} executions in ${seconds}s"
  fi
done
exit "$failed"

#!/usr/bin/env bash
# The Windows build's device path, end to end under Wine, beside the Linux
# host build on the same scenarios (tests/windows/device_scenarios.py):
# discovery at start-up, the name channel, subscriptions and frames on 20001
# and 20002, reads on 20000, control writes, device names, a device taken
# away and 145, a link drop and return, the firmware update through the
# loader wait. Both builds must pass every check, and print the same debug
# lines in each scenario.
#
# The Windows side runs in a fresh 32-bit prefix under Wine's service
# manager, its devices held by kestrane-wine-devices (Linux, the host
# layer's device model) and reached through the test-only stand-ins of
# bluetoothapis.dll and cfgmgr32.dll (tests/windows/standin/README.md says
# what the fixture relies on). The stand-in's own test
# (kestrane-standin-test.exe) runs there too.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=scenarios
if [ "${1:-}" = --bench ]; then mode=bench; shift; fi
if [ "${1:-}" != --isolated ]; then
  echo "== Windows device path under Wine"
  bash scripts/bootstrap.sh
  bash scripts/windows-bootstrap.sh
  bash scripts/windows-build.sh
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build build -j "$(nproc)" --target kestrane-service kestrane-sc kestrane-blesim kestrane-wine-devices fanout_bench
  bash tests/cloud/backend.sh install "${TMPDIR:-/tmp}"
  # The fixed ports must be this test's alone: a network of its own.
  flag=(); [ $mode = bench ] && flag=(--bench)
  if unshare -n true 2>/dev/null; then exec unshare -n bash "$0" "${flag[@]}" --isolated; fi
  echo "windows-devices: no network namespace here; using the machine's loopback" >&2
else
  ip link set lo up 2>/dev/null ||
    python3 -c 'import fcntl, socket, struct; fcntl.ioctl(socket.socket(), 0x8914, struct.pack("16sH14x", b"lo", 0x9))'
fi

tree=$PWD
bin=$tree/build/bin
work=$(mktemp -d /tmp/kestrane-wine-devices.XXXXXX)
export WINEARCH=win32 WINEDEBUG=-all DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="
export KESTRANE_BIN=$bin
pids=()

pids_cloud=
cleanup() {
  [ -z "${host_root:-}" ] || KESTRANE_HOST_ROOT=$host_root "$bin/kestrane-service" -remove >/dev/null 2>&1 || true
  timeout 30 wineserver -k 2>/dev/null || true
  for p in "${pids[@]}" $pids_cloud; do kill "$p" 2>/dev/null || true; done
  bash "$tree/tests/cloud/backend.sh" stop "$work/cloud/backend" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
pass() { echo "  ok: $1"; }
fail() {
  echo "  FAILED: $1" >&2
  failures=$((failures + 1))
}

wait_for_port() {
  for _ in $(seq 1 150); do
    (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# wait_for_line FILE REGEX: true once FILE holds a line matching REGEX, 60 s at most.
wait_for_line() {
  for _ in $(seq 1 600); do
    grep -qE "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

devices='{"devices":[
 {"name":"Ring-A1","address":"c0ffee00a1b2","layout":"standard","battery":87,"otaInfo":"0000000000000201","loader":false},
 {"name":"Ring-B2","address":"c0ffee00a1b3","layout":"standard","battery":42,"otaInfo":"0000000000000305","loader":false}
]}'

# The images the transfer reads at the root of drive C:, and the folder the
# bundle's are extracted to (the service makes no folders).
write_images() {
  if [ -d "$1/users" ]; then mkdir -p "$1/users/Pellamyr/Downloads"; else mkdir -p "$1/Users/Pellamyr/Downloads"; fi
  python3 - "$1" <<'PY'
import os, sys
for seed, (name, size) in enumerate((("bcmapp.spec", 30), ("bcmapp.bin", 45), ("stmapp.spec", 10), ("stmapp.bin", 25)), 1):
    open(os.path.join(sys.argv[1], name), "wb").write(bytes((seed * 31 + i * 7) % 256 for i in range(size)))
PY
}

# ---- the two builds' services, up and down

host_up() {  # DEVICE_FILE_TEXT
  host_root=$work/host
  rm -rf "$host_root"
  mkdir -p "$host_root/drive_c"
  echo "$1" >"$host_root/ble-devices.json"
  write_images "$host_root/drive_c"
  export KESTRANE_HOST_ROOT=$host_root
  "$bin/kestrane-service" -install >/dev/null
  local started
  started=$("$bin/kestrane-sc" start KestraneService)
  [ "$started" == "STATE: 4 RUNNING" ] && wait_for_port 20002 && return 0
  fail "the host service does not start: $started"
  return 1
}

host_down() {
  "$bin/kestrane-service" -remove >/dev/null 2>&1 || true
  host_root=
  unset KESTRANE_HOST_ROOT
  for _ in $(seq 1 100); do (exec 9<>/dev/tcp/127.0.0.1/19999) 2>/dev/null || return 0; sleep 0.1; done
}

win() { timeout 60 wine "$@" 2>/dev/null | tr -d '\r'; }

# A fresh prefix: the stand-ins, the device server, the device nodes, the
# debug listener, the service installed and started.
wine_up() {  # DEVICE_FILE_TEXT
  prefix=$work/prefix
  export WINEPREFIX=$prefix
  timeout 180 wineboot -i >/dev/null 2>&1
  timeout 60 wineserver -w
  wineserver -p  # one server for the whole run: a second would boot the prefix anew
  install_dir=$prefix/drive_c/Kestrane
  mkdir -p "$install_dir" "$prefix/drive_c/kestrane-devices"
  cp "$tree"/build-win/bin/KestraneService.exe "$tree"/build-win/bin/kestrane-wsc.exe "$tree"/build-win/standin/*.dll \
    "$tree"/build-win/standin/*.exe "$install_dir/"
  write_images "$prefix/drive_c"
  # The stand-ins for these executables alone; the installer never carries them.
  for exe in KestraneService.exe kestrane-standin-test.exe; do
    for dll in bluetoothapis cfgmgr32; do
      timeout 60 wine reg add "HKCU\\Software\\Wine\\AppDefaults\\$exe\\DllOverrides" /v "$dll" /t REG_SZ /d native /f \
        >/dev/null 2>&1
    done
  done
  devices_root=$work/devices
  rm -rf "$devices_root"
  mkdir -p "$devices_root"
  echo "$1" >"$devices_root/ble-devices.json"
  KESTRANE_HOST_ROOT=$devices_root "$bin/kestrane-wine-devices" "$prefix/drive_c/kestrane-devices/port" \
    >"$work/devices.log" 2>&1 &
  pids+=($!)
  wait_for_line "$work/devices.log" '^ready' || { fail "kestrane-wine-devices does not start: $(cat "$work/devices.log")"; return 1; }
  (cd "$install_dir" && exec wine kestrane-wine-devnodes.exe >"$work/devnodes.log" 2>&1) &
  pids+=($!)
  wait_for_line "$work/devnodes.log" '^ready' || { fail "no device nodes: $(tr -d '\r' <"$work/devnodes.log")"; return 1; }
  (cd "$install_dir" && exec wine kestrane-wine-dbwin.exe KestraneService.exe >"$work/wine-debug.log" 2>"$work/dbwin.log") &
  pids+=($!)
  wait_for_line "$work/dbwin.log" 'listening' || { fail "no debug listener: $(cat "$work/dbwin.log")"; return 1; }
  (
    cd "$install_dir"
    win KestraneService.exe -install >/dev/null
    timeout 60 wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\KestraneService\Parameters' /v CloudEndpoint \
      /t REG_SZ /d "$KESTRANE_CLOUD_ENDPOINT" /f >/dev/null 2>&1
  )
  local started
  started=$(cd "$install_dir" && win kestrane-wsc.exe start KestraneService)
  [ "$started" == "STATE: 4 RUNNING" ] && wait_for_port 20002 && return 0
  fail "the Windows service does not start: $started"
  return 1
}

wine_down() {
  timeout 30 wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  pids=()
  rm -rf "$work/prefix"
  for _ in $(seq 1 100); do (exec 9<>/dev/tcp/127.0.0.1/19999) 2>/dev/null || return 0; sleep 0.1; done
}

# ---- the benchmark: one device streaming stamped pose6D, both builds

if [ "$mode" = bench ]; then
  export KESTRANE_CLOUD_ENDPOINT=http://127.0.0.1:9/parse
  subscribe() {  # CONTROL_COMMAND...
    exec 3<>/dev/tcp/127.0.0.1/19999
    printf 'Ring-A1' >&3
    head -c 4 <&3 >/dev/null
    exec 3<&-
    "$@" 130 >/dev/null
  }
  declare -A figure
  for rate in 1000 20000; do
    file='{"devices":[{"name":"Ring-A1","address":"c0ffee00a1b2","layout":"standard","linkDelayMs":0,
      "streams":{"pose6d":'$rate',"stamped":true}}]}'
    for build in host wine; do
      if [ $build = host ]; then
        host_up "$file" || continue
        subscribe "$bin/kestrane-sc" control KestraneService
      else
        wine_up "$file" || continue
        subscribe win "$install_dir/kestrane-wsc.exe" control KestraneService
      fi
      for count in 1 8; do
        figure[$build,$rate,$count]=$("$bin/fanout_bench" client "$count" "${BENCH_SECONDS:-3}" gaps-allowed || echo "- - - - -")
      done
      if [ $build = host ]; then host_down; else wine_down; fi
    done
  done
  echo "stamped pose6D from the simulated device to subscribers on 20001, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg)"
  echo "| device rate /s | subscribers | build | frames/s | p50 us | p99 us | lost |"
  echo "|---|---|---|---|---|---|---|"
  for rate in 1000 20000; do
    for count in 1 8; do
      for build in host wine; do
        read -r f p50 p99 lost _ <<<"${figure[$build,$rate,$count]:-- - - -}"
        echo "| $rate | $count | $([ $build = host ] && echo "Linux host" || echo "Windows under Wine") | $f | $p50 | $p99 | $lost |"
      done
    done
  done
  exit 0
fi

# ---- the scenarios

export KESTRANE_SCENARIO_FIRMWARE=1
# The firmware update's cloud chain against the test Parse Server: a
# release whose bundle holds four images; the chain extracts them.
cloud_state=$work/cloud
mkdir -p "$cloud_state/site" "$cloud_state/images"
if bash "$tree/tests/cloud/backend.sh" start "$cloud_state/backend" >"$cloud_state/backend.log" 2>&1; then
  declare -A cloud=()
  while IFS='=' read -r name value; do cloud[$name]=$value; done <"$cloud_state/backend/backend.env"
  python3 - "$cloud_state" <<'PY'
import os, sys, zipfile
state = sys.argv[1]
with zipfile.ZipFile(os.path.join(state, "site", "bundle.zip"), "w", zipfile.ZIP_DEFLATED) as bundle:
    for name in ("bcmapp.spec", "bcmapp.bin", "stmapp.spec", "stmapp.bin"):
        data = os.urandom(20000 if name.endswith(".bin") else 300)
        open(os.path.join(state, "images", name), "wb").write(data)
        bundle.writestr("OTA/" + name, data)
PY
  bundle_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
  python3 -m http.server --bind 127.0.0.1 --directory "$cloud_state/site" "$bundle_port" >/dev/null 2>&1 &
  pids_cloud=$!
  wait_for_port "$bundle_port" || fail "the bundle's web server does not start"
  curl -sS --fail-with-body -X POST "${cloud[http]}/1/classes/Release" \
    -d "{\"channel\":\"dev\",\"url\":\"http://127.0.0.1:$bundle_port/bundle.zip\"}" -H 'Content-Type: application/json' \
    -H 'X-Parse-Application-Id: Qm7vTz2LwR9xKp4NbH6sJd8FgY3cVa5Ue1WoXt0E' \
    -H 'X-Parse-REST-API-Key: Zr4Hn8Bq2MxLk7Tw9Pv3Gd6Ys1Jc5Nf0Ra8We2Ku' \
    -H "X-Parse-Master-Key: ${cloud[masterKey]}" >/dev/null || fail "cannot publish the release"
  export KESTRANE_CLOUD_ENDPOINT=${cloud[http]}
  export KESTRANE_BUNDLE_IMAGES=$cloud_state/images
else
  cat "$cloud_state/backend.log" >&2
  fail "the cloud backend does not start"
  export KESTRANE_CLOUD_ENDPOINT=http://127.0.0.1:9/parse
fi

echo "== the Linux host build"
if host_up "$devices"; then
  KESTRANE_DRIVE_C=$host_root/drive_c python3 tests/windows/device_scenarios.py host "$work/host.json" ||
    failures=$((failures + 1))
fi
host_down

echo "== the Windows build under Wine"
if wine_up "$devices"; then
  KESTRANE_WINE_DIR=$install_dir KESTRANE_WINE_DEBUG=$work/wine-debug.log KESTRANE_DEVICES_ROOT=$devices_root \
    KESTRANE_DRIVE_C=$prefix/drive_c python3 "$tree/tests/windows/device_scenarios.py" wine "$work/wine.json" ||
    failures=$((failures + 1))
  state=$(cd "$install_dir" && win kestrane-wsc.exe query KestraneService)
  [ "$state" == "STATE: 4 RUNNING" ] && pass "the Windows service still runs" || fail "the Windows service: $state"
  echo "== the stand-in against the API reference"
  (cd "$install_dir" && timeout 120 wine kestrane-standin-test.exe c0ffee00a1b3 42 2>/dev/null | tr -d '\r') ||
    failures=$((failures + 1))
fi

echo "== the two builds side by side"
if [ -f "$work/host.json" ] && [ -f "$work/wine.json" ]; then
  python3 - "$work/host.json" "$work/wine.json" <<'PY' || failures=$((failures + 1))
import json, re, sys
host, wine = (json.load(open(p)) for p in sys.argv[1:])
bad = 0
def lines(text):
    # Handle values and the HTTP library's error texts are the platform's own.
    text = re.sub(r"(handle[^\n]*): 0x[0-9a-fA-F]+", r"\1: 0x#", text)
    text = re.sub(r"(cloud unreachable during the login: )[^\n]*\(error -?[0-9]+\)", r"\1(error)", text)
    return sorted(l for l in text.split("\n") if l.strip())
for name, text in host["lines"].items():
    h, w = lines(text), lines(wine["lines"].get(name, ""))
    if h == w:
        print(f"  ok: both builds print the same {len(h)} debug lines in '{name}'")
    else:
        bad += 1
        only_h = [l for l in h if l not in w]
        only_w = [l for l in w if l not in h]
        print(f"  FAILED: '{name}' debug lines differ: host only {only_h[:8]}, Windows only {only_w[:8]}")
for key in ("writes", "images"):
    if host[key] == wine[key] and host[key]:
        print(f"  ok: both builds' devices received the same {key}")
    else:
        bad += 1
        print(f"  FAILED: the devices' {key} differ: host {host[key]}, Windows {wine[key]}")
sys.exit(1 if bad else 0)
PY
fi

if [ "$failures" -gt 0 ]; then
  echo "windows-devices: $failures step(s) failed" >&2
  echo "--- Wine debug output"; tail -c 3000 "$work/wine-debug.log" 2>/dev/null || true
  exit 1
fi
echo "windows-devices: all checks passed"

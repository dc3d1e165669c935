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

if [ "${1:-}" != --isolated ]; then
  echo "== Windows device path under Wine"
  bash scripts/bootstrap.sh
  bash scripts/windows-bootstrap.sh
  bash scripts/windows-build.sh
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
  [ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
  cmake --build build -j "$(nproc)" --target kestrane-service kestrane-sc kestrane-blesim kestrane-wine-devices
  # The fixed ports must be this test's alone: a network of its own.
  if unshare -n true 2>/dev/null; then exec unshare -n bash "$0" --isolated; fi
  echo "windows-devices: no network namespace here; using the machine's loopback" >&2
else
  ip link set lo up 2>/dev/null ||
    python3 -c 'import fcntl, socket, struct; fcntl.ioctl(socket.socket(), 0x8914, struct.pack("16sH14x", b"lo", 0x9))'
fi

tree=$PWD
bin=$tree/build/bin
work=$(mktemp -d /tmp/kestrane-wine-devices.XXXXXX)
prefix=$work/prefix
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all DISPLAY=
export WINEDLLOVERRIDES="mscoree,mshtml="
export KESTRANE_BIN=$bin
pids=()

cleanup() {
  [ -z "${host_root:-}" ] || KESTRANE_HOST_ROOT=$host_root "$bin/kestrane-service" -remove >/dev/null 2>&1 || true
  timeout 30 wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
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

# The images the transfer reads at the root of drive C:.
write_images() {
  python3 - "$1" <<'PY'
import os, sys
for seed, (name, size) in enumerate((("bcmapp.spec", 30), ("bcmapp.bin", 45), ("stmapp.spec", 10), ("stmapp.bin", 25)), 1):
    open(os.path.join(sys.argv[1], name), "wb").write(bytes((seed * 31 + i * 7) % 256 for i in range(size)))
PY
}

export KESTRANE_SCENARIO_FIRMWARE=1
export KESTRANE_CLOUD_ENDPOINT=http://127.0.0.1:9/parse  # nothing there: the cloud check ends, the transfer goes on

echo "== the Linux host build"
host_root=$work/host
mkdir -p "$host_root/drive_c"
echo "$devices" >"$host_root/ble-devices.json"
write_images "$host_root/drive_c"
export KESTRANE_HOST_ROOT=$host_root
"$bin/kestrane-service" -install >/dev/null
started=$("$bin/kestrane-sc" start KestraneService)
if [ "$started" == "STATE: 4 RUNNING" ] && wait_for_port 20002; then
  python3 tests/windows/device_scenarios.py host "$work/host.json" || failures=$((failures + 1))
else
  fail "the host service does not start: $started"
fi
"$bin/kestrane-service" -remove >/dev/null 2>&1 || true
host_root=
unset KESTRANE_HOST_ROOT

echo "== Wine prefix with the simulated devices"
timeout 180 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w
wineserver -p  # one server for the whole test: a second would boot the prefix anew
install_dir=$prefix/drive_c/Kestrane
mkdir -p "$install_dir" "$prefix/drive_c/kestrane-devices"
cp build-win/bin/KestraneService.exe build-win/bin/kestrane-wsc.exe build-win/standin/*.dll build-win/standin/*.exe "$install_dir/"
write_images "$prefix/drive_c"
# The stand-ins for the service's executable alone; the installer never
# carries them.
for dll in bluetoothapis cfgmgr32; do
  timeout 60 wine reg add 'HKCU\Software\Wine\AppDefaults\KestraneService.exe\DllOverrides' /v "$dll" /t REG_SZ /d native /f >/dev/null 2>&1
  timeout 60 wine reg add 'HKCU\Software\Wine\AppDefaults\kestrane-standin-test.exe\DllOverrides' /v "$dll" /t REG_SZ /d native /f >/dev/null 2>&1
done

devices_root=$work/devices
mkdir -p "$devices_root"
echo "$devices" >"$devices_root/ble-devices.json"
KESTRANE_HOST_ROOT=$devices_root "$bin/kestrane-wine-devices" "$prefix/drive_c/kestrane-devices/port" >"$work/devices.log" 2>&1 &
pids+=($!)
wait_for_line "$work/devices.log" '^ready' || fail "kestrane-wine-devices does not start: $(cat "$work/devices.log")"
(cd "$install_dir" && exec wine kestrane-wine-devnodes.exe >"$work/devnodes.log" 2>&1) &
pids+=($!)
wait_for_line "$work/devnodes.log" '^ready 2' || fail "the device nodes are not made: $(tr -d '\r' <"$work/devnodes.log")"
(cd "$install_dir" && exec wine kestrane-wine-dbwin.exe KestraneService.exe >"$work/wine-debug.log" 2>"$work/dbwin.log") &
pids+=($!)
wait_for_line "$work/dbwin.log" 'listening' || fail "the debug listener does not start: $(cat "$work/dbwin.log")"

echo "== the Windows build under Wine"
cd "$install_dir"
win() { timeout 60 wine "$@" 2>/dev/null | tr -d '\r'; }
win KestraneService.exe -install >/dev/null
timeout 60 wine reg add 'HKLM\SYSTEM\CurrentControlSet\Services\KestraneService\Parameters' /v CloudEndpoint /t REG_SZ \
  /d "$KESTRANE_CLOUD_ENDPOINT" /f >/dev/null 2>&1
started=$(win kestrane-wsc.exe start KestraneService)
if [ "$started" == "STATE: 4 RUNNING" ] && wait_for_port 20002; then
  KESTRANE_WINE_DIR=$install_dir KESTRANE_WINE_DEBUG=$work/wine-debug.log KESTRANE_DEVICES_ROOT=$devices_root \
    python3 "$tree/tests/windows/device_scenarios.py" wine "$work/wine.json" || failures=$((failures + 1))
  expect_state=$(win kestrane-wsc.exe query KestraneService)
  [ "$expect_state" == "STATE: 4 RUNNING" ] && pass "the Windows service still runs" || fail "the Windows service: $expect_state"
else
  fail "the Windows service does not start: $started"
fi

echo "== the stand-in against the API reference"
if ! timeout 120 wine kestrane-standin-test.exe c0ffee00a1b3 42 2>/dev/null | tr -d '\r'; then
  failures=$((failures + 1))
fi
cd "$tree"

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

#!/usr/bin/env bash
# Builds the Windows service with mingw-w64 and runs it under Wine's service
# manager in a fresh 32-bit prefix: install (twice), start, the three ports on
# loopback, control codes 133 and 130 sent by kestrane-wsc, stop, remove.
#
# There is no Bluetooth device: Wine's device setup reports none, and its GATT
# functions would abort the process, so only the no-device path runs here.
# Every wait is bounded; Wine's server is killed at the end, also on failure.
# Needs no display (DISPLAY is emptied) and works as root in CI.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1:-}" != --isolated ]; then
  echo "== windows build and Wine smoke test"
  bash scripts/windows-bootstrap.sh
  bash scripts/windows-build.sh
  echo "windows-smoke: packages and build $SECONDS s"
  # Another program on the machine using the fixed ports (a host service, a
  # host test) would answer in the service's place: where allowed, Wine runs
  # in a network of its own with only a loopback interface.
  if unshare -n true 2>/dev/null; then exec unshare -n bash "$0" --isolated; fi
else
  if command -v ip >/dev/null; then
    ip link set lo up
  else
    # SIOCSIFFLAGS: lo up.
    python3 -c 'import fcntl, socket, struct; fcntl.ioctl(socket.socket(), 0x8914, struct.pack("16sH14x", b"lo", 0x9))'
  fi
fi
built=$SECONDS

service=KestraneService
prefix=$(mktemp -d /tmp/kestrane-wine.XXXXXX)
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all DISPLAY=
# No .NET or HTML engine: their installers would ask for a download.
export WINEDLLOVERRIDES="mscoree,mshtml="

cleanup() {
  exec 3>&- 4>&- 5>&- 2>/dev/null || true
  timeout 30 wineserver -k 2>/dev/null || true
  rm -rf "$prefix"
}
trap cleanup EXIT

failures=0
pass() { echo "  ok: $1"; }
fail() {
  echo "  FAILED: $1" >&2
  failures=$((failures + 1))
}

# Runs a Windows program, at most 60 s; its output without carriage returns.
win() { timeout 60 wine "$@" 2>/dev/null | tr -d '\r'; }

# expect LABEL EXPECTED ACTUAL
expect() {
  if [ "$2" == "$3" ]; then pass "$1"; else fail "$1: expected [$2], got [$3]"; fi
}

# expect_match LABEL REGEX ACTUAL
expect_match() {
  if [[ "$3" =~ $2 ]]; then pass "$1"; else fail "$1: expected to match [$2], got [$3]"; fi
}

# expect_bytes LABEL FD EXPECTED: exactly those bytes arrive within 5 s.
expect_bytes() {
  local got=""
  read -r -N "${#3}" -t 5 -u "$2" got || true
  expect "$1" "$3" "$got"
}

# expect_silence LABEL FD: nothing arrives within 1 s and the connection stays open.
expect_silence() {
  local got="" rc=0
  read -r -N 1 -t 1 -u "$2" got || rc=$?
  if [ "$rc" -gt 128 ]; then
    pass "$1"
  elif [ "$rc" -eq 0 ]; then
    fail "$1: unexpected bytes [$got]"
  else
    fail "$1: connection closed"
  fi
}

# wait_for_port PORT: true once something listens on it, at most 10 s.
wait_for_port() {
  for _ in $(seq 1 100); do
    (exec 9<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}

# A listener on the fixed ports (a host service, a host test) would answer in
# the service's place. Looked up in the kernel's table: a probe connection
# would disturb whoever listens.
ports_in_use() {
  awk '$4 == "0A" { print $2 }' /proc/net/tcp /proc/net/tcp6 2>/dev/null | grep -qiE ':(4E1F|4E20|4E21)$'
}
for _ in $(seq 1 120); do ports_in_use || break; sleep 1; done
if ports_in_use; then
  echo "windows-smoke: ports 19999-20001 stay taken by another program" >&2
  exit 1
fi

echo "== Wine prefix $prefix"
timeout 180 wineboot -i >/dev/null 2>&1
timeout 60 wineserver -w
wineserver -p
booted=$SECONDS

install_dir=$prefix/drive_c/Kestrane
mkdir -p "$install_dir"
cp build-win/bin/KestraneService.exe build-win/bin/kestrane-wsc.exe "$install_dir/"
cd "$install_dir"

# A start from the console is left to the host suites: Wine's dispatcher takes
# about 10 s to refuse it and at times ends the process before it can say so.
echo "== install"
expect "-install installs the service" \
  'C:\Kestrane\KestraneService.exeKestraneService is installed.' "$(win KestraneService.exe -install)"
expect "a second -install fails with 1073" \
  'C:\Kestrane\KestraneService.exeCreateService failed w/err 0x00000431' "$(win KestraneService.exe -install)"
expect "the installed service is stopped" "STATE: 1 STOPPED" "$(win kestrane-wsc.exe query $service)"

echo "== start"
expect "the service starts and runs" "STATE: 4 RUNNING" "$(win kestrane-wsc.exe start $service)"
for port in 19999 20000 20001; do
  if wait_for_port $port; then pass "port $port listens"; else fail "port $port does not listen"; fi
done

if exec 3<>/dev/tcp/127.0.0.1/19999 4<>/dev/tcp/127.0.0.1/20001 5<>/dev/tcp/127.0.0.1/20000; then
  echo "== name channel"
  printf 'Ring-A1' >&3
  expect_bytes "a name is answered with acce" 3 "acce"

  echo "== control 133 (device names) with no device"
  expect "code 133 is accepted" "STATE: 4 RUNNING" "$(win kestrane-wsc.exe control $service 133)"
  expect_bytes "the name client receives END alone" 3 "END"
  expect_silence "nothing follows END" 3

  echo "== control 130 (subscribe pose6D) with no device"
  expect "code 130 is accepted" "STATE: 4 RUNNING" "$(win kestrane-wsc.exe control $service 130)"
  expect_silence "the subscriber receives no frame" 4
  expect_silence "the data socket receives nothing" 5
  expect_silence "the name client receives nothing" 3
  printf 'Odd-1' >&3
  expect_bytes "the name channel still answers" 3 "acce"
  expect "the service still runs" "STATE: 4 RUNNING" "$(win kestrane-wsc.exe query $service)"
else
  fail "cannot connect to the service's ports"
fi
exec 3>&- 4>&- 5>&-

echo "== stop, restart, remove"
expect "a code outside 128-255 is refused (87)" "ControlService FAILED 87" "$(win kestrane-wsc.exe control $service 77)"
expect "the service stops" "STATE: 1 STOPPED" "$(win kestrane-wsc.exe stop $service)"
expect "it starts again" "STATE: 4 RUNNING" "$(win kestrane-wsc.exe start $service)"
# One dot for each second the service was still stopping.
expect_match "-remove stops the running service and removes it" \
  $'^Stopping KestraneService\\.\\.*\nKestraneService is stopped\\.\nKestraneService is removed\\.$' \
  "$(win KestraneService.exe -remove)"
expect "the removed service is unknown (1060)" "OpenService FAILED 1060" "$(win kestrane-wsc.exe query $service)"

echo "windows-smoke: prefix $((booted - built)) s, checks $((SECONDS - booted)) s"
if [ "$failures" -gt 0 ]; then
  echo "windows-smoke: $failures check(s) failed" >&2
  exit 1
fi
echo "windows-smoke: all checks passed"

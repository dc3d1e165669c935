#!/usr/bin/env bash
# Builds the Windows service with mingw-w64 and runs it under Wine's service
# manager in a fresh 32-bit prefix: install (twice), start, the three ports on
# loopback, control codes 133 and 130 sent by kestrane-wsc, stop, remove. Then
# the installer, silently: installed, registered, running and answering; the
# uninstaller, silently: service and files gone. Then the firmware update's
# cloud chain (kestrane-cloud-update-probe.exe) against the host tests' Parse
# Server on loopback: the version check, the bundle downloaded by urlmon and
# its four images extracted byte for byte; a refused login and an unreachable
# endpoint end the chain quietly with the process alive.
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
  # The network may be out of reach below: the backend's packages now.
  bash tests/cloud/backend.sh install "${TMPDIR:-/tmp}"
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

tree=$PWD
service=KestraneService
prefix=$(mktemp -d /tmp/kestrane-wine.XXXXXX)
export WINEPREFIX=$prefix WINEARCH=win32 WINEDEBUG=-all DISPLAY=
# No .NET or HTML engine: their installers would ask for a download.
export WINEDLLOVERRIDES="mscoree,mshtml="

cloud_state=$(mktemp -d /tmp/kestrane-wine-cloud.XXXXXX)
bundle_server=

cleanup() {
  exec 3>&- 4>&- 5>&- 2>/dev/null || true
  timeout 30 wineserver -k 2>/dev/null || true
  [ -z "$bundle_server" ] || kill "$bundle_server" 2>/dev/null || true
  bash "$tree/tests/cloud/backend.sh" stop "$cloud_state/backend" >/dev/null 2>&1 || true
  rm -rf "$prefix" "$cloud_state"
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

# The installer and the uninstaller, both silent, as a user runs them.
program_files=$prefix/drive_c/Program\ Files/Kestrane
service_key='HKLM\SYSTEM\CurrentControlSet\Services\KestraneService'
installer_endpoint=http://127.0.0.1:9/parse

# reg_value KEY NAME: the data of a registry value, empty when it is missing.
reg_value() {
  timeout 60 wine reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    awk -v name="$2" '$1 == name { sub(/^[ \t]*[^ \t]+[ \t]+REG_[A-Z_]+[ \t]+/, ""); print; exit }'
}

echo "== installer (silent)"
cp "$tree/build-win/KestraneSetup.exe" "$prefix/drive_c/"
rc=0
timeout 120 wine 'C:\KestraneSetup.exe' /S "/ENDPOINT=$installer_endpoint" >/dev/null 2>&1 || rc=$?
expect "the silent installer succeeds" 0 "$rc"
if [ -f "$program_files/KestraneService.exe" ] && [ -f "$program_files/Uninstall.exe" ]; then
  pass "the service and its uninstaller are under Program Files"
else
  fail "no KestraneService.exe or Uninstall.exe in $program_files"
fi
expect "the service's path is stored in quotes" \
  '"C:\Program Files\Kestrane\KestraneService.exe"' "$(reg_value "$service_key" ImagePath)"
expect "the endpoint given to the installer is the service's parameter" \
  "$installer_endpoint" "$(reg_value "$service_key\\Parameters" CloudEndpoint)"
expect "the installed service runs" "STATE: 4 RUNNING" "$(win kestrane-wsc.exe query $service)"
for port in 19999 20000 20001; do
  if wait_for_port $port; then pass "port $port listens"; else fail "port $port does not listen"; fi
done
if exec 3<>/dev/tcp/127.0.0.1/19999; then
  printf 'Ring-B2' >&3
  expect_bytes "the installed service answers a name with acce" 3 "acce"
  exec 3>&-
else
  fail "cannot connect to the installed service"
fi

echo "== uninstaller (silent)"
# The uninstaller runs from a copy of itself and returns at once: wait for it.
timeout 60 wine 'C:\Program Files\Kestrane\Uninstall.exe' /S >/dev/null 2>&1 || true
for _ in $(seq 1 60); do
  [ -e "$program_files" ] || break
  sleep 1
done
timeout 60 wineserver -w || true
expect "the uninstalled service is unknown (1060)" "OpenService FAILED 1060" "$(win kestrane-wsc.exe query $service)"
if [ -e "$program_files" ]; then
  fail "the uninstaller left $(ls -A "$program_files" | tr '\n' ' ')in Program Files"
else
  pass "the uninstaller removed the service's files and folder"
fi
if ports_in_use; then fail "the service's ports are still open"; else pass "the service's ports are closed"; fi

echo "== firmware update's cloud chain"
# bash tests/cloud/backend.sh: PostgreSQL and a Parse Server on loopback.
if bash "$tree/tests/cloud/backend.sh" start "$cloud_state/backend" >"$cloud_state/backend.log" 2>&1; then
  declare -A cloud=()
  while IFS='=' read -r name value; do cloud[$name]=$value; done <"$cloud_state/backend/backend.env"
  parse_api() { # METHOD RESOURCE [BODY]: the server's REST API with the master key
    curl -sS --fail-with-body -X "$1" "${cloud[http]}$2" ${3:+-d "$3"} -H 'Content-Type: application/json' \
      -H 'X-Parse-Application-Id: Qm7vTz2LwR9xKp4NbH6sJd8FgY3cVa5Ue1WoXt0E' \
      -H 'X-Parse-REST-API-Key: Zr4Hn8Bq2MxLk7Tw9Pv3Gd6Ys1Jc5Nf0Ra8We2Ku' \
      -H "X-Parse-Master-Key: ${cloud[masterKey]}"
  }
  free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

  # A bundle with the four images (random bytes) and a decoy, served over http.
  mkdir -p "$cloud_state/site" "$cloud_state/images"
  python3 - "$cloud_state" <<'PY'
import os, sys, zipfile
state = sys.argv[1]
with zipfile.ZipFile(os.path.join(state, "site", "bundle.zip"), "w", zipfile.ZIP_DEFLATED) as bundle:
    for name in ("bcmapp.spec", "bcmapp.bin", "stmapp.spec", "stmapp.bin"):
        data = os.urandom(50000 if name.endswith(".bin") else 300)
        open(os.path.join(state, "images", name), "wb").write(data)
        bundle.writestr("OTA/" + name, data)
    bundle.writestr("README.txt", b"not an image")
PY
  bundle_port=$(free_port)
  python3 -m http.server --bind 127.0.0.1 --directory "$cloud_state/site" "$bundle_port" >/dev/null 2>&1 &
  bundle_server=$!
  wait_for_port "$bundle_port" || fail "the bundle's web server does not start"
  parse_api POST /1/classes/Release "{\"channel\":\"dev\",\"url\":\"http://127.0.0.1:$bundle_port/bundle.zip\"}" >/dev/null ||
    fail "cannot publish the release"

  downloads=$prefix/drive_c/users/Pellamyr/Downloads
  probe_dir=$prefix/drive_c/probe
  mkdir -p "$probe_dir"
  cp "$tree/build-win/bin/kestrane-cloud-update-probe.exe" "$probe_dir/"

  # run_probe ENDPOINT: one chain against ENDPOINT, from C:\probe (the bundle
  # lands there, as C:OTABundle.zip); its output in $probe_out, its debug
  # lines (Wine's seh channel shows them) in $probe_debug.
  run_probe() {
    rm -rf "$downloads" "$probe_dir/OTABundle.zip"
    mkdir -p "$downloads"
    timeout 60 wine reg add "$service_key\\Parameters" /v CloudEndpoint /t REG_SZ /d "$1" /f >/dev/null 2>&1
    probe_out=$(cd "$probe_dir" && WINEDEBUG=warn+seh timeout 120 wine kestrane-cloud-update-probe.exe \
      2>"$cloud_state/debug.log" | tr -d '\r') || true
    probe_debug=$(grep -a ':OutputDebugStringA ' "$cloud_state/debug.log" | sed -E 's/^.*OutputDebugStringA //' || true)
  }

  run_probe "${cloud[http]}"
  expect "the chain ends and the process lives on" $'chain over\nstill alive' "$probe_out"
  # Wine quotes each line and writes its line ends as \n.
  expect "the version check is answered, the download succeeds" '"\nPARSE RESPONSE OK "' "$probe_debug"
  if cmp -s "$probe_dir/OTABundle.zip" "$cloud_state/site/bundle.zip"; then
    pass "urlmon downloads the bundle to C:OTABundle.zip"
  else
    fail "C:OTABundle.zip is not the published bundle"
  fi
  for name in bcmapp.spec bcmapp.bin stmapp.spec stmapp.bin; do
    if cmp -s "$downloads/$name" "$cloud_state/images/$name"; then
      pass "$name lands in C:\\Users\\Pellamyr\\Downloads byte for byte"
    else
      fail "$name in C:\\Users\\Pellamyr\\Downloads differs from the bundle's"
    fi
  done

  # A refused login: the user's password is no longer the one the service sends.
  user=$(parse_api GET '/1/users?where=%7B%22username%22%3A%22vjeahzjx0%22%7D' |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["results"][0]["objectId"])')
  parse_api PUT "/1/users/$user" '{"password":"refused-7"}' >/dev/null || fail "cannot change the password"
  run_probe "${cloud[http]}"
  expect "a refused login ends the chain, the process lives on" $'chain over\nstill alive' "$probe_out"
  expect "a refused login says login failed" '"\nlogin failed"' "$probe_debug"
  expect "a refused login downloads and extracts nothing" "" "$(ls -A "$downloads" "$probe_dir" | grep -v -e probe.exe -e '^$' -e ':$')"
  parse_api PUT "/1/users/$user" '{"password":"quarnel4"}' >/dev/null || true

  # An unreachable endpoint: a loopback port nobody listens on.
  run_probe "http://127.0.0.1:$(free_port)/parse"
  expect "an unreachable endpoint ends the chain, the process lives on" $'chain over\nstill alive' "$probe_out"
  expect_match "an unreachable endpoint leaves one line saying so" \
    '^"\\nversion check ended: cloud unreachable during the login: [^"]+ \(error [0-9]+\)"$' "$probe_debug"
  expect "an unreachable endpoint downloads and extracts nothing" "" "$(ls -A "$downloads" "$probe_dir" | grep -v -e probe.exe -e '^$' -e ':$')"
else
  cat "$cloud_state/backend.log" >&2
  fail "the cloud backend does not start"
fi

echo "windows-smoke: prefix $((booted - built)) s, checks $((SECONDS - booted)) s"
if [ "$failures" -gt 0 ]; then
  echo "windows-smoke: $failures check(s) failed" >&2
  exit 1
fi
echo "windows-smoke: all checks passed"

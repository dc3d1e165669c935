#!/usr/bin/env bash
# The Debian package as a user meets it: built by dpkg-buildpackage from the
# source tree, checked by lintian (no errors), installed with dpkg, the
# installed service run on simulated devices (under the host's service
# manager, and as systemd runs it: readiness and stopping on NOTIFY_SOCKET,
# logs on a journal stream), then purged. Needs root for dpkg; skipped
# (exit 77) otherwise. Prints "  ok: ..." per check; exits 1 on a failure.
set -euo pipefail
tree=$(cd "$(dirname "$0")/../.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "package test: needs root for dpkg -i; skipped"; exit 77; }
for tool in dpkg-buildpackage lintian dh; do
  command -v "$tool" >/dev/null || { echo "package test: $tool is missing (scripts/bootstrap.sh installs it)"; exit 1; }
done
if dpkg-query -W -f='${Status}' kestrane 2>/dev/null | grep -q "install ok installed"; then
  echo "package test: a kestrane package is installed already; not touching it"; exit 1
fi

failures=0
pass() { echo "  ok: $1"; }
fail() { echo "  FAILED: $1" >&2; failures=$((failures + 1)); }
check() { local label=$1; shift; if "$@"; then pass "$label"; else fail "$label"; fi; }

# A fixed place, so that ccache finds this machine's earlier package builds.
work=/tmp/kestrane-debian-build
root=$(mktemp -d /tmp/kestrane-deb-root.XXXXXX)
notify_pid=
cleanup() {
  [ -z "$notify_pid" ] || kill "$notify_pid" 2>/dev/null || true
  if [ -f "$root/services/KestraneService/pid" ]; then kill "$(cat "$root/services/KestraneService/pid")" 2>/dev/null || true; fi
  dpkg --purge kestrane >/dev/null 2>&1 || true
  rm -rf "$root"
}
trap cleanup EXIT

rm -rf "$work" && mkdir -p "$work/kestrane"
(cd "$tree" && git ls-files -z --cached --others --exclude-standard | xargs -0 -I{} cp --parents {} "$work/kestrane/") 2>/dev/null ||
  (cd "$tree" && tar --exclude='./build*' --exclude=./.git --exclude='./obj-*' -cf - . | tar -C "$work/kestrane" -xf -)
start=$(date +%s)
# No debug-symbol package: the test does not install it, and making it takes a while.
if ! (cd "$work/kestrane" && CCACHE_BASEDIR=$work/kestrane CCACHE_NOHASHDIR=true DEB_BUILD_OPTIONS=noddebs \
      dpkg-buildpackage -b -us -uc >"$work/build.log" 2>&1); then
  tail -n 40 "$work/build.log" >&2
  echo "  FAILED: dpkg-buildpackage" >&2
  exit 1
fi
deb=$(ls "$work"/kestrane_*.deb)
pass "dpkg-buildpackage built $(basename "$deb") in $(( $(date +%s) - start )) s"

lint=$(lintian --fail-on error "$deb" 2>&1) && pass "lintian finds no error" || fail "lintian: $lint"
[ -z "$lint" ] || printf '%s\n' "$lint" | sed 's/^/    lintian: /'

dpkg -i "$deb" >/dev/null 2>"$work/install.log" || { cat "$work/install.log" >&2; fail "dpkg -i"; }
check "dpkg installs it" dpkg-query -W kestrane
for f in /usr/bin/kestrane-service /usr/bin/kestrane-sc /usr/bin/kestrane-blesim /usr/bin/kestrane-bluez-sim \
         /usr/bin/kestrane-monitor /usr/bin/kestrane-dashboard /usr/bin/kestrane-bridge \
         /lib/systemd/system/kestrane.service /usr/lib/sysusers.d/kestrane.conf \
         /usr/share/doc/kestrane/README.md /usr/share/doc/kestrane/protocol.md; do
  [ -e "$f" ] || missing="${missing:-} $f"
done
[ -z "${missing:-}" ] && pass "the programs, the unit, the sysusers entry and the documents are installed" ||
  fail "installed, but missing:$missing"
check "the unit's documents are where Documentation= points" \
  bash -c 'for u in $(sed -n "s/^Documentation=//p" /lib/systemd/system/kestrane.service); do [ -f "${u#file://}" ] || exit 1; done'
check "the service's user exists (from its sysusers entry)" bash -c 'getent passwd kestrane >/dev/null'
check "the unit asks for readiness notifications and a descriptor limit" \
  bash -c 'grep -qx "Type=notify" /lib/systemd/system/kestrane.service && grep -qx "LimitNOFILE=65536" /lib/systemd/system/kestrane.service'
if command -v systemd-analyze >/dev/null; then
  mine=$(systemd-analyze verify --man=no /lib/systemd/system/kestrane.service 2>&1 | grep -F kestrane.service || true)
  [ -z "$mine" ] && pass "systemd-analyze verify accepts the installed unit" || fail "systemd-analyze: $mine"
fi

# The installed service on simulated devices, under the host's service manager.
export KESTRANE_HOST_ROOT=$root KESTRANE_BLE_BACKEND=simulated
unset KESTRANE_BLE_DEVICES KESTRANE_SERVICE_NAME NOTIFY_SOCKET JOURNAL_STREAM
cat >"$root/ble-devices.json" <<'JSON'
{ "devices": [ { "name": "Ring-A1", "address": "C0:FF:EE:00:A1:B2", "layout": "standard", "battery": 87 } ] }
JSON
/usr/bin/kestrane-service -install >/dev/null
started=$(/usr/bin/kestrane-sc start KestraneService 2>&1 || true)
[ "$started" = "STATE: 4 RUNNING" ] && pass "the installed service starts" || fail "start: $started"
listed=$(/usr/bin/kestrane-blesim list 2>&1 || true)
[ "$listed" = "c0ffee00a1b2 Ring-A1 present" ] && pass "it serves the simulated device" || fail "list: $listed"
reply=$(exec 3<>/dev/tcp/127.0.0.1/19999 && printf 'Ring-A1' >&3 && timeout 5 head -c 4 <&3 || true)
[ "$reply" = "acce" ] && pass "a client names the device on port 19999" || fail "name reply: [$reply]"
stopped=$(/usr/bin/kestrane-sc stop KestraneService 2>&1 || true)
[ "$stopped" = "STATE: 1 STOPPED" ] && pass "it stops" || fail "stop: $stopped"
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/19999) 2>/dev/null || break; sleep 0.05; done

# As systemd runs it: the program itself, readiness and stopping on
# NOTIFY_SOCKET, its standard error a journal stream.
notify=$root/notify.sock
/usr/bin/python3 - "$notify" >"$root/notes" <<'PY' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(30)
try:
    while True:
        note = s.recv(4096).decode()
        print(note.replace("\n", " "), flush=True)
        if "STATUS=stopped" in note:
            break
except socket.timeout:
    pass
PY
notify_pid=$!
for _ in $(seq 100); do [ -S "$notify" ] && break; sleep 0.05; done
rm -f "$root/debug.log"
touch "$root/journal"
stream=$(stat -c '%d:%i' "$root/journal")
(cd "$root/services/KestraneService" &&
  KESTRANE_SERVICE_NAME=KestraneService NOTIFY_SOCKET=$notify JOURNAL_STREAM=$stream \
  exec /usr/bin/kestrane-service >>"$root/journal" 2>&1) &
service_pid=$!
for _ in $(seq 200); do grep -q "READY=1" "$root/notes" && break; sleep 0.05; done
check "under systemd it says READY=1 once running" grep -q "READY=1" "$root/notes"
queried=$(/usr/bin/kestrane-sc query KestraneService 2>&1 || true)
[ "$queried" = "STATE: 4 RUNNING" ] && pass "kestrane-sc sees the service systemd started" || fail "query: $queried"
/usr/bin/kestrane-sc stop KestraneService >/dev/null 2>&1 || true
wait "$service_pid" 2>/dev/null || true
wait "$notify_pid" 2>/dev/null || true
notify_pid=
check "and STOPPING=1 when stopped" grep -q "STOPPING=1" "$root/notes"
check "its debug output goes to the journal stream with a priority" grep -q '^<7>' "$root/journal"
check "and not to debug.log" test ! -e "$root/debug.log"

dpkg --purge kestrane >/dev/null
check "dpkg removes it" bash -c '! dpkg-query -W -f="\${Status}" kestrane 2>/dev/null | grep -q installed && [ ! -e /usr/bin/kestrane-service ] && [ ! -e /lib/systemd/system/kestrane.service ]'

[ "$failures" -eq 0 ] || { echo "package test: $failures failed (the build is in $work)" >&2; exit 1; }
rm -rf "$work"

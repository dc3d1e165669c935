#!/usr/bin/env bash
# Two rooms, one control room: a service with a simulated device and
# kestrane-bridge in each of two network namespaces, joined by veth links to
# a third where a Mosquitto broker and a consumer (mosquitto_sub) run. The
# consumer must see both sites' devices and values; a room whose link goes
# down is marked unavailable by the bridge's last will, and comes back by
# itself once the link is up again.
#
#   multisite_test.sh BIN_DIR
# Needs root (network namespaces); says SKIPPED (exit 77) when it cannot
# make them.
set -uo pipefail
bin=$1

skip() {
  echo "************************************************************" >&2
  echo "SKIPPED: the multi-site test did not run: $*" >&2
  echo "************************************************************" >&2
  exit 77
}
fail() { echo "FAILED: $*" >&2; echo "---- consumer saw:" >&2; tail -n 40 "$work/consumer.txt" >&2;
         for f in "$work"/*.log; do echo "---- $f" >&2; tail -n 15 "$f" >&2; done; exit 1; }

[ "$(id -u)" = 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"
for p in mosquitto mosquitto_sub; do command -v $p >/dev/null || skip "$p is not installed"; done

tag=$$
ctl=kctl$tag a=kroomA$tag b=kroomB$tag
work=$(mktemp -d /tmp/kestrane-multisite-XXXXXX)
pids=()
cleanup() {
  for root in "$work/room-a" "$work/room-b"; do
    [ -f "$root/services/KestraneService/pid" ] && kill -9 "$(cat "$root/services/KestraneService/pid")" 2>/dev/null
  done
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null; done
  # Whatever else this test started in its namespaces.
  for ns in "$ctl" "$a" "$b"; do
    for p in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$p" 2>/dev/null; done
  done
  wait 2>/dev/null
  for ns in "$ctl" "$a" "$b"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$ctl" 2>"$work/netns.err" || skip "network namespaces are not permitted here: $(cat "$work/netns.err")"
ip netns add "$a" && ip netns add "$b" || fail "cannot add namespaces"
inns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
# In the background, remembered for the clean-up (ip netns exec becomes the program).
spawn() { local out=$1 ns=$2; shift 2; ip netns exec "$ns" "$@" >"$out" 2>&1 & pids+=($!); }
# room-a 10.77.1.2 <-> 10.77.1.1 control; room-b 10.77.2.2 <-> 10.77.2.1 control
link() {  # namespace, its address, the control side's address, number
  ip link add "ka$4$tag" type veth peer name "kc$4$tag" || fail "cannot make a veth pair"
  ip link set "ka$4$tag" netns "$1" && ip link set "kc$4$tag" netns "$ctl"
  inns "$1" ip addr add "$2/24" dev "ka$4$tag" && inns "$1" ip link set "ka$4$tag" up && inns "$1" ip link set lo up
  inns "$ctl" ip addr add "$3/24" dev "kc$4$tag" && inns "$ctl" ip link set "kc$4$tag" up
}
link "$a" 10.77.1.2 10.77.1.1 1
link "$b" 10.77.2.2 10.77.2.1 2
inns "$ctl" ip link set lo up

printf 'listener 1883 0.0.0.0\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
spawn "$work/broker.log" "$ctl" mosquitto -c "$work/mosquitto.conf"
for _ in $(seq 100); do inns "$ctl" bash -c '(exec 3<>/dev/tcp/127.0.0.1/1883)' 2>/dev/null && break; sleep 0.05; done
spawn "$work/consumer.txt" "$ctl" stdbuf -oL mosquitto_sub -h 127.0.0.1 -v -t 'kestrane/#'

room() {  # namespace, site, device, address, broker address
  local root=$work/$2
  mkdir -p "$root"
  cat >"$root/ble-devices.json" <<JSON
{ "devices": [ { "name": "$3", "address": "$4", "layout": "standard", "streams": { "pose6d": 20 } } ] }
JSON
  inns "$1" env KESTRANE_HOST_ROOT="$root" KESTRANE_BLE_BACKEND=simulated "$bin/kestrane-service" -install >/dev/null ||
    fail "cannot install the service of $2"
  inns "$1" env KESTRANE_HOST_ROOT="$root" KESTRANE_BLE_BACKEND=simulated "$bin/kestrane-sc" start KestraneService >/dev/null ||
    fail "cannot start the service of $2"
  spawn "$work/bridge-$2.log" "$1" env KESTRANE_HOST_ROOT="$root" "$bin/kestrane-bridge" --mqtt "$5" --site "$2" \
    --keepalive 5 --subscribe pose6d "$3"
}
room "$a" room-a Ring-A1 c0ffee00a1b2 10.77.1.1
room "$b" room-b Ring-B1 c0ffee00b1b2 10.77.2.1

# Waits (at most $2 seconds) until the consumer has seen the line pattern $1 at least ${3:-1} times.
seen() {
  local deadline=$((SECONDS + $2))
  while [ "$(grep -c -E "$1" "$work/consumer.txt")" -lt "${3:-1}" ]; do
    [ $SECONDS -ge $deadline ] && return 1
    sleep 0.1
  done
}

for site in room-a room-b; do
  seen "^kestrane/$site/availability online$" 15 || fail "$site never came online"
done
seen '^kestrane/room-a/devices \[\{"address":"c0ffee00a1b2","connected":true,"index":0,"name":"Ring-A1","topic":"Ring-A1"\}\]$' 10 ||
  fail "room-a's device table"
seen '^kestrane/room-b/devices \[\{"address":"c0ffee00b1b2","connected":true,"index":0,"name":"Ring-B1","topic":"Ring-B1"\}\]$' 10 ||
  fail "room-b's device table"
seen '^kestrane/room-a/Ring-A1/availability online$' 10 || fail "Ring-A1 available"
seen '^kestrane/room-b/Ring-B1/availability online$' 10 || fail "Ring-B1 available"
seen '^kestrane/room-a/Ring-A1/pose6d \{.*"x":' 10 5 || fail "room-a's values"
seen '^kestrane/room-b/Ring-B1/pose6d \{.*"x":' 10 5 || fail "room-b's values"
echo "both rooms online with their devices and values"

# Room A's link goes down: the broker hears nothing and gives its last will.
inns "$a" ip link set "ka1$tag" down
seen '^kestrane/room-a/availability offline$' 20 || fail "room-a was not marked unavailable"
echo "room-a marked unavailable after its link went down"
before=$(grep -c '^kestrane/room-a/Ring-A1/pose6d' "$work/consumer.txt")
grep -q '^kestrane/room-b/availability offline$' "$work/consumer.txt" && fail "room-b marked unavailable too"

inns "$a" ip link set "ka1$tag" up
seen '^kestrane/room-a/availability online$' 30 2 || fail "room-a did not come back by itself"
seen '^kestrane/room-a/Ring-A1/pose6d' 10 $((before + 5)) || fail "room-a's values did not resume"
echo "room-a came back by itself, values flowing"
echo "PASSED: two rooms, one control room"

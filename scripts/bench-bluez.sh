#!/usr/bin/env bash
# Notification latency through BlueZ beside the simulated world, in one run:
# four devices stream stamped pose6D values at 100 and at 1,000 Hz each; a
# subscriber on port 20001 takes the time from the value leaving the device
# to its frame arriving. In the BlueZ world the devices are kestrane-bluez-sim's
# on a private bus (the value crosses D-Bus and BlueZ's notification socket
# before the service sees it); in the simulated world they are the service's
# own. Per rate and world: frames/s per device, p50/p99 latency, and frames
# lost (gaps in a device's numbers) or wrong (torn, from an unknown device, or
# out of order).
#
#   scripts/bench-bluez.sh [--quick] [build-dir]
# --quick: the BlueZ world at 100 Hz only, a short run (proves the bench
# works; the simulated world's figures are bench.sh's). Needs ports
# 19999-20001 free, dbus-daemon and /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = --quick ]; then quick=1; shift; fi
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
if [ $quick = 1 ]; then rates=(100); worlds=(bluez); seconds=0.3
else rates=(100 1000); worlds=(simulated bluez); seconds=${BENCH_SECONDS:-3}; fi
devices=4

for port in 19999 20000 20001; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "bench-bluez: port $port is taken by another program" >&2
    exit 1
  fi
done

root=$(mktemp -d /tmp/kestrane-bench-bluez-XXXXXX)
export KESTRANE_HOST_ROOT=$root
unset KESTRANE_BLE_DEVICES KESTRANE_SERVICE_NAME
pidfile=$root/services/KestraneService/pid
bus_pid= sim_pid=
stop_bus() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null || true
  [ -n "$bus_pid" ] && kill "$bus_pid" 2>/dev/null || true
  sim_pid= bus_pid=
  unset DBUS_SYSTEM_BUS_ADDRESS
}
finish() {
  if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; fi
  stop_bus
  rm -rf "$root"
}
trap finish EXIT

# The subscriber: one connection to 20001 for SECONDS after a 0.3 s warm-up.
# Prints "frames/s-per-device p50-us p99-us lost wrong devices-heard".
cat >"$root/subscriber.py" <<'PY'
import select, socket, sys, time
seconds, devices = float(sys.argv[1]), int(sys.argv[2])
s = socket.create_connection(("127.0.0.1", 20001))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
pending, latencies, following = b"", [], {}
lost = wrong = 0
warm = time.monotonic() + 0.3
end = warm + seconds
counting = False
while time.monotonic() < end:
    if not counting and time.monotonic() >= warm:
        counting, latencies, lost = True, [], 0
    if not select.select([s], [], [], 0.1)[0]:
        continue
    data = s.recv(1 << 16)
    if not data:
        sys.exit("the service closed the subscriber")
    now = time.monotonic_ns()  # the clock the device stamps with
    pending += data
    whole = len(pending) // 14
    for i in range(whole):
        f = pending[14 * i:14 * i + 14]
        stamp = int.from_bytes(f[0:8], "little")
        number = int.from_bytes(f[8:12], "little")
        tag = int.from_bytes(f[12:14], "little")
        if tag >= devices or stamp > now or number < following.get(tag, 0):
            wrong += 1
            continue
        if tag in following:
            lost += number - following[tag]
        following[tag] = number + 1
        if counting:
            latencies.append(now - stamp)
    pending = pending[14 * whole:]
latencies.sort()
def pct(p):
    return latencies[min(len(latencies) - 1, int(p * len(latencies)))] / 1000 if latencies else 0
print("%.0f %.0f %.0f %d %d %d" % (len(latencies) / seconds / devices, pct(0.5), pct(0.99), lost, wrong, len(following)))
PY

start_world() {  # world rate
  {
    printf '{ "devices": [\n'
    for i in $(seq $devices); do
      printf '  { "name": "Ring-A%d", "address": "c0ffee00a%03x", "layout": "standard", "linkDelayMs": 0,' "$i" "$i"
      printf ' "streams": { "pose6d": %d, "stamped": true } }%s\n' "$2" "$([ "$i" = $devices ] || echo ,)"
    done
    printf '] }\n'
  } >"$root/ble-devices.json"
  if [ "$1" = bluez ]; then
    local out
    out=$(KESTRANE_BLUEZ_SIM=$bin/kestrane-bluez-sim bash scripts/bluez-sim.sh)
    export DBUS_SYSTEM_BUS_ADDRESS
    DBUS_SYSTEM_BUS_ADDRESS=$(sed -n 's/^DBUS_SYSTEM_BUS_ADDRESS=//p' <<<"$out")
    bus_pid=$(sed -n 's/^DBUS_PID=//p' <<<"$out")
    sim_pid=$(sed -n 's/^SIM_PID=//p' <<<"$out")
  fi
  export KESTRANE_BLE_BACKEND=$1
  [ -f "$root/services/KestraneService/config.json" ] || "$bin/kestrane-service" -install >/dev/null
  "$bin/kestrane-sc" start KestraneService >/dev/null
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/19999) 2>/dev/null && break; sleep 0.05; done
  for i in $(seq $devices); do
    exec 3<>/dev/tcp/127.0.0.1/19999
    printf 'Ring-A%d' "$i" >&3
    head -c 4 <&3 >/dev/null
    exec 3<&-
    "$bin/kestrane-sc" control KestraneService 130 >/dev/null
  done
}
stop_world() {
  "$bin/kestrane-sc" stop KestraneService >/dev/null
  for _ in $(seq 200); do (exec 3<>/dev/tcp/127.0.0.1/20001) 2>/dev/null || break; sleep 0.05; done
  stop_bus
}

declare -A result
for rate in "${rates[@]}"; do
  for world in "${worlds[@]}"; do
    start_world $world "$rate"
    result[$rate,$world]=$(/usr/bin/python3 "$root/subscriber.py" "$seconds" $devices)
    stop_world
  done
done

echo "notification latency, device to subscriber on 20001, $devices devices, $(nproc) cores, load $(cut -d" " -f1 /proc/loadavg)"
printf '| Hz per device | world | frames/s per device | p50 us | p99 us | lost | wrong | devices heard |\n'
printf '|---|---|---|---|---|---|---|---|\n'
status=0
for rate in "${rates[@]}"; do
  for world in "${worlds[@]}"; do
    read -r f p50 p99 lost wrong heard <<<"${result[$rate,$world]}"
    printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$rate" "$world" "$f" "$p50" "$p99" "$lost" "$wrong" "$heard"
    if [ "$wrong" != 0 ] || [ "$heard" != $devices ]; then status=1; fi
  done
done
[ $status = 0 ] || echo "bench-bluez: a frame was wrong or a device was not heard" >&2
exit $status

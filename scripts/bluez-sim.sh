#!/usr/bin/env bash
# Starts a private D-Bus daemon and kestrane-bluez-sim on it, serving the
# device file's devices as BlueZ would. Prints four lines:
#   DBUS_SYSTEM_BUS_ADDRESS=<address>
#   DBUS_PID=<pid>
#   SIM_PID=<pid>
#   SIM_LOG=<file>   the simulator's output, kept for as long as it runs and after
#                    (<host root>/bluez-sim.log, or $KESTRANE_BLUEZ_SIM_LOG)
# Point the service (or any BlueZ client) at the bus with that variable; stop
# both with kill. Options after the script's name go to the simulator
# (--adapter-off, --unresolved ADDRESS, --busy ADDRESS, --no-acquire). The simulator uses the environment's
# KESTRANE_HOST_ROOT and KESTRANE_BLE_DEVICES, as the service would.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
sim=${KESTRANE_BLUEZ_SIM:-$here/build/bin/kestrane-bluez-sim}
[ -x "$sim" ] || { echo "bluez-sim: $sim is not built" >&2; exit 1; }
command -v dbus-daemon >/dev/null || { echo "bluez-sim: dbus-daemon is missing (Debian package dbus-daemon)" >&2; exit 1; }

# A bus of our own: the session policy lets its one user own org.bluez.
info=$(dbus-daemon --session --fork --print-address=1 --print-pid=1)
address=$(printf '%s\n' "$info" | sed -n 1p)
dbus_pid=$(printf '%s\n' "$info" | sed -n 2p)

root=${KESTRANE_HOST_ROOT:-${HOME:-/tmp}/.kestrane-host}
out=${KESTRANE_BLUEZ_SIM_LOG:-$root/bluez-sim.log}
mkdir -p "$(dirname "$out")"
: >"$out"  # a fresh log: "ready" below is this run's
DBUS_SYSTEM_BUS_ADDRESS=$address "$sim" "$@" >>"$out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  grep -q '^ready' "$out" && break
  if ! kill -0 "$sim_pid" 2>/dev/null; then
    cat "$out" >&2
    kill "$dbus_pid" 2>/dev/null || true
    exit 1
  fi
  sleep 0.05
done
echo "DBUS_SYSTEM_BUS_ADDRESS=$address"
echo "DBUS_PID=$dbus_pid"
echo "SIM_PID=$sim_pid"
echo "SIM_LOG=$out"

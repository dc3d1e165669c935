#!/usr/bin/env bash
# Notification fan-out, measured side by side in one run on this machine:
#   raw      a plain blocking send loop of ours over the same sockets
#   node     a plain Node.js net server
#   fanout   the service's own fan-out, in process
#   service  the real service process, a simulated device streaming stamped
#            pose6D values with link delay 0
# at 1, 8 and 64 subscribers: frames/s per subscriber (unpaced), processor time
# per frame, p50/p99 latency at 1,000 frames/s from the frame leaving the
# device (or server) to the subscriber's receive, and ratios to raw. Every frame
# is checked whole, in order and tagged 0 0 (the service may lose frames on the
# simulated link when unpaced: counted as "lost", never as "wrong"). For the
# service and its fan-out, the paced run again with one more subscriber, first
# in the list, that never reads: the others' p99 beside the run without it.
# Then the latency kestrane-bridge adds for OSC and MQTT (device stamp to
# receiver, p50/p99 at 1,000 frames/s) beside the framed stream's own, and the
# service's resident memory and threads with 1,000 and 10,000 idle subscribers.
#
#   scripts/bench.sh [--quick] [build-dir]
# --quick: 1 subscriber, short runs, no idle part (the test command's check
# that the bench works). BENCH_RUNS (default 3): each figure is the median of
# that many runs, taken in turn with the other servers', so a moment's noise
# on the machine lands in one run of each rather than in one server's figure.
# Needs ports 19999-20001 free.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
if [ "${1:-}" = --quick ]; then quick=1; shift; fi
build=$(cd "${1:-build}" && pwd)
bin=$build/bin
bench=$bin/fanout_bench
if [ $quick = 1 ]; then counts=(1); seconds=0.3; runs=1; else counts=(1 8 64); seconds=${BENCH_SECONDS:-2}; runs=${BENCH_RUNS:-3}; fi

for port in 19999 20000 20001; do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "bench: port $port is taken by another program" >&2
    exit 1
  fi
done

root=$(mktemp -d /tmp/kestrane-bench-XXXXXX)
export KESTRANE_HOST_ROOT=$root
unset KESTRANE_BLE_DEVICES KESTRANE_SERVICE_NAME
pidfile=$root/services/KestraneService/pid
server=
finish() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  if [ -f "$pidfile" ]; then kill "$(cat "$pidfile")" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap finish EXIT

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/20001) 2>/dev/null; }
wait_port_free() { for _ in $(seq 200); do port_free && return 0; sleep 0.05; done; return 1; }

# One measurement: prints "frames/s p50 p99 lost wrong cpu-us-per-frame".
measure() {  # pid count gaps-allowed [stalled]
  local pid=$1 count=$2 extra=() before after line
  [ "$3" = 1 ] && extra=(gaps-allowed)
  [ "${4:-0}" = 1 ] && extra+=(stalled)
  before=$(cpu_ticks "$pid")
  line=$("$bench" client "$count" "$seconds" "${extra[@]}") || { echo "bench: a frame was wrong: $line" >&2; exit 1; }
  after=$(cpu_ticks "$pid")
  awk -v l="$line" -v b="$before" -v a="$after" -v t="$ticks" -v s="$seconds" 'BEGIN {
    split(l, f, " "); frames = f[1] * (s + 0.3);
    printf "%s %s %s %s %s %.2f\n", f[1], f[2], f[3], f[4], f[5], (frames > 0 ? (a - b) / t * 1e6 / frames : 0) }'
}

run_server() {  # kind count rate
  case $1 in
    raw) "$bench" raw "$2" "$3" 2>/dev/null & ;;
    fanout) "$bench" fanout "$2" "$3" 2>/dev/null & ;;
    node) node tests/bench/node_peer.js "$2" "$3" & ;;
  esac
  server=$!
}

stop_server() { kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; server=; wait_port_free; }

start_service() {  # rate
  cat >"$root/ble-devices.json" <<JSON
{ "devices": [ { "name": "Ring-A1", "address": "c0ffee00a1b2", "layout": "standard", "linkDelayMs": 0,
                 "streams": { "pose6d": $1, "stamped": true } } ] }
JSON
  [ -f "$root/services/KestraneService/config.json" ] || "$bin/kestrane-service" -install >/dev/null
  "$bin/kestrane-sc" start KestraneService >/dev/null
  for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/19999) 2>/dev/null && break; sleep 0.05; done
  exec 3<>/dev/tcp/127.0.0.1/19999
  printf 'Ring-A1' >&3
  head -c 4 <&3 >/dev/null
  exec 3<&-
  "$bin/kestrane-sc" control KestraneService 130 >/dev/null
}
stop_service() { "$bin/kestrane-sc" stop KestraneService >/dev/null; wait_port_free; }

declare -A result
for run in $(seq "$runs"); do
  for count in "${counts[@]}"; do
    for kind in raw node fanout service; do
      modes=(unpaced paced)
      case $kind in fanout|service) modes+=(stalled) ;; esac
      for mode in "${modes[@]}"; do
        rate=0; [ $mode != unpaced ] && rate=1000
        stalled=0; [ $mode = stalled ] && stalled=1
        if [ $kind = service ]; then
          start_service $([ $mode != unpaced ] && echo 1000 || echo 1000000)
          line=$(measure "$(cat "$pidfile")" "$count" 1 $stalled)
          stop_service
        else
          run_server $kind "$count" $rate
          line=$(measure "$server" "$count" 0 $stalled)
          stop_server
        fi
        result[$kind,$count,$mode]+="$line"$'\n'
      done
    done
  done
done

# Each field's median over the runs; lost and wrong are summed.
for key in "${!result[@]}"; do
  result[$key]=$(printf '%s' "${result[$key]}" | awk '
    { for (i = 1; i <= 6; ++i) v[i, NR] = $i }
    END {
      for (i = 1; i <= 6; ++i) {
        if (i == 4 || i == 5) { s = 0; for (r = 1; r <= NR; ++r) s += v[i, r]; out = out s " "; continue }
        for (r = 1; r <= NR; ++r) a[r] = v[i, r] + 0
        for (x = 2; x <= NR; ++x) for (y = x; y > 1 && a[y - 1] > a[y]; --y) { t = a[y]; a[y] = a[y - 1]; a[y - 1] = t }
        out = out a[int((NR + 1) / 2)] " "
      }
      print out
    }')
done

echo "fan-out of 14-byte frames on loopback, $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg); medians of $runs runs; frames/s per subscriber unpaced, latency at 1,000 frames/s"
printf '| subscribers | server | frames/s | x raw | cpu us/frame | p50 us | x raw | p99 us | x raw | lost | wrong |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|\n'
for count in "${counts[@]}"; do
  read -r rf _ _ _ _ _ <<<"${result[raw,$count,unpaced]}"
  read -r _ r50 r99 _ _ _ <<<"${result[raw,$count,paced]}"
  for kind in raw node fanout service; do
    read -r f _ _ lost wrong cpu <<<"${result[$kind,$count,unpaced]}"
    read -r _ p50 p99 plost pwrong _ <<<"${result[$kind,$count,paced]}"
    awk -v c="$count" -v k="$kind" -v f="$f" -v rf="$rf" -v cpu="$cpu" -v p50="$p50" -v r50="$r50" \
        -v p99="$p99" -v r99="$r99" -v lost=$((lost + plost)) -v wrong=$((wrong + pwrong)) 'BEGIN {
      printf "| %d | %s | %.0f | %.2fx | %s | %.0f | %.2fx | %.0f | %.2fx | %d | %d |\n",
        c, k, f, (rf > 0 ? f / rf : 0), cpu, p50, (r50 > 0 ? p50 / r50 : 0), p99, (r99 > 0 ? p99 / r99 : 0), lost, wrong }'
  done
done

echo
echo "the others' latency at 1,000 frames/s with one more subscriber that never reads"
printf '| subscribers | server | p50 us | p99 us | with it: p50 us | p99 us | p99 difference us | lost | wrong |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for count in "${counts[@]}"; do
  for kind in fanout service; do
    read -r _ p50 p99 _ _ _ <<<"${result[$kind,$count,paced]}"
    read -r _ s50 s99 slost swrong _ <<<"${result[$kind,$count,stalled]}"
    awk -v c="$count" -v k="$kind" -v p50="$p50" -v p99="$p99" -v s50="$s50" -v s99="$s99" -v lost="$slost" \
        -v wrong="$swrong" 'BEGIN { printf "| %d | %s | %.0f | %.0f | %.0f | %.0f | %+.0f | %d | %d |\n",
        c, k, p50, p99, s50, s99, s99 - p99, lost, wrong }'
  done
done

# The latency kestrane-bridge adds: the service streaming stamped pose6D at
# 1,000 frames/s, the bridge sending each value to an OSC target and to a
# Mosquitto broker, and one receiver measuring all three paths at once.
bridge_bench() {
  local mqtt_port=21883 osc_port=21900 broker bridge line
  if (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null; then
    echo "bench: port $mqtt_port is taken; the bridge's latency is not measured" >&2
    return 0
  fi
  printf 'listener %s 127.0.0.1\nallow_anonymous true\npersistence false\n' $mqtt_port >"$root/mosquitto.conf"
  mosquitto -c "$root/mosquitto.conf" >/dev/null 2>&1 &
  broker=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$mqtt_port") 2>/dev/null && break; sleep 0.05; done
  start_service 1000
  "$bin/kestrane-bridge" --osc 127.0.0.1:$osc_port --mqtt 127.0.0.1:$mqtt_port --site bench --queue 100000 \
    2>"$root/bridge.log" &
  bridge=$!
  line=$("$bin/bridge_latency_bench" "$bridge_seconds" $osc_port $mqtt_port kestrane/bench/Ring-A1/pose6d) ||
    echo "bench: the bridge's latency could not be measured: $(tail -n 3 "$root/bridge.log")" >&2
  kill "$bridge" 2>/dev/null; wait "$bridge" 2>/dev/null || true
  stop_service
  kill "$broker" 2>/dev/null; wait "$broker" 2>/dev/null || true
  echo
  echo "latency from the device's stamp to the receiver at 1,000 frames/s, through kestrane-bridge (one run of ${bridge_seconds} s)"
  printf '| path | values | p50 us | p99 us | added p50 us | added p99 us |\n|---|---|---|---|---|---|\n'
  printf '%s\n' "$line" | awk '
    $1 == "framed" { f50 = $3; f99 = $4 }
    { n[$1] = $2; p50[$1] = $3; p99[$1] = $4 }
    END {
      name["framed"] = "framed stream (the service alone)"
      name["osc"] = "OSC through the bridge"
      name["mqtt"] = "MQTT through the bridge and Mosquitto"
      split("framed osc mqtt", order, " ")
      for (i = 1; i <= 3; ++i) { k = order[i]
        printf "| %s | %d | %.0f | %.0f | %s | %s |\n", name[k], n[k], p50[k], p99[k],
          (k == "framed" ? "" : sprintf("%+.0f", p50[k] - f50)), (k == "framed" ? "" : sprintf("%+.0f", p99[k] - f99)) }
    }'
  echo
}
bridge_seconds=3; [ $quick = 1 ] && bridge_seconds=1
bridge_bench

bash scripts/bench-bluez.sh $([ $quick = 1 ] && echo --quick) "$build"
[ $quick = 1 ] && exit 0

echo
echo "the service with idle subscribers (no stream running)"
printf '| idle subscribers | resident MiB | threads |\n|---|---|---|\n'
start_service 1
for count in 1000 10000; do
  coproc IDLE { "$bench" idle "$count"; }
  read -r connected <&"${IDLE[0]}"
  sleep 1
  pid=$(cat "$pidfile")
  rss=$(awk '/VmRSS/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status")
  threads=$(awk '/Threads/ {print $2}' "/proc/$pid/status")
  printf '| %s (connected %s) | %s | %s |\n' "$count" "$connected" "$rss" "$threads"
  exec {IDLE[1]}>&-
  wait "$IDLE_PID" 2>/dev/null || true
  sleep 1
done
stop_service

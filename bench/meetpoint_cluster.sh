#!/usr/bin/env bash
# Meetpoints sharing one Redis: starts redis-server and three meetpoints on
# loopback, then runs the signaling load client with the devices on the
# first and the browsers on the second (every message of a session crosses
# between them), or idle connections spread over the three.
#   bench/meetpoint_cluster.sh [build dir] [load client options...]
#   e.g. --pairs 1000 --rate 10000 --seconds 10
#        --idle-each 19000 --hold 20     (idle connections on each meetpoint)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
if [ "${VC_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/netns-run" "$0" "$@"; fi
build=$root/build/release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$(cd "$1" && pwd); shift; fi
client="$build/bench/meetpoint_load"
meetpoint="$build/signaling/meetpoint/meetpoint"
[ -x "$client" ] || { echo "missing $client (configure with -DVC_BENCH=ON)"; exit 1; }
idle_each=0
hold=0
args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --idle-each) idle_each=$2; shift 2 ;;
    --hold) hold=$2; shift 2 ;;
    *) args+=("$1"); shift ;;
  esac
done
# More local addresses than 127.0.0.1: each takes its own ephemeral ports.
for i in 2 3 4 5 6; do ip addr add 127.0.0.$i/8 dev lo 2>/dev/null || true; done
work=$(mktemp -d /tmp/meetpoint-cluster-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
redis-server --port 16399 --bind 127.0.0.1 --save '' --appendonly no >/dev/null &
pids+=($!)
sleep 0.3
mp_pids=()
for n in 0 1 2; do
  mkdir -p "$work/$n"
  cat >"$work/$n/meetpoint.cfg" <<CFG
<config><http_enable>1</http_enable><http_server_ip>0.0.0.0</http_server_ip><http_port>$((16400 + n))</http_port>
<log_enable>0</log_enable><max_connections_per_address>0</max_connections_per_address>
<max_sessions_per_address>0</max_sessions_per_address><max_connections>19900</max_connections>
<max_sessions>10000</max_sessions><redis_url>redis://127.0.0.1:16399</redis_url></config>
CFG
  (cd "$work/$n" && exec "$meetpoint" -c meetpoint.cfg >"$work/mp$n.out" 2>&1) &
  pids+=($!)
  mp_pids+=($!)
done
# Listening once each has printed its address.
for n in 0 1 2; do
  for _ in $(seq 100); do grep -q "Signal server run at" "$work/mp$n.out" 2>/dev/null && break; sleep 0.1; done
done
if [ "$idle_each" -gt 0 ]; then
  # One load client per meetpoint (each holds at most ~19,900 sockets).
  for n in 0 1 2; do
    "$client" - --server 127.0.0.1:$((16400 + n)) --pid "${mp_pids[$n]}" --source 127.0.0.$((n + 2)) --pairs 0 \
      --rate 0 --idle "$idle_each" --hold "$hold" >"$work/idle$n.out" &
    pids+=($!)
  done
  for n in 0 1 2; do
    while [ ! -s "$work/idle$n.out" ] || ! grep -q "dropped" "$work/idle$n.out"; do sleep 1; done
    echo "meetpoint $n:"
    cat "$work/idle$n.out"
  done
  exit 0
fi
"$client" - --server 127.0.0.1:16400 --browsers 127.0.0.1:16401 --pid "${mp_pids[0]}" "${args[@]}"

#!/usr/bin/env bash
# Load figures of the HTTP server on loopback: wrk with keep-alive (50
# connections, 1 and 2 threads: requests/s and p99 latency) and TLS
# handshakes per second (openssl s_time, full handshakes).
#   bench/http_wrk.sh [build dir, default build/release] [seconds, default 10]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
if [ "${VC_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/netns-run" "$0" "$@"; fi
build=${1:-$root/build/release}
secs=${2:-10}
server="$build/bench/http_server_main"
[ -x "$server" ] || { echo "missing $server (configure with -DVC_BENCH=ON)"; exit 1; }

work=$(mktemp -d)
pid=
cleanup() {
  [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost \
  -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
"$server" 18080 100 18443 "$work/cert.pem" "$work/key.pem" >"$work/server.out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.05; done
grep -q listening "$work/server.out" || { cat "$work/server.out"; exit 1; }

echo "== HTTP server on loopback, $(nproc) cores, ${secs}s per run"
for threads in 1 2; do
  out=$(wrk -t"$threads" -c50 -d"${secs}s" --latency http://127.0.0.1:18080/)
  rps=$(awk '/Requests\/sec/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  errs=$(awk '/Socket errors|Non-2xx/ {print}' <<<"$out")
  printf 'wrk keep-alive  threads=%d conns=50: %10s req/s  p50 %8s  p99 %8s %s\n' "$threads" "$rps" "$p50" "$p99" "$errs"
done

handshakes() {  # $1 parallel clients
  local n=$1 i total=0
  for i in $(seq "$n"); do
    openssl s_time -connect 127.0.0.1:18443 -new -time "$secs" >"$work/st$i" 2>&1 &
  done
  wait $(jobs -p | grep -v "^$pid$") 2>/dev/null || true
  for i in $(seq "$n"); do
    c=$(awk '/connections in .* real seconds/ {print $1; exit}' "$work/st$i")
    total=$((total + ${c:-0}))
  done
  awk -v t="$total" -v s="$secs" -v n="$n" 'BEGIN {printf "TLS full handshakes, %d client(s): %8.1f /s\n", n, t / s}'
}
handshakes 1
handshakes 4

#!/usr/bin/env bash
# Load on the signaling server: meetpoint with 100 connections (50 pairs),
# the whole session flow for every pair, then trickle relayed both ways for
# 10 s. Prints relayed messages/s, relay latency p50/p99, meetpoint's CPU
# seconds per 10,000 messages and its peak RSS.
#   bench/meetpoint_load.sh [build dir, default build/release] [--pairs 50] [--rate 10000] [--seconds 10]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
if [ "${VC_IN_NETNS:-}" != 1 ]; then exec "$root/scripts/netns-run" "$0" "$@"; fi
build=$root/build/release
if [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; then build=$1; shift; fi
client="$build/bench/meetpoint_load"
[ -x "$client" ] || { echo "missing $client (configure with -DVC_BENCH=ON)"; exit 1; }
exec "$client" "$build/signaling/meetpoint/meetpoint" "$@"

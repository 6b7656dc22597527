#!/usr/bin/env bash
# CPU cost of an idle module in real time: the window is over and nothing
# arrives. Prints the share of one core used over the measured seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
node=build/host/kestrelwaves
seconds=${1:-5}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$node" --uart stdio --config-pin low --flash "$tmp/n.flash" --run-for $(( (seconds + 2) * 1000 )) \
  </dev/null >/dev/null 2>&1 &
pid=$!
sleep 1  # past start-up
tck=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' /proc/$pid/stat)
sleep "$seconds"
read -r u1 s1 < <(awk '{print $14, $15}' /proc/$pid/stat)
wait $pid
awk -v d=$(( u1 + s1 - u0 - s0 )) -v t="$tck" -v s="$seconds" \
  'BEGIN { printf "idle module: %.2f%% of one core over %d s (%d ticks of 1/%d s)\n", 100*d/t/s, s, d, t }'

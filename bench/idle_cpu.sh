#!/usr/bin/env bash
# An idle module in real time: the window is over and nothing arrives. Prints
# the share of one core it used and how often it woke (voluntary context
# switches, each a return from a wait) over the measured seconds.
#   bench/idle_cpu.sh [SECONDS] [air]
# With "air" the module joins an air medium of its own and sends its keep-alive.
set -euo pipefail
cd "$(dirname "$0")/.."
node=build/host/kestrelwaves
seconds=${1:-5}
tmp=$(mktemp -d)
pids=()
trap 'kill "${pids[@]}" 2>/dev/null || true; rm -rf "$tmp"' EXIT
air=none
if [ "${2:-}" = air ]; then
  build/host/kestrelwaves-air --port 0 >"$tmp/air.out" 2>&1 &
  pids+=($!)
  for _ in $(seq 50); do
    grep -q "listening on" "$tmp/air.out" && break
    sleep 0.1
  done
  air=$(grep -o "127.0.0.1:[0-9]*" "$tmp/air.out" | head -1)
fi
"$node" --uart stdio --config-pin low --flash "$tmp/n.flash" --air "$air" \
  --run-for $(((seconds + 2) * 1000)) </dev/null >/dev/null 2>&1 &
pid=$!
pids+=($pid)
sleep 1 # past start-up
tck=$(getconf CLK_TCK)
read -r u0 s0 < <(awk '{print $14, $15}' /proc/$pid/stat)
w0=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/$pid/status)
sleep "$seconds"
read -r u1 s1 < <(awk '{print $14, $15}' /proc/$pid/stat)
w1=$(awk '/^voluntary_ctxt_switches/ {print $2}' /proc/$pid/status)
wait $pid
awk -v d=$((u1 + s1 - u0 - s0)) -v t="$tck" -v s="$seconds" -v w=$((w1 - w0)) -v a="$air" \
  'BEGIN { printf "idle module (air: %s): %.2f%% of one core over %d s (%d ticks of 1/%d s), %.1f wake-ups a second\n", a, 100*d/t/s, s, d, t, w/s }'

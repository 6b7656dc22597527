#!/usr/bin/env bash
# Runs one fuzz target over its seed corpus and then for a fixed number of new
# inputs, from a fixed seed. New inputs go to a scratch directory; a crash
# leaves its input in the working directory (keep it in the corpus once fixed).
set -euo pipefail
binary="$1" corpus="$2" runs="$3"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
"$binary" -seed=1 -runs="$runs" -max_len=2100 -timeout=20 -print_final_stats=1 \
  "$scratch" "$corpus"

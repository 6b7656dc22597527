#!/usr/bin/env bash
# Builds everything and runs the whole test suite. With a preset argument
# (host-asan), runs it under that preset.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-host}"
bash tools/setup.sh "$preset"
ctest --preset "$preset" -j"$(nproc)"

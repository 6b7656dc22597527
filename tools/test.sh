#!/usr/bin/env bash
# Builds everything and runs the whole test suite. With a preset argument
# (host-asan), runs it under that preset.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-host}"
# Chromium: the launcher's picture of the network is tested in a headless browser.
KW_EXTRA_PACKAGES=chromium bash tools/setup.sh "$preset"
ctest --preset "$preset" -j"$(nproc)"

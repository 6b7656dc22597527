#!/usr/bin/env bash
# Builds everything and starts an emulated module whose UART is a
# pseudo-terminal; its path is printed. Extra arguments go to the module.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh host >&2
exec build/host/kestrelwaves --uart pty:/tmp/kestrelwaves-node1 "$@"

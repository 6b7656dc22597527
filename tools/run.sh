#!/usr/bin/env bash
# Builds everything and starts an emulated network to type into: the air medium
# and three modules, each with its UART on /tmp/kestrelwaves-node<N>, configured
# through their consoles (own address N, sending to everyone). Extra arguments
# go to tools/network.py (--nodes, --dest, --topology, --pcap, --no-configure).
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/setup.sh host >&2
exec /usr/bin/python3 tools/network.py "$@"

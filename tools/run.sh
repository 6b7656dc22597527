#!/usr/bin/env bash
# Builds the module and the air medium, then starts an emulated network to type
# into: examples/two-modules.yaml (two modules in Discharge mode, their UARTs on
# /tmp/kestrelwaves-node1 and -node2), or the network file given, in virtual time
# paced to the wall clock unless the file or --clock real asks for real time. Options
# go to tools/kestrelwaves-net (--clock, --no-configure, --run-for, ...). Relative
# paths are the caller's.
set -euo pipefail
tools="$(cd "$(dirname "$0")" && pwd)"
bash "$tools/setup.sh" host kestrelwaves kestrelwaves-air >&2
if [ $# -eq 0 ] || [ "${1#-}" != "$1" ]; then
  set -- "$tools/../examples/two-modules.yaml" "$@"
fi
exec "$tools/kestrelwaves-net" "$@"

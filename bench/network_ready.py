#!/usr/bin/env python3
"""Time to a ready network: tools/kestrelwaves-net started on a network of N
modules (pty UARTs, every module configured through its console with its
address and a destination), timed from the launcher's start to its "ready"
line, and the launcher's own figure (air start to the last module
configured), and the time from Ctrl-C to the launcher's exit. See
bench/README.md.

    python3 bench/network_ready.py [--modules 3,50] [--runs 5]

Uses build/host/kestrelwaves and build/host/kestrelwaves-air (tools/setup.sh).
"""
import argparse
import os
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAUNCHER = os.path.join(ROOT, "tools", "kestrelwaves-net")
SETTLE = 2.0  # s the network runs before Ctrl-C: every module's status line is out


def network(tmp: str, count: int) -> str:
    path = os.path.join(tmp, "net%d.yaml" % count)
    with open(path, "w") as f:
        # The figures below are of real time, which was the launcher's default.
        f.write("clock: real\nair: {port: 0}\nmodules:\n")
        for n in range(1, count + 1):
            f.write("  - {node: %d, uart: %s/n%d, settings: {destination: %d}}\n"
                    % (n, tmp, n, n % count + 1))
    return path


def drain(stream, keep):
    for line in stream:
        keep.append(line)


def once(path: str):
    """(s to ready, the launcher's own figure, s from Ctrl-C to its exit)."""
    t0 = time.monotonic()
    proc = subprocess.Popen([sys.executable, LAUNCHER, path], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    # Both pipes read all along: a launcher blocked on a full pipe (a status
    # line per module) would neither run nor stop.
    said = []
    errs = threading.Thread(target=drain, args=(proc.stderr, said), daemon=True)
    errs.start()
    own = None
    for line in proc.stdout:
        m = re.match(rb"ready in ([\d.]+) s", line)
        if m:
            own = float(m[1])
            break
    wall = time.monotonic() - t0
    threading.Thread(target=drain, args=(proc.stdout, []), daemon=True).start()
    time.sleep(SETTLE)
    t1 = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=30)
    stop = time.monotonic() - t1
    errs.join(5.0)
    if own is None:
        raise SystemExit("the network did not come up: %s" % b"".join(said).decode())
    return wall, own, stop


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--modules", default="3,50", help="network sizes (default 3,50)")
    ap.add_argument("--runs", type=int, default=5, help="runs of each size (default 5)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for count in map(int, args.modules.split(",")):
            path = network(tmp, count)
            runs = [once(path) for _ in range(args.runs)]
            walls, owns, stops = zip(*runs)
            print("%3d modules: ready %.2f s after start (median of %d, %.2f to %.2f); "
                  "launcher's own figure %.2f s; stopped %.2f s after Ctrl-C"
                  % (count, statistics.median(walls), len(runs), min(walls), max(walls),
                     statistics.median(owns), statistics.median(stops)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

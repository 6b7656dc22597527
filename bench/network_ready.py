#!/usr/bin/env python3
"""Time to a ready network: tools/kestrelwaves-net started on a network of N
modules (pty UARTs, every module configured through its console with its
address and a destination), timed from the launcher's start to its "ready"
line, and the launcher's own figure (air start to the last module
configured), the memory of the whole network once ready (the proportional
set size of the launcher, the air and every module, from
/proc/PID/smaps_rollup), and the time from Ctrl-C to the launcher's exit. In
real time, or in virtual time paced to the wall clock (--clock virtual:
speed 1, modules to type into). See bench/README.md.

    python3 bench/network_ready.py [--modules 3,50] [--runs 5] [--clock real,virtual]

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


def network(tmp: str, count: int, clock: str) -> str:
    path = os.path.join(tmp, "net%d-%s.yaml" % (count, clock))
    with open(path, "w") as f:
        f.write("air: {port: 0}\n")
        f.write("clock: {mode: virtual, speed: 1}\n" if clock == "virtual" else "clock: real\n")
        f.write("modules:\n")
        for n in range(1, count + 1):
            f.write("  - {node: %d, uart: %s/n%d, settings: {destination: %d}}\n"
                    % (n, tmp, n, n % count + 1))
    return path


def drain(stream, keep):
    for line in stream:
        keep.append(line)


class NotUp(Exception):
    """The network did not come up: the launcher's last words."""


def tree(pid: int):
    """The process and all its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/stat" % entry) as f:
                    ppid = int(f.read().rsplit(") ", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):
                continue
            children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += children.get(p, [])
    return out


def pss_mib(pids) -> float:
    """The proportional set size of the processes, summed (MiB): shared pages
    (the node program's text, say) counted once over all."""
    total = 0
    for p in pids:
        try:
            with open("/proc/%d/smaps_rollup" % p) as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
                        break
        except OSError:
            pass  # gone meanwhile
    return total / 1024


def once(path: str):
    """(s to ready, the launcher's own figure, MiB once ready, processes, s from
    Ctrl-C to its exit)."""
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
    pids = tree(proc.pid)
    memory = pss_mib(pids)
    t1 = time.monotonic()
    proc.send_signal(signal.SIGINT)
    proc.wait(timeout=30)
    stop = time.monotonic() - t1
    errs.join(5.0)
    if own is None:
        raise NotUp(b"".join(said).decode(errors="replace").strip().splitlines()[-1:])
    return wall, own, memory, len(pids), stop


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--modules", default="3,50", help="network sizes (default 3,50)")
    ap.add_argument("--runs", type=int, default=5, help="runs of each size (default 5)")
    ap.add_argument("--clock", default="real",
                    help="real, virtual (paced to the wall clock) or both: real,virtual")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        for clock in args.clock.split(","):
            for count in map(int, args.modules.split(",")):
                path = network(tmp, count, clock)
                runs, failures = [], []
                for _ in range(args.runs):
                    try:
                        runs.append(once(path))
                    except NotUp as e:
                        failures.append(" ".join(e.args[0]))
                if failures:
                    print("%4d modules, %-7s: %d of %d runs did not come up: %s"
                          % (count, clock, len(failures), args.runs, failures[0]), flush=True)
                if not runs:
                    continue
                walls, owns, memory, procs, stops = zip(*runs)
                print("%4d modules, %-7s: ready %.2f s after start (median of %d, %.2f to %.2f); "
                      "launcher's own figure %.2f s; %.0f MiB in %d processes (%.0f to %.0f), "
                      "%.2f MiB a module; stopped %.2f s after Ctrl-C"
                      % (count, clock, statistics.median(walls), len(runs), min(walls),
                         max(walls), statistics.median(owns), statistics.median(memory),
                         statistics.median(procs), min(memory), max(memory),
                         statistics.median(memory) / count, statistics.median(stops)),
                      flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

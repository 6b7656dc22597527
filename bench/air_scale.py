#!/usr/bin/env python3
"""The real-time air at scale: N modules (automatic start, Discharge to
0x00FF) on one air medium, idle or each sending 10 bytes a second. Prints the
time until every module has joined and the air's CPU share of one core over a
window after that (from /proc/PID/schedstat).

Usage: bench/air_scale.py [--build build/host] [--runs 3] [--seconds 10]
                          [--air PROGRAM ...] [CASE ...]
  cases: busy200 idle1000 (default: both)

With several --air programs (an older build, say), each run measures every one
in turn on the same machine, and the table shows each one's figures and their
ratio to the first.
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

CASES = {"busy200": (200, True), "idle1000": (1000, False)}
JOINED = re.compile(r"kestrelwaves-air: node \d+ joined from ")
REPORT = re.compile(r"kestrelwaves-air: after [\d.]+ s: \d+ modules? registered, (\d+) frames")


def cpu_ns(pid):
    with open("/proc/%d/schedstat" % pid) as f:
        return int(f.read().split()[0])


def run(build, air_program, modules, busy, seconds):
    """One run: (seconds until all joined, air CPU share, modules that ended early)."""
    with tempfile.TemporaryDirectory() as work:
        air = subprocess.Popen([air_program, "--port", "0", "--seed", "1"],
                               stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        port = None
        for line in air.stderr:
            m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
            if m:
                port = int(m.group(1))
                break
        joined = [0]
        lines = []
        reports = []

        def follow():
            for text in air.stderr:
                if JOINED.match(text):
                    joined[0] += 1
                    continue
                m = REPORT.match(text)
                if m:
                    reports.append(int(m[1]))
                elif len(lines) < 20 and not text.startswith(" "):
                    lines.append(text.rstrip())
        reader = threading.Thread(target=follow, daemon=True)
        reader.start()
        t0 = time.monotonic()
        nodes = []
        # The modules end by themselves after the measurement.
        run_for = int((60 + 3 * seconds) * 1000)
        for n in range(1, modules + 1):
            cmd = [os.path.join(build, "kestrelwaves"), "--node", str(n), "--uart", "stdio",
                   "--config-pin", "low", "--air", "127.0.0.1:%d" % port,
                   "--flash", os.path.join(work, "n%d.flash" % n), "--run-for", str(run_for)]
            if busy:
                # 10 bytes a second from 1 s on; nobody has 0x00FF, so each
                # frame goes out three times.
                script = os.path.join(work, "n%d.script" % n)
                with open(script, "w") as f:
                    for s in range(run_for // 1000 - 1):
                        f.write("%d node%05d\n" % (1000 + 1000 * s + n % 1000, n))
                cmd += ["--uart-script", script]
            nodes.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        ready = None
        while time.monotonic() - t0 < 60:
            if joined[0] >= modules:
                ready = time.monotonic() - t0
                break
            time.sleep(0.01)
        time.sleep(2)  # every module past its start and, busy, sending
        frames = []
        for _ in range(2):
            c, w = cpu_ns(air.pid), time.monotonic()
            air.send_signal(signal.SIGUSR1)
            while len(reports) == len(frames):
                time.sleep(0.001)
            frames.append(reports[-1])
            if len(frames) == 1:
                c0, w0 = c, w
                time.sleep(seconds)
        c1, w1 = c, w
        ended = sum(1 for p in nodes if p.poll() is not None)
        for p in nodes:
            p.terminate()
        for p in nodes:
            p.wait()
        air.terminate()
        air.wait()
        if ready is None:
            print("  only %d of %d modules joined within 60 s; %s" % (
                joined[0], modules, "; ".join(lines[:3])), flush=True)
        per_frame = (c1 - c0) / 1e3 / max(1, frames[1] - frames[0])
        return ready, (c1 - c0) / 1e9 / (w1 - w0), ended, per_frame


def spread(values):
    return "%s / %s / %s" % tuple(values[i] for i in (0, len(values) // 2, -1))


def main():
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--build", default=os.path.join(here, "..", "build", "host"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--seconds", type=float, default=10, help="CPU window (default 10 s)")
    p.add_argument("--air", action="append", help="air program(s) to compare "
                   "(default: the build's)")
    p.add_argument("cases", nargs="*", default=list(CASES))
    args = p.parse_args()
    airs = args.air or [os.path.join(args.build, "kestrelwaves-air")]
    for name in args.cases:
        modules, busy = CASES[name]
        results = {a: [] for a in airs}
        for _ in range(args.runs):
            for a in airs:
                results[a].append(run(args.build, a, modules, busy, args.seconds))
        base = None
        for a in airs:
            rs = results[a]
            cpus = sorted(r[1] for r in rs)
            readies = sorted(r[0] for r in rs if r[0] is not None)
            costs = sorted(r[3] for r in rs)
            # Busy, the air may be saturated: compare its cost a frame.
            median = statistics.median(costs if busy else cpus)
            base = base or median
            print("%-9s %s: air CPU %s %% of one core%s (min / median / max of %d), ratio %.2f; "
                  "all joined after %s s%s; modules ended early: %d" % (
                      name, a, spread(["%.1f" % (100 * c) for c in cpus]),
                      ", %s us a frame on the air" % spread(["%.0f" % c for c in costs])
                      if busy else "", len(rs), median / base if base else 0,
                      spread(["%.2f" % r for r in readies]) if readies else "never",
                      "" if len(readies) == len(rs) else
                      " (%d runs not all joined)" % (len(rs) - len(readies)),
                      sum(r[2] for r in rs)), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

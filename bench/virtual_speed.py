#!/usr/bin/env python3
"""Speed of virtual time against the wall clock: N modules on an air that is
their time master, idle or each sending 10 bytes a second (Discharge to the
next module), for a span of module time. Prints module time per wall-clock
time, the memory of one module process (VmRSS, sampled while it runs) and
the air's rounds and grants (summed over the modules): both are functions of
the network alone, so they compare across machines and loads. CPU s is the
user and system time of the air and the modules together (median run): what
the short spins on one machine cost.

Usage: bench/virtual_speed.py [--build build/host] [--against DIR] [--runs 3] [--tcp]
                              [--grants G] [--speed S] [CASE ...]
  cases: idle10 idle100 idle1000 busy10 busy100 (default: all)
  --tcp: the modules reach the air over TCP (127.0.0.2), not its Unix socket
  --grants everyone: every module every round (default: those that need it)
  --against DIR: the builds of DIR too, their runs taken in turn with this
             build's (the same load for both), and the ratio of the medians
  --speed 1: paced to the wall clock (a live network keeps up when the speed
             printed is 1.00x, start-up aside)
The wall time per round is the round trip through the air and back, plus the
modules' own work in it.
"""
import argparse
import os
import re
import resource
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "python"))
from kestrelwaves.net.programs import (AIR, NODE, air_command, air_listening,  # noqa: E402
                                       node_command)

CASES = {  # name: (modules, busy, module seconds)
    "idle10": (10, False, 600),
    "idle100": (100, False, 600),
    "idle1000": (1000, False, 3600),
    "busy10": (10, True, 10),
    "busy100": (100, True, 10),
}


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def cpu_of_children():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def run(build, modules, busy, seconds, tcp=False, grants=None, speed=None):
    """(wall s, the air's status, modules that failed, RSS KiB, (rounds, grants),
    CPU s of the air and the modules)."""
    cpu0 = cpu_of_children()
    host = "127.0.0.2" if tcp else "127.0.0.1"
    with tempfile.TemporaryDirectory() as work:
        air = subprocess.Popen(
            air_command(os.path.join(build, AIR), 0, "virtual", modules, speed=speed,
                        run_for=seconds * 1000,
                        extra=["--bind", host] + (["--grant-rounds", grants] if grants else [])),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = None
        for line in air.stderr:
            port = air_listening(line)
            if port is not None:
                break
        nodes = []
        t0 = time.monotonic()
        for n in range(1, modules + 1):
            cmd = node_command(os.path.join(build, NODE), n, "stdio", "%s:%d" % (host, port), "low",
                               os.path.join(work, "n%d.flash" % n), "virtual")
            if busy:
                # 10 bytes a second from 0.5 s on; the default destination 0x00FF
                # is nobody, so each frame goes out three times.
                script = os.path.join(work, "n%d.script" % n)
                with open(script, "w") as f:
                    for s in range(seconds):
                        f.write("%d node%05d\n" % (500 + 1000 * s + n % 1000, n))
                cmd += ["--uart-script", script]
            nodes.append(subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        # The first module's RSS, its largest sample every 2 ms while the run
        # lasts (a run of 10 modules may be over in 20 ms).
        rss = []
        done = threading.Event()

        def sample():
            while not done.wait(0.002):
                r = rss_kib(nodes[0].pid)
                if r:
                    rss.append(r)
        sampler = threading.Thread(target=sample)
        sampler.start()
        # A blocking wait: the air's end to the microsecond (a poll every 50 ms
        # made every wall time a step of 50 ms).
        air.wait()
        wall = time.monotonic() - t0
        done.set()
        sampler.join()
        rss = max(rss) if rss else None
        codes = [p.wait() for p in nodes]
        m = re.search(r"after (\d+) rounds(?: \((\d+) grants\))?", air.stderr.read())
        # An air that does not count its grants grants every module every round.
        rounds = (int(m.group(1)), int(m.group(2) or int(m.group(1)) * modules)) if m else (0, 0)
        return (wall, air.returncode, sum(1 for c in codes if c != 0), rss, rounds,
                cpu_of_children() - cpu0)


def main():
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--build", default=os.path.normpath(os.path.join(here, "..", "build", "host")))
    p.add_argument("--against")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--tcp", action="store_true")
    p.add_argument("--grants", choices=["everyone"])
    p.add_argument("--speed")
    p.add_argument("cases", nargs="*", default=list(CASES))
    args = p.parse_args()
    print("%-9s %7s %9s %28s %10s %10s %9s %10s %8s %7s" % (
        "case", "modules", "module s", "wall s (min/median/max)", "speed", "RSS/module", "rounds",
        "grants", "us/round", "CPU s"))
    builds = [args.build] + ([args.against] if args.against else [])
    for name in args.cases:
        modules, busy, seconds = CASES[name]
        of = {b: {"walls": [], "cpus": [], "rss": None, "failures": 0} for b in builds}
        for _ in range(args.runs):
            for b in builds:
                wall, status, failed, r, rounds, cpu = run(b, modules, busy, seconds,
                                                           args.tcp, args.grants, args.speed)
                o = of[b]
                o["walls"].append(wall)
                o["cpus"].append(cpu)
                o["rss"] = o["rss"] or r
                o["failures"] += failed + (status != 0)
                o["rounds"] = rounds
        medians = []
        for b in builds:
            o = of[b]
            walls, cpus = sorted(o["walls"]), sorted(o["cpus"])
            median = walls[len(walls) // 2]
            medians.append(median)
            rounds = o["rounds"]
            print("%-9s %7d %9d %10.3f /%7.3f /%7.3f %9.2fx %6s KiB %9d %10d %8.1f %7.2f%s%s" % (
                name, modules, seconds, walls[0], median, walls[-1], seconds / median,
                o["rss"] or "?", rounds[0], rounds[1], median / max(rounds[0], 1) * 1e6,
                cpus[len(cpus) // 2], "  " + b if args.against else "",
                "" if not o["failures"] else "  (%d runs failed)" % o["failures"]), flush=True)
        if args.against:
            print("%-9s wall time of %s over this build's: %.2f" % (
                name, args.against, medians[1] / medians[0]), flush=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The round trip of a grant between the air and a module on this machine:
one idle module, every grant split in two (the air's hidden --grant-rounds
halved), timed from the join on: each round is a grant sent, the module
woken, run up to it (its start-up texts, then idle waits) and its report
back. Prints the wall time per round, over the Unix socket that modules on
the air's machine use and over TCP (127.0.0.2), and whether the air said the
module waited in a short spin (on one machine with a core to spare for it).

Usage: bench/grant_round_trip.py [--build build/host] [--against DIR] [--runs 3] [--ms 1000]
  --against DIR: the builds of DIR too, their runs taken in turn with this
                 build's, and the ratio of the medians
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python"))
from kestrelwaves.net.programs import air_command, air_listening, node_command  # noqa: E402


def run(build, ms, tcp):
    host = "127.0.0.2" if tcp else "127.0.0.1"
    with tempfile.TemporaryDirectory() as work:
        air = subprocess.Popen(
            air_command(os.path.join(build, "kestrelwaves-air"), 0, "virtual", 1, run_for=ms,
                        extra=["--bind", host, "--grant-rounds", "halved"]),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        port = None
        for line in air.stderr:
            port = air_listening(line)
            if port is not None:
                break
        node = subprocess.Popen(
            node_command(os.path.join(build, "kestrelwaves"), 1, "stdio", "%s:%d" % (host, port),
                         "low", os.path.join(work, "n1.flash"), "virtual"),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for line in air.stderr:
            if "the run starts" in line:
                break
        t0 = time.monotonic()  # from here on, rounds only
        rest = air.stderr.read()
        air.wait()
        wall = time.monotonic() - t0
        node.wait()
        rounds = int(re.search(r"after (\d+) rounds", rest).group(1))
        return wall, rounds, "in a short spin" in rest


def main():
    p = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    p.add_argument("--build", default=os.path.normpath(os.path.join(here, "..", "build", "host")))
    p.add_argument("--against")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--ms", type=int, default=1000)
    args = p.parse_args()
    builds = [args.build] + ([args.against] if args.against else [])
    print("%-12s %8s %28s %5s" % ("channel", "rounds", "us a round (min/median/max)", "spin"))
    for tcp in (False, True):
        per = {b: [] for b in builds}
        spun = {}
        for _ in range(args.runs):
            for b in builds:
                wall, rounds, spun[b] = run(b, args.ms, tcp)
                per[b].append(wall / rounds * 1e6)
        medians = []
        for b in builds:
            us = sorted(per[b])
            medians.append(us[len(us) // 2])
            print("%-12s %8d %8.1f / %6.1f / %6.1f %9s%s" % (
                "TCP" if tcp else "Unix socket", rounds, us[0], us[len(us) // 2], us[-1],
                "yes" if spun[b] else "no", "  " + b if args.against else ""), flush=True)
        if args.against:
            print("%-12s round trip of %s over this build's: %.2f" % (
                "", args.against, medians[1] / medians[0]), flush=True)


if __name__ == "__main__":
    sys.exit(main())

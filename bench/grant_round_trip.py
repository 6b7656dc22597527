#!/usr/bin/env python3
"""The round trip of a grant between the air and a module on this machine:
one idle module, every grant split in two (the air's hidden --grant-rounds
halved), timed from the join on: each round is a grant sent, the module
woken, run up to it (its start-up texts, then idle waits) and its report
back. Prints the wall time per round, over the Unix socket that modules on
the air's machine use and over TCP (127.0.0.2).

Usage: bench/grant_round_trip.py [--build build/host] [--runs 3] [--ms 1000]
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
        return wall, rounds


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build",
                   default=os.path.join(os.path.dirname(__file__), "..", "build", "host"))
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--ms", type=int, default=1000)
    args = p.parse_args()
    print("%-12s %8s %24s" % ("channel", "rounds", "us a round (min/median/max)"))
    for tcp in (False, True):
        per = []
        for _ in range(args.runs):
            wall, rounds = run(args.build, args.ms, tcp)
            per.append(wall / rounds * 1e6)
        per.sort()
        print("%-12s %8d %8.1f / %6.1f / %6.1f" % ("TCP" if tcp else "Unix socket", rounds,
                                                   per[0], per[len(per) // 2], per[-1]), flush=True)


if __name__ == "__main__":
    sys.exit(main())

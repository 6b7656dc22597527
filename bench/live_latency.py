#!/usr/bin/env python3
"""Typing into a live network, in real time and in virtual time paced to the
wall clock: the latency of 10-byte messages from the host of node 1 to the
host of node 2 (unicast, acknowledged), and what the capture shows of the
radio: transmissions per message and acknowledgement turnarounds.

    python3 bench/live_latency.py [--runs 3] [--samples 200] [--load N]

--load starts N busy processes beside the network (a loaded machine).
Each run starts a fresh network with tools/kestrelwaves-net.
"""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
from launch import Launch  # noqa: E402
from kestrelwaves.net import capture  # noqa: E402

from kestrelwaves import Module  # noqa: E402

ACK_AIRTIME_US = (6 + 5) * 32


def records(path):
    """(time in us, PSDU) of each frame of the capture."""
    return [(round(t * 1e6), data) for t, _, data in capture.records(path)]


def one_run(args, clock):
    with tempfile.TemporaryDirectory() as tmp:
        capture = os.path.join(tmp, "air.pcap")
        path = os.path.join(tmp, "net.yaml")
        with open(path, "w") as f:
            f.write("clock: %s\nair: {capture: %s}\nmodules:\n" % (clock, capture))
            for n in (1, 2):
                f.write("  - {node: %d, uart: %s/n%d, settings: {destination: %d}}\n"
                        % (n, tmp, n, 3 - n))

        class Paths:
            node = os.path.join(ROOT, "build", "host", "kestrelwaves")
        net = Launch(Paths, tmp, path)
        try:
            net.wait_ready()
            one, two = Module(os.path.join(tmp, "n1")), Module(os.path.join(tmp, "n2"))
            took = []
            for i in range(args.samples):
                text = b"%09d\n" % i
                t = time.monotonic()
                one.write(text)
                got = two.read(len(text), timeout=5)
                took.append(time.monotonic() - t)
                assert got == text, (i, got)
                time.sleep(0.01)
            one.close()
            two.close()
            net.interrupt()
        finally:
            net.close()
        frames = records(capture)
        data = [(t, p) for t, p in frames if len(p) > 5 and p[7:9] == b"\x01\x00"]
        acks = [t for t, p in frames if len(p) == 5]
        # Virtual time stamps each frame at its end; the real-time air stamps
        # each datagram as it comes: a data frame's at its end, an
        # acknowledgement's at its start.
        ack_start = ACK_AIRTIME_US if clock != "real" else 0
        turnarounds = []
        for t_ack in acks:
            before = [t for t, _ in data if t < t_ack]
            if before:
                turnarounds.append(t_ack - ack_start - before[-1])
        took.sort()
        # A transmission again is the same frame as the one before it.
        distinct = sum(1 for i, (_, p) in enumerate(data) if i == 0 or data[i - 1][1] != p)
        return {"median": statistics.median(took) * 1000,
                "p99": took[int(len(took) * 0.99) - 1] * 1000,
                "frames": distinct / args.samples,
                "sends": len(data) / max(1, distinct),
                "turnaround": statistics.median(turnarounds),
                # The acknowledgement must have ended 864 us after the frame.
                "late": sum(1 for t in turnarounds if t + ACK_AIRTIME_US > 864)}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--samples", type=int, default=200)
    ap.add_argument("--load", type=int, default=0)
    args = ap.parse_args()
    load = [subprocess.Popen([sys.executable, "-c", "while True: pass"])
            for _ in range(args.load)]
    try:
        for name, clock in (("real time", "real"),
                            ("virtual time, speed 1", "{mode: virtual, speed: 1}")):
            runs = [one_run(args, clock) for _ in range(args.runs)]
            print("%s, %d messages a run, %d busy processes beside:"
                  % (name, args.samples, args.load))
            for key, what in (("median", "latency median, ms"), ("p99", "latency p99, ms"),
                              ("frames", "data frames a message"),
                              ("sends", "transmissions a data frame"),
                              ("turnaround", "acknowledgement turnaround median, us"),
                              ("late", "acknowledgements past the 864 us wait")):
                values = sorted(r[key] for r in runs)
                spread = (values[0], statistics.median(values), values[-1])
                print("  %-40s %s" % (what, " / ".join("%.2f" % v for v in spread)))
    finally:
        for p in load:
            p.kill()


if __name__ == "__main__":
    main()

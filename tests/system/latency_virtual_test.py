#!/usr/bin/env python3
"""The 10-byte latency in virtual time, as bench/discharge_virtual.py measures
it: 200 messages 50 ms apart at seeded random phases against the module's
millisecond tick, from the first byte on node 1's line to the last on node 2's.
Virtual time charges the chip's CPU cost, so the figures are the same in
every run: the ones bench/README.md gives.

A change of these figures needs a reason: a slower or faster path from UART
to radio and back, a change of the CPU cost's fit, or of the radio's timing."""
import os
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "bench"))
import discharge_virtual  # noqa: E402

import emulator  # noqa: E402


def ten_byte_messages_take_the_chips_time(args):
    class Build:
        build = os.path.dirname(os.path.abspath(args.node))
    lat, split, unsent, delivered, twice = discharge_virtual.latency(Build, 200, 1)
    figures = (round(statistics.median(lat), 2), round(discharge_virtual.p99_of(lat), 2), split,
               unsent, delivered, twice)
    # median ms, 99th percentile ms, in two frames, never sent whole, delivered, twice
    assert figures == (6.11, 9.63, 141, 0, 200, 0), figures


if __name__ == "__main__":
    sys.exit(emulator.run_cases([ten_byte_messages_take_the_chips_time]))

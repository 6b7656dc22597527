#!/usr/bin/env python3
"""The chip at the line rate: a Discharge sender (simple mode, 115200 bit/s)
fed without a pause, modelled from the Cortex-M3 build's cycle counts
(cycles.py) and the PHY's timings, independently of the emulator.

    python3 bench/cpu_calibration/line_rate.py [--seconds 10] [--seed 1]
        [--send-pass CYCLES] [--pass-rest CYCLES] [--copy-per-byte CYCLES]

Without cycle options it runs cycles.py (a target build is needed) for the
send pass of 100 bytes and the rest of a pass.

The model: a byte arrives every 86.8 us; its interrupt lingers to the next
millisecond tick, so the main loop runs only from the tick to the next byte
(less the interrupt's exit and entry). A frame's cycle: the transmit
completion waits for such a gap; the rest of the pass and the next send pass
run in the gaps; the send pass claims what has arrived (at most 100 bytes) and
hands the frame to the radio: CSMA (backoff 0 to 7 periods of 320 us, CCA
128 us, turnaround 192 us), the frame (n + 31 bytes of 32 us), the
acknowledgement (192 + 352 us). When the ring holds more than its 3072
bytes unread, the copy finds the writer and the ring is emptied (the bytes
are lost, the recovery announced).
"""
import argparse
import json
import math
import os
import random
import subprocess
import sys

CLOCK_HZ = 24_000_000
BYTE_US = 10 / 115200 * 1e6
RING = 3072
MAX_DATA = 100
# Exception exit and entry (10 and 12 cycles) and half a pass of the linger
# loop before it sees the tick: the gap the main loop loses each millisecond.
GAP_LOSS_CYCLES = 10 + 12 + 15
# The ring copy's cycles a byte: the library's 64-byte loop (16 loads and 16
# stores pipelined, three additions, a taken branch: 38 cycles).
COPY_PER_BYTE = 38 / 64


def calibrated():
    here = os.path.dirname(os.path.abspath(__file__))
    out = subprocess.run([sys.executable, os.path.join(here, "cycles.py"), "--json"],
                         check=True, capture_output=True, text=True).stdout
    table = json.loads(out)
    return (table["Discharge send pass, 100 bytes"]["cycles"],
            table["completion and rest of a pass"]["cycles"])


class Cpu:
    """The main loop's time while a stream flows: gaps after each tick."""

    def __init__(self, stream_end_us):
        self.stream_end = stream_end_us
        self.loss_us = GAP_LOSS_CYCLES / CLOCK_HZ * 1e6

    def gap(self, tick):
        """(start, end) in us of the main loop's time after tick (ms)."""
        t = tick * 1000.0
        if t >= self.stream_end:
            return t, math.inf
        next_byte = math.ceil(t / BYTE_US) * BYTE_US
        if next_byte == t:
            next_byte += BYTE_US
        return t + self.loss_us / 2, next_byte - self.loss_us / 2

    def free_at(self, t):
        """The first moment at or after t that the main loop can run."""
        tick = math.floor(t / 1000.0)
        while True:
            start, end = self.gap(tick)
            if t < end and start < end:
                return max(t, start)
            tick += 1

    def run(self, t, cycles):
        """Runs cycles of main-loop code from t; returns the time it ends."""
        need = cycles / CLOCK_HZ * 1e6
        tick = math.floor(t / 1000.0)
        while True:
            start, end = self.gap(tick)
            start = max(start, t)
            if start < end:
                if end - start >= need:
                    return start + need
                need -= end - start
            tick += 1


def simulate(seconds, send_pass, pass_rest, per_byte, seed):
    rng = random.Random(seed)
    stream_end = seconds * 1e6
    total = int(seconds * 1e6 / BYTE_US)
    cpu = Cpu(stream_end)

    def arrived(t):
        return min(total, int(t / BYTE_US))

    read = lost = recoveries = 0
    frames, delivered, first, last = 0, 0, None, None
    t = cpu.free_at(0.0)
    while True:
        t = cpu.run(t, pass_rest)
        if arrived(t) - read > RING:
            # The copy meets the writer: everything in the ring goes.
            lost += arrived(t) - read
            read = arrived(t)
            recoveries += 1
        n = min(MAX_DATA, arrived(t) - read)
        if n == 0:
            if read >= total:
                break
            t = cpu.free_at(t + 1)
            continue
        read += n
        t = cpu.run(t, send_pass - per_byte * (MAX_DATA - n))
        backoff = rng.randrange(8) * 320
        t += backoff + 128 + 192 + (n + 31) * 32 + 192 + 352
        frames += 1
        delivered += n
        first = t if first is None else first
        last = t
        t = cpu.free_at(t)
    span = (last - first) / 1e6 if frames > 1 else seconds
    return {"offered": total, "delivered": delivered, "missing": lost, "recoveries": recoveries,
            "frames": frames, "goodput": delivered / span, "cycle_ms": seconds * 1000 / frames}


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--seconds", type=float, default=10)
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--send-pass", type=float, help="cycles of a send pass of 100 bytes")
    p.add_argument("--pass-rest", type=float, help="cycles of the rest of a pass")
    p.add_argument("--copy-per-byte", type=float,
                   help="cycles a byte of the ring copy (default %.2f)" % COPY_PER_BYTE)
    args = p.parse_args()
    send_pass, pass_rest = args.send_pass, args.pass_rest
    if send_pass is None or pass_rest is None:
        counted = calibrated()
        send_pass = counted[0] if send_pass is None else send_pass
        pass_rest = counted[1] if pass_rest is None else pass_rest
    per_byte = COPY_PER_BYTE if args.copy_per_byte is None else args.copy_per_byte
    r = simulate(args.seconds, send_pass, pass_rest, per_byte, args.seed)
    print("send pass %.0f cycles (100 bytes), rest of a pass %.0f, copy %.2f a byte" % (
        send_pass, pass_rest, per_byte))
    print("line rate %.0f s: %d bytes offered, %d delivered, %d missing (%.1f %%) in %d "
          "recoveries; %d frames, %.2f ms a frame, %.1f bytes a frame; goodput %.0f bytes/s" % (
              args.seconds, r["offered"], r["delivered"], r["missing"],
              100 * r["missing"] / r["offered"], r["recoveries"], r["frames"], r["cycle_ms"],
              r["delivered"] / r["frames"], r["goodput"]))


if __name__ == "__main__":
    main()

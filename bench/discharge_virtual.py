#!/usr/bin/env python3
"""The Discharge benchmark in virtual time: two modules (1 to 2, simple mode,
default record) on an air that is their time master, the input as a timed
UART script, so that every figure is a function of the firmware, the CPU cost
model and the PHY, not of the machine. See bench/README.md.

    python3 bench/discharge_virtual.py [--build build/host] [--seconds 20]

Streams: numbered 8-byte records (0000123\\n) at the line rate, and 100 bytes
every 40, 20 and 12 ms. For each: goodput at node 2's host, records missing,
records broken, bytes the sender's ring recovery dropped (its message counted),
frames acknowledged but not written to node 2's host (the receive slot), frames
dropped after the third transmission. Latency: 10-byte messages every 50 ms,
from the message's first byte on node 1's line to the end of its frame on the
air plus the 10 bytes on node 2's line (868 us).
"""
import argparse
import os
import re
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "python"))
import virtual_network_test as vnet  # noqa: E402

LINE_RATE = 11520  # bytes a second, 115200 bit/s 8N1
START_MS = 1000
RECOVERY = b"UART latest pointer(rxHead) is the same as a UART Reading pointer(rxRdptr).\r\n"


def escape(data):
    return "".join(chr(b) if 0x21 <= b < 0x7F and b != 0x5C else "\\x%02x" % b for b in data)


def run(args, chunks, seconds):
    """chunks: [(ms, bytes)] for node 1. Returns (node 2's data phase, node 1's, capture)."""
    network = {
        1: vnet.console([("c", 1), ("e", 2)]) + [(ms, escape(b)) for ms, b in chunks],
        2: vnet.console([("c", 2), ("e", 1)]),
    }

    class A:
        node = os.path.join(args.build, "kestrelwaves")
        air = os.path.join(args.build, "kestrelwaves-air")
    capture, outputs, _ = vnet.run_network(A, network, START_MS + int(seconds * 1000) + 2000,
                                           timeout=3600)
    return vnet.data_phase(outputs[2]), vnet.data_phase(outputs[1]), vnet.pcap_records(capture)


def frames_of(records):
    """Frames from 1 in time order: [(first end time, payload, transmissions, acknowledged)]."""
    frames = []
    for t, p in records:
        if len(p) > 25 and p[7:9] == b"\x01\x00":
            if frames and frames[-1][1] == p[23:-2] and frames[-1][4] == p[2] and not frames[-1][3]:
                frames[-1][2] += 1  # a retry: same sequence number and bytes
            else:
                frames.append([t, p[23:-2], 1, False, p[2]])
        elif len(p) == 5 and frames and p[2] == frames[-1][4] and t - frames[-1][0] < 10**6:
            frames[-1][3] = True
    return frames


def stream_case(args, name, chunks, seconds, sent):
    out2, out1, records = run(args, chunks, seconds)
    got = re.findall(rb"\d{7}\n", out2)
    want = [b"%07d\n" % i for i in range(len(sent) // 8)]
    intact = len(set(got) & set(want))
    broken = len(re.findall(rb"\n", out2)) - len(got)
    frames = frames_of(records)
    dropped = sum(1 for f in frames if not f[3])
    lost_slot = sum(1 for f in frames if f[3] and f[1] not in out2)
    span = (frames[-1][0] - frames[0][0]) / 1e6 if len(frames) > 1 else seconds
    print("%-14s %8.0f %8d %7d %7d %9d %7d %7d" % (
        name, intact * 8 / max(span, 1e-9), len(want) - intact, broken,
        out1.count(RECOVERY), len(frames), lost_slot, dropped), flush=True)


def latency_case(args, count):
    chunks = [(START_MS + 50 * k, b"m%08d\n" % k) for k in range(count)]
    out2, _, records = run(args, chunks, count * 0.05)
    first = {}
    for t, payload, _, _, _ in frames_of(records):
        for k in range(count):
            if (b"m%08d\n" % k) in payload and k not in first:
                first[k] = t
    lat = sorted((first[k] - (START_MS + 50 * k) * 1000) / 1000 + 0.868 for k in first)
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))]
    print("10-byte latency over %d messages (%d delivered): median %.2f ms, 99th %.2f ms" % (
        count, out2.count(b"\n"), statistics.median(lat), p99))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--samples", type=int, default=200)
    args = p.parse_args()
    print("%-14s %8s %8s %7s %7s %9s %7s %7s"
          % ("stream", "B/s", "missing", "broken", "ring", "frames", "slot", "dropped"))
    seconds = args.seconds
    count = int(LINE_RATE * seconds / 8)
    data = b"".join(b"%07d\n" % i for i in range(count))
    # At the line rate: everything on node 1's wire at once, the UART takes it byte by byte.
    stream_case(args, "line rate", [(START_MS, data)], seconds, data)
    for period in (40, 20, 12):
        blocks = int(seconds * 1000 / period)
        data = b"".join(b"%07d\n" % i for i in range(blocks * 100 // 8))
        chunks = [(START_MS + k * period, data[k * 100:(k + 1) * 100]) for k in range(blocks)]
        stream_case(args, "100 B / %d ms" % period, chunks, seconds, data[:blocks * 100 // 8 * 8])
    latency_case(args, args.samples)


if __name__ == "__main__":
    sys.exit(main())

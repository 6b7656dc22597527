#!/usr/bin/env python3
"""The Discharge benchmark in virtual time: two modules (1 to 2, simple mode,
default record) on an air that is their time master, the input as a timed
UART script, so that every figure is a function of the firmware, the CPU cost
model and the PHY, not of the machine. See bench/README.md.

    python3 bench/discharge_virtual.py [--build build/host] [--seconds 20] [--samples 200]
                                       [--seed 1]

Streams: numbered 8-byte records (0000123\\n) at the line rate, and 100 bytes
every 40, 20 and 12 ms. For each: goodput at node 2's host, records missing,
records written twice (their frame sent again), records broken (also those
pieced together across a ring recovery), bytes the sender's ring recovery
dropped (its message counted), frames acknowledged but not written to node 2's
host (the receive slot), frames dropped after the third transmission.
Latency: 10-byte messages 50 ms apart, each at a random phase against the
module's millisecond tick (from --seed), every one of them timed: from its
first byte on node 1's line to the end of the frame that carries its last byte,
plus that frame's share of the message on node 2's line (86.8 us a byte).
"""
import argparse
import collections
import os
import random
import re
import statistics
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
sys.path.insert(0, os.path.join(ROOT, "python"))
import virtual_network_test as vnet  # noqa: E402

LINE_RATE = 11520  # bytes a second, 115200 bit/s 8N1
BYTE_US = 1e6 / LINE_RATE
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
    """Frames from 1 in time order: [(end of its last transmission, payload,
    transmissions, acknowledged, sequence number)]."""
    frames = []
    for t, p in records:
        if len(p) > 25 and p[7:9] == b"\x01\x00":
            if frames and frames[-1][1] == p[23:-2] and frames[-1][4] == p[2] and not frames[-1][3]:
                frames[-1][0] = t  # a retry: same sequence number and bytes
                frames[-1][2] += 1
            else:
                frames.append([t, p[23:-2], 1, False, p[2]])
        elif len(p) == 5 and frames and p[2] == frames[-1][4] and t - frames[-1][0] < 10**6:
            frames[-1][3] = True
    return frames


def copies(out, pattern, frames):
    """Records that node 2's host wrote more than once, in copies beyond the
    first: (sent again, spliced). A copy is sent again when a frame that
    carries the record went on the air more than once; any other copy is two
    pieces of records joined where a ring recovery dropped the bytes between
    (the head of one and the tail of a later one read as an earlier record)."""
    again = spliced = 0
    for record, n in collections.Counter(re.findall(pattern, out)).items():
        if n > 1:
            if any(record in f[1] for f in frames if f[2] > 1):
                again += n - 1
            else:
                spliced += n - 1
    return again, spliced


def stream_case(args, name, chunks, seconds, sent):
    out2, out1, records = run(args, chunks, seconds)
    got = re.findall(rb"\d{7}\n", out2)
    want = [b"%07d\n" % i for i in range(len(sent) // 8)]
    intact = len(set(got) & set(want))
    frames = frames_of(records)
    again, spliced = copies(out2, rb"\d{7}\n", frames)
    broken = len(re.findall(rb"\n", out2)) - len(got) + spliced
    dropped = sum(1 for f in frames if not f[3])
    lost_slot = sum(1 for f in frames if f[3] and f[1] not in out2)
    span = (frames[-1][0] - frames[0][0]) / 1e6 if len(frames) > 1 else seconds
    print("%-14s %8.0f %8d %6d %7d %7d %9d %7d %7d" % (
        name, intact * 8 / max(span, 1e-9), len(want) - intact, again, broken,
        out1.count(RECOVERY), len(frames), lost_slot, dropped), flush=True)


def latency(args, count, seed):
    """The 10-byte latency of count messages at random phases from seed:
    sorted latencies (ms), messages in two frames or more, messages never sent
    whole, messages delivered, copies written more than once."""
    rng = random.Random(seed)
    # Phases to the microsecond: the script takes fractional milliseconds.
    starts = [START_MS + 50 * k + rng.randrange(1000) / 1000 for k in range(count)]
    messages = [b"m%08d\n" % k for k in range(count)]
    out2, _, records = run(args, list(zip(starts, messages)), count * 0.05)
    # The bytes node 1 put on the air, in order, each frame once (acknowledged
    # or not): where each message's last byte went.
    frames = frames_of(records)
    stream = b"".join(f[1] for f in frames)
    ends, at = [], 0
    for f in frames:
        at += len(f[1])
        ends.append(at)
    lat, split, unsent = [], 0, 0
    pos = 0
    for k, m in enumerate(messages):
        first = stream.find(m, pos)
        if first < 0:
            unsent += 1
            continue
        pos = last = first + len(m) - 1
        i = next(j for j, e in enumerate(ends) if e > last)
        head = ends[i] - len(frames[i][1])  # the frame's first byte in the stream
        split += first < head
        line_out = (last + 1 - max(first, head)) * BYTE_US
        lat.append((frames[i][0] + line_out - starts[k] * 1000) / 1000)
    delivered = len(set(re.findall(rb"m\d{8}\n", out2)) & set(messages))
    lat.sort()
    return lat, split, unsent, delivered, sum(copies(out2, rb"m\d{8}\n", frames))


def p99_of(lat):
    return lat[min(len(lat) - 1, int(len(lat) * 0.99))]


def latency_case(args, count, seed):
    lat, split, unsent, delivered, twice = latency(args, count, seed)
    p99 = p99_of(lat)
    print("10-byte latency over %d messages at random phases (seed %d): median %.2f ms, "
          "99th %.2f ms, min %.2f, max %.2f; %d in two frames or more, %d never sent whole, "
          "%d delivered, %d twice" % (count, seed, statistics.median(lat), p99, lat[0], lat[-1],
                                      split, unsent, delivered, twice))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=os.path.join(ROOT, "build", "host"))
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--samples", type=int, default=200)
    p.add_argument("--seed", type=int, default=1, help="of the latency messages' phases")
    args = p.parse_args()
    print("%-14s %8s %8s %6s %7s %7s %9s %7s %7s" % ("stream", "B/s", "missing", "twice",
                                                     "broken", "ring", "frames", "slot",
                                                     "dropped"))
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
    latency_case(args, args.samples, args.seed)


if __name__ == "__main__":
    sys.exit(main())

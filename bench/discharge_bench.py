#!/usr/bin/env python3
"""Two modules in Discharge mode at 115200 bit/s over the air medium, in real
time: goodput and loss of a sustained stream, latency of 10-byte messages,
and the CPU time of an idle and of a busy module. See bench/README.md.

    python3 bench/discharge_bench.py [--seconds 10] [--samples 200]

Uses build/host/kestrelwaves and build/host/kestrelwaves-air (tools/setup.sh).
"""
import argparse
import os
import re
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
from kestrelwaves import emulator  # noqa: E402

LINE_RATE = 115200 / 10  # bytes per second, 8N1


def start_pair(net):
    net.start_air()
    a = net.start_node(1, config_pin="high")
    b = net.start_node(2, config_pin="high", eui64="024B570000000002")
    a.configure([("c", 1), ("e", 2)])
    b.configure([("c", 2), ("e", 1)])
    return a, b


def cpu_share(nodes, seconds):
    before = [n.cpu_seconds() for n in nodes]
    t0 = time.time()
    time.sleep(seconds)
    wall = time.time() - t0
    return [(n.cpu_seconds() - c) / wall for n, c in zip(nodes, before)]


def stream(a, b, seconds, block=None, period=None):
    """Writes numbered 8-byte records into a for the given time, either as
    fast as the line takes them or `block` bytes every `period` seconds;
    counts the intact records that come out of b."""
    count = int(LINE_RATE * seconds / 8) if block is None else int(seconds / period) * block // 8
    data = b"".join(b"%07d\n" % i for i in range(count))
    a.take()
    cpu_before = [a.cpu_seconds(), b.cpu_seconds()]
    t0 = time.time()

    def write():
        if block is None:
            a.write(data)  # the module takes it at the line rate; the pipe holds the rest
            return
        for k, at in enumerate(range(0, len(data), block)):
            time.sleep(max(0.0, t0 + k * period - time.time()))
            a.write(data[at:at + block])

    writer = threading.Thread(target=write)
    writer.start()
    writer.join()
    # All is written; wait until the receiver has been quiet for a second.
    last_len, last_change = -1, time.time()
    while time.time() - last_change < 1.0:
        n = len(b.output())
        if n != last_len:
            last_len, last_change = n, time.time()
        time.sleep(0.05)
    wall = last_change - t0
    cpu = [(a.cpu_seconds() - cpu_before[0]) / wall, (b.cpu_seconds() - cpu_before[1]) / wall]
    got = b.take()
    records = set(int(m) for m in re.findall(rb"(?<![0-9])([0-9]{7})\n", got))
    received = len([r for r in records if r < count])
    return {
        "offered": len(data) / (len(data) / LINE_RATE if block is None else seconds),
        "sent_bytes": len(data),
        "records_sent": count,
        "records_intact": received,
        "loss": 1 - received / count,
        "seconds": wall,
        "goodput": received * 8 / wall,
        "ring_resets": a.take().count(b"UART latest pointer(rxHead)"),
        "cpu_sender": cpu[0],
        "cpu_receiver": cpu[1],
    }


def report_stream(title, s):
    print("%s offered %.0f bytes/s, %d bytes" % (title, s["offered"], s["sent_bytes"]))
    print("  goodput %.0f bytes/s intact, loss %.1f%% of the 8-byte records (%d of %d), "
          "%d ring overruns at the sender"
          % (s["goodput"], 100 * s["loss"], s["records_intact"], s["records_sent"],
             s["ring_resets"]))
    print("  busy module CPU: sender %.1f%%, receiver %.1f%% of one core; "
          "%d frames, %d acknowledgements on the air"
          % (100 * s["cpu_sender"], 100 * s["cpu_receiver"], s["frames"], s["acks"]))


def latency(a, b, samples):
    """Time from writing a 10-byte message into a to reading it from b."""
    out = []
    lost = 0
    for i in range(samples):
        msg = b"%09d\n" % i
        t0 = time.time()
        a.write(msg)
        try:
            b.expect(msg, 1.0)
            out.append(time.time() - t0)
        except emulator.NoAnswer:
            lost += 1
        time.sleep(0.01)
    out.sort()
    p99 = out[min(len(out) - 1, int(round(0.99 * (len(out) - 1))))] if out else float("nan")
    return {"samples": len(out), "lost": lost, "median": statistics.median(out) if out else 0,
            "p99": p99, "max": out[-1] if out else 0}


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--seconds", type=float, default=10.0, help="length of the sustained stream")
    p.add_argument("--samples", type=int, default=200, help="10-byte messages timed")
    p.add_argument("--node", default=os.path.join(ROOT, "build", "host", "kestrelwaves"))
    p.add_argument("--air", default=os.path.join(ROOT, "build", "host", "kestrelwaves-air"))
    p.add_argument("--paced", default="100:40,100:20,100:12",
                   help="paced streams, BLOCK:PERIOD_MS each, comma separated")
    args = p.parse_args()
    with emulator.Net(args) as net:
        a, b = start_pair(net)
        time.sleep(0.5)
        idle = cpu_share([a, b], 3.0)
        lat = latency(a, b, args.samples)
    # Each stream with fresh modules: what one leaves in a pipe or ring stays out of the next.
    streams = [("stream at the line rate:", None, None)]
    for pacing in filter(None, args.paced.split(",")):
        block, period = pacing.split(":")
        streams.append(("paced stream, %s bytes every %s ms:" % (block, period), int(block),
                        float(period) / 1000))
    results = []
    for title, block, period in streams:
        with emulator.Net(args) as net:
            a, b = start_pair(net)
            time.sleep(0.3)
            b.take()
            s = stream(a, b, args.seconds, block, period)
            air = net.air.stats()
            s["frames"], s["acks"] = air["nodes"][1]["sent"], air["nodes"][2]["sent"]
            results.append((title, s))
    print("idle module CPU: %.2f%% and %.2f%% of one core (3 s)" % (100 * idle[0], 100 * idle[1]))
    print("10-byte messages: median %.2f ms, 99th percentile %.2f ms, max %.2f ms "
          "(%d timed, %d lost)" % (1000 * lat["median"], 1000 * lat["p99"], 1000 * lat["max"],
                                   lat["samples"], lat["lost"]))
    for title, s in results:
        report_stream(title, s)
    return 0


if __name__ == "__main__":
    sys.exit(main())

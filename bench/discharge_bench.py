#!/usr/bin/env python3
"""Two modules in Discharge mode at 115200 bit/s over the air medium, in real
time: for paced streams and a stream at the line rate, goodput, records
missing, records delivered twice, loss by cause; the latency of 10-byte
messages; the CPU time of an idle and of a busy module. Every figure over
several runs, as min / median / max. See bench/README.md.

    python3 bench/discharge_bench.py [--runs 3] [--seconds 60] [--line-seconds 20]
                                     [--samples 200] [--paced 100:40,100:20,100:12]
                                     [--air-port PORT]

Uses build/host/kestrelwaves and build/host/kestrelwaves-air (tools/setup.sh).
"""
import argparse
import collections
import os
import re
import statistics
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import emulator  # noqa: E402

LINE_RATE = 115200 / 10  # bytes per second, 8N1
RING_RECOVERY = b"UART latest pointer(rxHead)"
DROP_REPORT = b"@003@>>>"


def start_pair(net, air_port):
    net.start_air(port=air_port)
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
    counts what comes out of b."""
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
    wall = b.wait_quiet(1.0) - t0
    cpu = [(a.cpu_seconds() - cpu_before[0]) / wall, (b.cpu_seconds() - cpu_before[1]) / wall]
    got = b.take()
    seen = collections.Counter(int(m) for m in re.findall(rb"(?<![0-9])([0-9]{7})\n", got))
    intact = sum(1 for r in seen if r < count)
    sender = a.take()
    return {
        "goodput": intact * 8 / wall,
        "missing": count - intact,
        "twice": sum(1 for r, n in seen.items() if r < count and n > 1),
        "ring": sender.count(RING_RECOVERY),
        "dropped": sender.count(DROP_REPORT),
        "cpu_sender": 100 * cpu[0],
        "cpu_receiver": 100 * cpu[1],
        "records": count,
    }


def latency(a, b, samples):
    """Time from writing a 10-byte message into a to reading it from b."""
    out = []
    for i in range(samples):
        msg = b"%09d\n" % i
        t0 = time.time()
        a.write(msg)
        try:
            b.expect(msg, 1.0)
            out.append(time.time() - t0)
        except emulator.NoAnswer:
            pass
        time.sleep(0.01)
    out.sort()
    p99 = out[min(len(out) - 1, int(round(0.99 * (len(out) - 1))))] if out else float("nan")
    return {"median": 1000 * statistics.median(out), "p99": 1000 * p99,
            "lost": samples - len(out)}


def one_run(args, streams):
    result = {}
    with emulator.Net(args) as net:
        a, b = start_pair(net, args.air_port)
        time.sleep(0.5)
        idle = cpu_share([a, b], 3.0)
        result["idle CPU, % of a core"] = 100 * max(idle)
        lat = latency(a, b, args.samples)
        result["10-byte latency median, ms"] = lat["median"]
        result["10-byte latency p99, ms"] = lat["p99"]
        result["10-byte messages lost"] = lat["lost"]
    for title, seconds, block, period in streams:
        with emulator.Net(args) as net:
            a, b = start_pair(net, args.air_port)
            time.sleep(0.3)
            b.take()
            s = stream(a, b, seconds, block, period)
            report = net.air.stats()
            sender = report["nodes"].get(1, {}) if report else {}
            s["air"] = sender.get("lost", 0) + sender.get("collided", 0)
            s["frames"] = sender.get("sent", 0)
        for key, label in (("goodput", "goodput, bytes/s"), ("missing", "records missing"),
                           ("twice", "records delivered twice"),
                           ("ring", "ring recoveries at the sender"),
                           ("dropped", "frames dropped after the last attempt"),
                           ("air", "frames lost on the air"), ("frames", "frames on the air"),
                           ("cpu_sender", "sender CPU, % of a core"),
                           ("cpu_receiver", "receiver CPU, % of a core")):
            result["%s: %s" % (title, label)] = s[key]
        result["%s: records sent" % title] = s["records"]
    return result


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--seconds", type=float, default=60.0, help="length of each paced stream")
    p.add_argument("--line-seconds", type=float, default=20.0,
                   help="length of the stream at the line rate")
    p.add_argument("--samples", type=int, default=200, help="10-byte messages timed")
    p.add_argument("--node", default=os.path.join(ROOT, "build", "host", "kestrelwaves"))
    p.add_argument("--air", default=os.path.join(ROOT, "build", "host", "kestrelwaves-air"))
    p.add_argument("--air-port", type=int, default=0,
                   help="UDP port of the air medium the bench starts (0: any free port)")
    p.add_argument("--paced", default="100:40,100:20,100:12",
                   help="paced streams, BLOCK:PERIOD_MS each, comma separated")
    args = p.parse_args()
    streams = [("line rate", args.line_seconds, None, None)]
    for pacing in filter(None, args.paced.split(",")):
        block, period = pacing.split(":")
        streams.append(("%s B / %s ms" % (block, period), args.seconds, int(block),
                        float(period) / 1000))
    runs = [one_run(args, streams) for _ in range(args.runs)]
    print("| figure | min | median | max |")
    print("|---|---|---|---|")
    for key in runs[0]:
        values = sorted(r[key] for r in runs)
        cells = ["%.2f" % v if isinstance(v, float) else str(v)
                 for v in (values[0], statistics.median(values), values[-1])]
        print("| %s | %s |" % (key, " | ".join(cells)))
    return 0


if __name__ == "__main__":
    sys.exit(main())

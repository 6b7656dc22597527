#!/usr/bin/env python3
"""The delivery figures from what hosts wrote and got, and the results files:
records told apart by their bytes, Frame-mode host frames by their data,
copies beyond those offered as twice, latency by nearest rank; CSV rows
for modules, links and streams under one header."""
import csv
import json
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
from kestrelwaves.net import deliveries, results  # noqa: E402
from kestrelwaves.net.netfile import parse  # noqa: E402

NET = """\
modules:
  - {node: 1, settings: {destination: 2}, input: ['0 a']}
  - {node: 2, output: two.out}
  - {node: 3, output: three.out}
  - {node: 4, settings: {transfer_mode: frame, destination: 3}, input: ['0 x']}
  - {node: 5, settings: {destination: 65535}, input: ['0 x']}
"""


def yaml_of(modules) -> str:
    return json.dumps({"modules": modules})  # JSON is YAML


class StreamsTest(unittest.TestCase):
    def setUp(self):
        self.net = parse(NET, os.path.join(tempfile.gettempdir(), "net.yaml"))

    def test_figures(self):
        sent = {1: [(0.0, b"rec1"), (1.0, b"rec2"), (2.0, b"rec1"), (3.0, b"rec3")],
                # frame mode: to the configured destination (0), to node 2, and not a host frame
                4: [(0.0, b"@@\x03\x00\x00\xff\xffabc"), (0.0, b"@@\x02\x00\x02\xff\xffzz"),
                    (0.0, b"zz")],
                5: [(0.0, b"all")]}
        two = b"rec1\r\nrec2\r\nrec2\r\nzz\r\nrec1\r\nall"
        outputs = {2: deliveries.Output(two, [(6, 0.004), (12, 1.010), (18, 1.5), (22, 2),
                                              (28, 2.002), (33, 2.5)]),
                   3: deliveries.Output(b"abcall")}
        got = {(s["sender"], s["receiver"]): s
               for s in deliveries.streams(self.net, sent, outputs, scale=1000.0)}
        self.assertEqual(sorted(got), [(1, 2), (4, 2), (4, 3), (5, 2), (5, 3)])
        one = got[(1, 2)]
        self.assertEqual((one["offered"], one["delivered"], one["missing"], one["twice"]),
                         (4, 3, 1, 1))
        # rec1 at 0 came at 4 ms, rec2 at 1 s at 1010 ms, rec1 at 2 s at 2002 ms
        self.assertEqual((one["latency_median_ms"], one["latency_p99_ms"]), (4.0, 10.0))
        self.assertEqual({k: got[(4, n)][k] for n in (2, 3) for k in ("offered", "delivered")},
                         {"offered": 1, "delivered": 1})
        self.assertEqual((got[(4, 3)]["latency_median_ms"], got[(5, 3)]["delivered"]),
                         (None, 1))

    def test_pieces_and_framing_of_the_receiver(self):
        # A record sent in pieces, one payload each: the receiver's framing comes off.
        def six(source: int, data: bytes) -> bytes:
            return bytes([len(data), 0xC4, 0x12, 0x34]) + source.to_bytes(2, "big") + data
        sent = {1: [(0.0, b"three00"), (0.0, b"three01")], 5: [(0.0, b"one00")]}
        cases = [  # receiver's settings, what it wrote, delivered from 1 and from 5
            ({"line_end": 1}, b"thr\r\nee00\r\nthree01\r\none00\r\n", 2, 1),
            ({}, b"three00three01one00", 2, 1),
            # two senders' pieces interleaved: the six-byte header tells them apart
            ({"transfer_mode": "flag_discharge", "rssi_output": "binary", "line_end": 1},
             six(1, b"thr") + b"\r\n" + six(5, b"one") + b"\r\n" + six(1, b"ee00three01")
             + b"\r\n" + six(5, b"00") + b"\r\n", 2, 1),
            ({"transfer_mode": "frame", "rssi_output": "text"},
             b"Len=3 RSSI=-59 PAN=1234 Recive Address=1Data=thr"
             b"Len=4 RSSI=-59 PAN=1234 Recive Address=1Data=ee00", 1, 0),
        ]
        for settings, written, from_one, from_five in cases:
            with self.subTest(settings=settings):
                modules = [{"node": 1, "settings": {"destination": 2}, "input": ["0 a"]},
                           {"node": 2, "settings": settings, "output": "two.out"},
                           {"node": 5, "settings": {"destination": 2}, "input": ["0 a"]}]
                net = parse(yaml_of(modules), os.path.join(tempfile.gettempdir(), "n.yaml"))
                got = {s["sender"]: s["delivered"] for s in deliveries.streams(
                    net, sent, {2: deliveries.Output(written)})}
                self.assertEqual(got, {1: from_one, 5: from_five})

    def test_percentile_is_nearest_rank(self):
        values = list(range(1, 201))
        self.assertEqual([deliveries.percentile(values, p) for p in (0.5, 0.99, 1.0)],
                         [100, 198, 200])
        self.assertEqual(deliveries.percentile([7], 0.99), 7)


class FilesTest(unittest.TestCase):
    def test_links_and_csv(self):
        with tempfile.TemporaryDirectory() as tmp:
            tsv = os.path.join(tmp, "links.tsv")
            with open(tsv, "w") as f:
                f.write("transmitter\treceiver\theard\tlost\tcollided\trssi_sum\n"
                        "1\t2\t3\t1\t0\t-121\n2\t1\t0\t4\t0\t0\n")
            links = results.read_links(tsv)
            self.assertEqual(links, [
                {"transmitter": 1, "receiver": 2, "heard": 3, "lost": 1, "collided": 0,
                 "rssi": -40.3},
                {"transmitter": 2, "receiver": 1, "heard": 0, "lost": 4, "collided": 0,
                 "rssi": None}])
            self.assertEqual(results.read_links(os.path.join(tmp, "none.tsv")), [])
            net = parse(NET, os.path.join(tmp, "net.yaml"))
            got = results.collect(net, None, {}, 1000, 1.0, links, [
                {"sender": 1, "receiver": 2, "offered": 1, "delivered": 1, "missing": 0,
                 "twice": 0, "latency_median_ms": 3.5, "latency_p99_ms": 3.5}])
            path = os.path.join(tmp, "r.csv")
            results.write(path, got)
            with open(path, newline="") as f:
                rows = list(csv.DictReader(f))
            self.assertEqual([r["table"] for r in rows], ["module"] * 5 + ["link"] * 2
                             + ["stream"])
            self.assertEqual((rows[5]["transmitter"], rows[5]["rssi"], rows[6]["rssi"],
                              rows[7]["receiver"], rows[7]["latency_p99_ms"]),
                             ("1", "-40.3", "", "2", "3.5"))
            self.assertEqual(rows[0]["module_ms"], rows[7]["module_ms"])
            text = results.table(got)
            self.assertIn("links, by transmitter", text)
            self.assertIn(" -40.3", text)
            self.assertIn("streams, host to host", text)


if __name__ == "__main__":
    unittest.main()

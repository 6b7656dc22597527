#!/usr/bin/env python3
"""The results per link and per stream: the air's counts by transmitter add
up, at each receiver, to what the module table says it received, lost and
collided; the delivery figures of the held hosts agree with what the
receiver wrote; JSON and CSV carry the same."""
import csv
import json
import os
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from launch import Launch  # noqa: E402
from emulator import run_cases  # noqa: E402

# 1 and 3 cannot hear each other and send to 2 at the same moments (as many
# settings each: their data phases begin together): their frames collide at
# 2; the link from 1 also loses a share of them.
HIDDEN = """\
air:
  seed: 2
  links: ['1 2 -50 0.3', '3 2 -60']
{clock}
modules:
  - {{node: 1, uart: {tmp}/n1, settings: {{destination: 2, transmissions: 2}}, input: {one}}}
  - {{node: 2, uart: {tmp}/n2, settings: {{destination: 1, line_end: 1}}, output: two.out}}
  - {{node: 3, uart: {tmp}/n3, settings: {{destination: 2, transmissions: 3}}, input: {three}}}
"""


def inputs(prefix: str, count: int):
    return "[%s]" % ", ".join("'%d %s%02d'" % (100 + 60 * i, prefix, i) for i in range(count))


def run(args, tmp, clock: str, results: str, count: int = 20, from_one=None, extra=()):
    path = os.path.join(tmp, "net.yaml")
    with open(path, "w") as f:
        f.write(HIDDEN.format(clock=clock, tmp=tmp, one=inputs("one", count if from_one is None
                                                               else from_one),
                              three=inputs("three", count)))
    net = Launch(args, tmp, path, extra=("--air-port", "0", "--results", results) + extra)
    try:
        status = net.wait_exit(90)
    finally:
        net.close()
    assert status == 0, (net.stdout(), net.stderr())
    with open(os.path.join(tmp, results), newline="") as f:
        if results.endswith(".json"):
            return json.load(f), net.stdout()
        rows = list(csv.DictReader(f))
    got = {"modules": [], "links": [], "streams": []}
    for r in rows:
        got[r["table"] + "s"].append(r)
    return got, net.stdout()


def check_links_add_up(got):
    """Per receiver, its links' heard, lost and collided are its received,
    lost and collided; no link where the topology has none."""
    pairs = {(link["transmitter"], link["receiver"]) for link in got["links"]}
    assert pairs == {(1, 2), (2, 1), (3, 2), (2, 3)}, got["links"]
    for m in got["modules"]:
        mine = [link for link in got["links"] if link["receiver"] == m["node"]]
        assert sum(link["heard"] for link in mine) == m["received"], (m, mine)
        assert sum(link["lost"] for link in mine) == m["lost"], (m, mine)
        assert sum(link["collided"] for link in mine) == m["collided"], (m, mine)
    rssi = {(1, 2): -50.0, (2, 1): -50.0, (3, 2): -60.0, (2, 3): -60.0}
    for link in got["links"]:
        assert link["rssi"] == rssi[(link["transmitter"], link["receiver"])], link
    by = {(link["transmitter"], link["receiver"]): link for link in got["links"]}
    assert by[(1, 2)]["lost"] > 0 and by[(3, 2)]["lost"] == 0, by
    assert by[(1, 2)]["collided"] > 0 and by[(3, 2)]["collided"] > 0, by


def check_streams(got, written: bytes, count: int):
    """Each sender's stream to 2: what 2 wrote, record by record."""
    streams = {s["sender"]: s for s in got["streams"]}
    assert sorted(streams) == [1, 3] and {s["receiver"] for s in got["streams"]} == {2}, streams
    for node, prefix in ((1, b"one"), (3, b"three")):
        s = streams[node]
        there = sum(1 for i in range(count) if b"%s%02d\r\n" % (prefix, i) in written)
        assert (s["offered"], s["delivered"], s["missing"]) == (count, there, count - there), s
        assert s["twice"] == sum(max(0, written.count(b"%s%02d\r\n" % (prefix, i)) - 1)
                                 for i in range(count)), s
    assert streams[1]["missing"] > 0, streams  # the lossy link with two transmissions


def per_link_and_stream_in_virtual_time(args):
    """A scripted run: the same in JSON and CSV (a second run, the same
    figures), and the table shows the links."""
    with tempfile.TemporaryDirectory() as tmp:
        clock = "clock: {mode: virtual, run_for: 2000}"
        got, out = run(args, tmp, clock, "r.json")
        with open(os.path.join(tmp, "two.out"), "rb") as f:
            written = f.read()
        check_links_add_up(got)
        check_streams(got, written, 20)
        # Timed in module time (the modules' --uart-times): a few ms over one hop.
        for s in got["streams"]:
            assert 1.0 < s["latency_median_ms"] <= s["latency_p99_ms"] < 100, s
        table = out.split("links, by transmitter", 1)[1].splitlines()
        assert table[1].split() == ["transmitter", "receiver", "heard", "lost", "collided",
                                    "rssi"], table
        rows, _ = run(args, tmp, clock, "r.csv")
        for key in ("links", "streams"):
            assert len(rows[key]) == len(got[key]), (rows[key], got[key])
            for r, j in zip(rows[key], got[key]):
                assert {k: str("" if v is None else v) for k, v in j.items()} == {
                    k: r[k] for k in j}, (r, j)


def latency_in_real_time(args):
    """Timed by the launcher: each record's latency from its write to its
    last byte at the receiving host; a text of a few bytes takes some ms
    (UART in, airtime, acknowledgement, UART out), not nothing, not seconds.
    Node 1 is silent: without a receive header, pieces of two senders that
    interleave cannot be told apart."""
    with tempfile.TemporaryDirectory() as tmp:
        got, _ = run(args, tmp, "clock: {mode: real, run_for: 2000}", "r.json", count=10,
                     from_one=0)
        with open(os.path.join(tmp, "two.out"), "rb") as f:
            written = f.read()
        (three,) = got["streams"]
        assert (three["sender"], three["offered"]) == (3, 10), three
        assert three["delivered"] + three["missing"] == 10, three
        # A record may come in pieces (the module sends what its UART has
        # taken), which the receiver ends each with its line end.
        whole = sum(1 for i in range(10) if b"three%02d\r\n" % i in written)
        joined = written.replace(b"\r\n", b"")
        assert whole <= three["delivered"] <= sum(
            1 for i in range(10) if b"three%02d" % i in joined), (three, written)
        assert three["delivered"] == 10, (three, written)
        assert 1.0 < three["latency_median_ms"] <= three["latency_p99_ms"] < 500, three
        mods = {m["node"]: m for m in got["modules"]}
        for m in mods.values():
            mine = [link for link in got["links"] if link["receiver"] == m["node"]]
            assert sum(link["heard"] for link in mine) == m["received"], (m, mine)


def written(tmp: str) -> bytes:
    try:
        with open(os.path.join(tmp, "two.out"), "rb") as f:
            return f.read()
    except FileNotFoundError:
        return b""


def results_at_ctrl_c(args):
    """A network without a run length, ended by Ctrl-C: the results of the
    last moment, with every record the hosts exchanged by then."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "net.yaml")
        with open(path, "w") as f:  # (node 1 silent, as above)
            f.write(HIDDEN.format(clock="", tmp=tmp, one=inputs("one", 0),
                                  three=inputs("three", 5)))
        net = Launch(args, tmp, path)
        try:
            net.wait_ready()
            deadline = time.monotonic() + 10
            while written(tmp).replace(b"\r\n", b"").count(b"three") < 5 and \
                    time.monotonic() < deadline:
                time.sleep(0.1)
            status = net.interrupt()
        finally:
            net.close()
        assert status == 0, (net.stdout(), net.stderr())
        out = net.stdout().split("results after ", 1)[1]
        assert "links, by transmitter" in out and "streams, host to host" in out, out
        three = [line.split() for line in out.splitlines() if line.split()[:2] == ["3", "2"]]
        assert three and three[-1][2:6] == ["5", "5", "0", "0"], out


if __name__ == "__main__":
    sys.exit(run_cases([per_link_and_stream_in_virtual_time, latency_in_real_time,
                        results_at_ctrl_c], at_once=3))

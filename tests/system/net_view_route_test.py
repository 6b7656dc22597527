#!/usr/bin/env python3
"""The view shows the route of a relayed message (hop by hop, on the map and
in its list), and after a run of a given length keeps the run's last state,
the network's processes ended, until Ctrl-C. The page's part runs in
headless Chromium where it is installed."""
import importlib.util
import json
import os
import re
import struct
import sys
import tempfile
import time
import types
import urllib.request
from xml.etree import ElementTree

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import Launch, local_example  # noqa: E402
from net_view_test import browse, chromium  # noqa: E402

from emulator import relayed_chain_capture, run_cases  # noqa: E402
from kestrelwaves.net import netfile  # noqa: E402
from kestrelwaves.net.view import Traffic, View  # noqa: E402

CHAIN = ("air: {links: ['1 2 -50', '2 3 -50']}\nmodules:\n"
         "  - {node: 1, settings: {destination: 3}}\n  - {node: 2}\n  - {node: 3}\n")


def route_of_a_relayed_message(args):
    net = netfile.parse(CHAIN)
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "air.pcap")
        relayed_chain_capture(path)
        traffic = Traffic(path, net)
        traffic.take(traffic.tail.every())
        # Node 1's frame, node 2's copy (twice): one message, over 2 to 3.
        assert traffic.state()["routes"] == [{"path": [1, 2, 3], "data": '"hello"'}], \
            traffic.state()
        browser = chromium()
        if not browser:
            print("(no chromium: the page's route is not checked)")
            return
        launcher = types.SimpleNamespace(stats=types.SimpleNamespace(report=None),
                                         traffic=traffic, ended=True)
        view = View(0, net, launcher)
        try:
            dom = browse(browser, tmp, view.url, "--dump-dom")
        finally:
            view.close()
    assert re.search(r'<polyline [^>]*class="route" data-route="1&gt;2&gt;3"', dom) or \
        re.search(r'<polyline [^>]*class="route" data-route="1>2>3"', dom), dom[:3000]
    assert '1 &gt; 2 &gt; 3  "hello"' in dom, dom[-3000:]
    assert "The run has ended" in dom, dom[-3000:]


def last_state_until_ctrl_c(args):
    with tempfile.TemporaryDirectory() as tmp:
        net = Launch(args, tmp, local_example("chain.yaml", tmp),
                     extra=("--clock", "real", "--air-port", "0", "--view", "--run-for", "1500"))
        try:
            if not net.out.wait_for(lambda d: b"the view shows its last state" in d, 40):
                raise AssertionError((net.stdout(), net.stderr()))
            url = re.search(r"view: (http://127\.0\.0\.1:\d+/)", net.stdout())[1]
            with urllib.request.urlopen(url + "state", timeout=10) as answer:
                state = json.load(answer)
            assert state["ended"] and [1, 2, 3] in [r["path"] for r in state["routes"]], state
            assert (1, 3) in [(a, b) for a, b, _ in state["traffic"]], state["traffic"]
            sent = {m["node"]: m["stats"]["sent"] for m in state["modules"]}
            assert sent[1] >= 2 and sent[2] >= 2, sent
            # The network is over: only the launcher, serving its page.
            deadline = time.monotonic() + 5
            while net.children() and time.monotonic() < deadline:
                time.sleep(0.1)
            assert net.children() == [], net.children()
            assert net.proc.poll() is None
            assert net.interrupt() == 0, net.stderr()
        finally:
            net.close()
        assert net.left_behind() == []
        assert "results after" in net.stdout()


def picture_of_the_last_state(args):
    """--picture FILE.svg: the view's picture of the run's end, in a scripted
    run too; a picture the launcher cannot draw is refused before it starts."""
    with tempfile.TemporaryDirectory() as tmp:
        svg = os.path.join(tmp, "chain.svg")
        net = Launch(args, tmp, local_example("chain.yaml", tmp),
                     extra=("--air-port", "0", "--clock", "virtual", "--run-for", "2000",
                            "--picture", svg))
        try:
            assert net.wait_exit(60) == 0, net.stderr()
        finally:
            net.close()
        root = ElementTree.parse(svg).getroot()
        ns = "{http://www.w3.org/2000/svg}"
        links = {e.get("data-link"): e.get("stroke") for e in root.iter(ns + "line")}
        assert links == {"1-2": "#d60", "2-3": "#d60"}, links
        assert [e.get("data-route") for e in root.iter(ns + "polyline")] == ["1>2>3"]
        nodes = [g.get("data-node") for g in root.iter(ns + "g")]
        assert nodes == ["1", "2", "3"], nodes
        texts = " ".join(t.text or "" for t in root.iter(ns + "text"))
        assert '1 > 2 > 3  "hello"' in texts and texts.count("sent ") == 3, texts
        assert '1 > 2 > 3  "world"' in texts, texts
        if importlib.util.find_spec("cairosvg"):
            png = os.path.join(tmp, "chain.png")
            net = Launch(args, tmp, local_example("chain.yaml", tmp),
                         extra=("--clock", "virtual", "--run-for", "1000", "--picture", png))
            try:
                assert net.wait_exit(60) == 0, net.stderr()
            finally:
                net.close()
            with open(png, "rb") as f:
                head = f.read(24)
            assert head[:8] == b"\x89PNG\r\n\x1a\n", head
            assert struct.unpack(">II", head[16:24]) == (1000, 700), head
        for bad, said in (("x.gif", "--picture takes a FILE.svg or FILE.png, not 'x.gif'"),
                          (os.path.join(tmp, "none", "x.svg"), "no folder")):
            net = Launch(args, tmp, local_example("chain.yaml", tmp),
                         extra=("--picture", bad))
            try:
                assert net.wait_exit(30) == 2 and said in net.stderr(), net.stderr()
            finally:
                net.close()


if __name__ == "__main__":
    sys.exit(run_cases([route_of_a_relayed_message, last_state_until_ctrl_c,
                        picture_of_the_last_state], at_once=3))

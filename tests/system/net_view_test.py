#!/usr/bin/env python3
"""kestrelwaves-net --view: the page, loaded in headless Chromium, draws every
module and link of the field of 50, with the traffic that went over the air.
Skipped (77) without a chromium on PATH (Debian's package chromium)."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import types
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import Launch, local_example, wait_file  # noqa: E402

from emulator import Skipped, relayed_chain_capture, run_cases  # noqa: E402
from kestrelwaves.net import netfile  # noqa: E402
from kestrelwaves.net.view import Traffic, View  # noqa: E402

CHROMIUM_FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync"]


def chromium() -> str:
    found = os.environ.get("KW_CHROMIUM") or shutil.which("chromium") or \
        shutil.which("chromium-browser")
    if not found:
        raise Skipped("no chromium on PATH (apt-get install chromium)")
    return found


def browse(browser: str, tmp: str, url: str, *what):
    flags = CHROMIUM_FLAGS + ["--user-data-dir=" + os.path.join(tmp, "profile"),
                              "--window-size=1400,800", "--virtual-time-budget=4000"]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        flags.append("--no-sandbox")  # Chromium refuses to start as root otherwise
    done = subprocess.run([browser] + flags + list(what) + [url], stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=90)
    assert done.returncode == 0, done.stderr.decode(errors="replace")[-2000:]
    return done.stdout.decode(errors="replace")


def state_with_traffic(url: str, timeout: float = 20.0):
    """The page's state once the launcher has read a frame from the capture
    (it follows the capture every 0.2 s)."""
    deadline = time.monotonic() + timeout
    while True:
        with urllib.request.urlopen(url + "state", timeout=10) as answer:
            state = json.load(answer)
        if state["traffic"] or time.monotonic() > deadline:
            return state
        time.sleep(0.1)


def a_relayed_frame_lights_its_hops(args):
    """The page of a chain 1 - 2 - 3 whose traffic node 2 relayed (a capture
    written by hand): both hops light, though every frame names 1 to 3."""
    browser = chromium()
    net = netfile.parse("air: {links: ['1 2 -50', '2 3 -50']}\nmodules:\n"
                        "  - {node: 1, settings: {destination: 3}}\n  - {node: 2}\n"
                        "  - {node: 3}\n")
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "air.pcap")
        relayed_chain_capture(path)
        traffic = Traffic(path, net)
        traffic.take(traffic.tail.every())
        launcher = types.SimpleNamespace(stats=types.SimpleNamespace(report=None),
                                         traffic=traffic)
        view = View(0, net, launcher)
        try:
            dom = browse(browser, tmp, view.url, "--dump-dom")
        finally:
            view.close()
    lit = {link: kind for kind, link in
           re.findall(r'<line [^>]*class="(link[^"]*)"[^>]*data-link="([^"]+)"', dom)}
    assert lit == {"1-2": "link busy", "2-3": "link busy"}, (lit, dom[:3000])
    # The table's retried column: node 2 sent its copy again, node 1 nothing twice.
    retried = re.findall(r"<tr data-node=\"(\d)\">(?:<td>[^<]*</td>){4}<td>(\d+)</td>", dom)
    assert retried == [("1", "0"), ("2", "1"), ("3", "0")], (retried, dom[-3000:])


def other_software_drawn(args):
    """Links to other software, by address and port and by device ID: the
    page draws each end that is no module apart, and every link."""
    browser = chromium()
    net = netfile.parse("air:\n  links:\n    - 1 2 -50\n    - 1 127.0.0.1:17900 -60\n"
                        "    - '[::1]:17901 > 2 -70'\n    - 2 52128 -80\n"
                        "clock: real\nmodules:\n  - {node: 1}\n  - {node: 2}\n")
    launcher = types.SimpleNamespace(stats=types.SimpleNamespace(report=None), traffic=None)
    with tempfile.TemporaryDirectory() as tmp:
        view = View(0, net, launcher)
        try:
            dom = browse(browser, tmp, view.url, "--dump-dom")
        finally:
            view.close()
    links = re.findall(r'<line [^>]*data-link="([^"]+)"', dom)
    assert links == ["1-2", "1-127.0.0.1:17900", "[::1]:17901&gt;2", "2-52128"], (links, dom[:3000])
    others = re.findall(r'<g class="other" data-other="([^"]+)">.*?<text [^>]*>([^<]+)</text>', dom)
    assert others == [("127.0.0.1:17900", "127.0.0.1:17900"), ("[::1]:17901", "[::1]:17901"),
                      ("52128", "device ID 52128")], (others, dom[:3000])


def the_view_draws_the_field_of_50(args):
    browser = chromium()
    with tempfile.TemporaryDirectory() as tmp:
        net = Launch(args, tmp, local_example("field.yaml", tmp),
                     extra=("--air-port", "0", "--view"))
        try:
            net.wait_ready()
            wait_file(os.path.join(tmp, "field-node2.out"), lambda d: len(d) >= 12)
            if not net.out.wait_for(lambda d: b"view: http" in d, 10):
                raise AssertionError(net.stdout())
            url = re.search(r"view: (http://127\.0\.0\.1:\d+/)", net.stdout())[1]
            state = state_with_traffic(url)
            # A page of another site, resolved to the loopback address, gets nothing.
            foreign = urllib.request.Request(url + "state", headers={"Host": "example.com"})
            try:
                urllib.request.urlopen(foreign, timeout=10)
                raise AssertionError("the view answered a request for another host")
            except urllib.error.HTTPError as e:
                assert e.code == 403, e
            assert [m["node"] for m in state["modules"]] == list(range(1, 51))
            # Node 1's greeting went to everyone, in one frame or in two (the sender
            # takes what has come from the host so far), and nothing else went.
            assert [(a, b) for a, b, _ in state["traffic"]] == [(1, 0)], state["traffic"]
            dom = browse(browser, tmp, url, "--dump-dom")
            drawn = sorted(int(n) for n in re.findall(r'<g class="module" data-node="(\d+)"', dom))
            assert drawn == list(range(1, 51)), drawn
            assert dom.count('class="link') == len(state["links"]) > 49, dom[:2000]
            assert "data 1 &gt; all" in dom, dom[-3000:]  # the last frames
            shot = os.path.join(tmp, "view.png")
            browse(browser, tmp, url, "--screenshot=" + shot)
            with open(shot, "rb") as f:
                assert f.read(8) == b"\x89PNG\r\n\x1a\n"
            if os.environ.get("KW_VIEW_SHOT"):
                shutil.copy(shot, os.environ["KW_VIEW_SHOT"])
            assert net.interrupt() == 0, net.stderr()
        finally:
            net.close()
        assert net.left_behind() == []


if __name__ == "__main__":
    sys.exit(run_cases([the_view_draws_the_field_of_50, a_relayed_frame_lights_its_hops,
                        other_software_drawn], at_once=3))

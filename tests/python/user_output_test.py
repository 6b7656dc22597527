#!/usr/bin/env python3
"""What users read from the Python tools, each against values written out
here: the launcher's tables, the view's per-module counts and links, the
times at which held modules get their input, the bytes the command line
sends, and the library's result for a save that failed."""
import json
import os
import threading
import time
import unittest
import urllib.request

from kestrelwaves import SettingRefused
from kestrelwaves import __main__ as cli
from kestrelwaves import Module
from kestrelwaves.console import MODE_QUESTION, WINDOW
from kestrelwaves.net import netfile
from kestrelwaves.net.launcher import Holder, status_line
from kestrelwaves.net.overview import table_text
from kestrelwaves.net.view import View, picture

NET = """air: {links: ['1 2 -45', '2 > 3 -60 0.25']}
modules:
  - {node: 1, uart: tcp:4001, settings: {destination: 2, transfer_mode: frame}}
  - {node: 2, uart: /tmp/kw-link-2, settings: {address: 7, destination: 65535}}
  - {node: 3, uart: tcp:4003, settings: {relay_mode: course, channel: 20}}
"""

# The air's statistics of nodes 1 and 2; node 3 has not joined yet.
REPORT = {"nodes": {1: {"sent": 12, "delivered": 3, "lost": 1, "collided": 2},
                    2: {"sent": 5, "delivered": 10, "lost": 0, "collided": 4}}}


class FakeTraffic:
    """The capture's counts as the launcher's Traffic gives them."""

    def state(self):
        return {"links": [[1, 2, 9], [2, 0, 4]], "retries": {1: 3, 2: 1}, "last": ["a frame"]}


class FakeStats:
    report = REPORT


class FakeLauncher:
    stats = FakeStats()
    traffic = FakeTraffic()


class LauncherTablesTest(unittest.TestCase):
    def test_status_lines_per_module(self):
        net = netfile.parse(NET)
        lines = [status_line(m, REPORT, FakeTraffic()) for m in net.modules]
        self.assertEqual(lines, [
            "node 1     sent     12  retried     3  received      3  lost     1  collided     2",
            "node 2     sent      5  retried     1  received     10  lost     0  collided     4",
            "node 3     not on the air yet"])

    def test_start_table(self):
        net = netfile.parse(NET)
        self.assertEqual(table_text(net, "127.0.0.1:17754").splitlines(), [
            "module  address  destination  mode                                 port",
            "1       1        2            frame                                tcp 127.0.0.1:4001",
            "2       7        everyone     discharge                            /tmp/kw-link-2",
            "3       3        255          discharge, course relay, channel 20  tcp 127.0.0.1:4003",
            "air: 127.0.0.1:17754"])


# Links to other software, by its address and port and by its device ID.
OTHERS = """air: {links: ['1 2 -45', '1 127.0.0.1:17900 -50', '[::1]:17901 > 2 -60',
                    '2 > 52128 -70']}
clock: real
modules:
  - {node: 1, uart: tcp:4001}
  - {node: 2, uart: tcp:4002}
"""


class OtherSoftwareShownTest(unittest.TestCase):
    """Where the launcher shows links, an end that is no module is other
    software, named as the file names it."""

    def test_start_table_names_it(self):
        lines = table_text(netfile.parse(OTHERS), "udp 127.0.0.1:17754").splitlines()
        self.assertEqual(lines[-2:], ["other software on the links: 127.0.0.1:17900, "
                                      "[::1]:17901, device ID 52128",
                                      "air: udp 127.0.0.1:17754"])

    def test_view_and_picture_draw_it(self):
        net = netfile.parse(OTHERS)
        view = View(0, net, FakeLauncher())
        try:
            with urllib.request.urlopen(view.url + "state", timeout=10) as r:
                state = json.load(r)
        finally:
            view.close()
        self.assertEqual([(o["party"], o["label"]) for o in state["others"]],
                         [("127.0.0.1:17900", "127.0.0.1:17900"), ("[::1]:17901", "[::1]:17901"),
                          (52128, "device ID 52128")])
        self.assertEqual([(ln["a"], ln["b"]) for ln in state["links"]],
                         [(1, 2), (1, "127.0.0.1:17900"), ("[::1]:17901", 2), (2, 52128)])
        # Placed apart from the modules and from each other.
        places = [(m["x"], m["y"]) for m in state["modules"] + state["others"]]
        self.assertEqual(len(set(places)), 5, places)
        drawn = picture(state)
        for link in ('data-link="1-127.0.0.1:17900"', 'data-link="[::1]:17901&gt;2"',
                     'data-link="2&gt;52128"', 'data-other="127.0.0.1:17900"',
                     '>device ID 52128</text>'):
            self.assertIn(link, drawn)


class ViewStateTest(unittest.TestCase):
    def test_counts_and_links_per_module(self):
        net = netfile.parse(NET)
        view = View(0, net, FakeLauncher())
        try:
            request = urllib.request.Request(view.url + "state")
            with urllib.request.urlopen(request, timeout=10) as r:
                state = json.load(r)
        finally:
            view.close()
        stats = {m["node"]: m["stats"] for m in state["modules"]}
        self.assertEqual(stats, {
            1: {"sent": 12, "delivered": 3, "lost": 1, "collided": 2, "retried": 3},
            2: {"sent": 5, "delivered": 10, "lost": 0, "collided": 4, "retried": 1},
            3: {"retried": 0}})
        self.assertEqual([(m["node"], m["address"], m["destination"]) for m in state["modules"]],
                         [(1, 1, 2), (2, 7, 65535), (3, 3, 255)])
        self.assertEqual(state["links"], [
            {"a": 1, "b": 2, "one_way": False, "rssi": -45, "loss": 0.0},
            {"a": 2, "b": 3, "one_way": True, "rssi": -60, "loss": 0.25}])
        self.assertEqual(state["traffic"], [[1, 2, 9], [2, 0, 4]])


class RecordingPort:
    """A held module's UART as the holder drives it: what it writes, and when."""

    def __init__(self):
        self.writes = []
        self.inbox = type("Inbox", (), {"closed": False})()

    def write(self, data: bytes):
        self.writes.append((time.monotonic(), data))

    def wait_for(self, predicate, timeout: float) -> bool:
        time.sleep(timeout)
        return False

    def take(self) -> bytes:
        return b""


class HeldInputTest(unittest.TestCase):
    def test_input_goes_out_at_its_times(self):
        net = netfile.parse("modules:\n  - node: 1\n    input: ['0 a', '300 bc', '300 d', "
                            "'700 e\\r']\n")
        port = RecordingPort()
        host = type("Host", (), {"port": port, "close": lambda self: None})()
        start = time.monotonic()
        holder = Holder(net.modules[0], host, start)
        holder.start()
        try:
            deadline = start + 5.0
            while len(port.writes) < 4 and time.monotonic() < deadline:
                time.sleep(0.02)
        finally:
            holder.stop()
        self.assertIsNone(holder.error)
        self.assertEqual([d for _, d in port.writes], [b"a", b"bc", b"d", b"e\r"])
        # Each goes out at its time or a little after, never before: the
        # holder sleeps until the next one is due, and a machine loaded as the
        # suite's two-core runs are may wake its thread late; half a second
        # is far beyond that and still shorter than the gaps a wrong unit of
        # time would make.
        for (at, data), due in zip(port.writes, [0.0, 0.3, 0.3, 0.7]):
            self.assertGreaterEqual(at - start, due, data)
            self.assertLess(at - start, due + 0.5, data)


def fake_module(master: int, answers_to_w: bytes):
    """A module's console in simple mode over a pty: the window, the mode
    question, and the answers to w (after its "@>>>") and to s."""
    os.write(master, WINDOW)
    buf = b""
    while True:
        try:
            data = os.read(master, 100)
        except OSError:
            return
        if not data:
            return
        for c in data:
            ch = bytes([c])
            if ch == b"\r" and buf == b"":
                os.write(master, MODE_QUESTION)
                buf = b"?"
            elif buf == b"?" and ch == b"1":
                buf = b"1"
            elif buf == b"1" and ch == b"\r":
                os.write(master, b"1\r\n@STA@>>>")
                buf = b"console"
            elif buf == b"console" and ch == b"w":
                os.write(master, b"@>>>" + answers_to_w)
            elif buf == b"console" and ch == b"s":
                os.write(master, b"@000@>>>")


class FailedSaveTest(unittest.TestCase):
    def test_save_result_for_each_flash_outcome(self):
        cases = [  # what the module answers to w, the code the save is refused with
            (b"@000@>>>", None),
            (b"@004@>>>@000@>>>", 4),  # the erase failed, the write that follows did not
            (b"@006@>>>", 6),
            (b"@004@>>>@006@>>>", 6),
        ]
        for answer, code in cases:
            with self.subTest(answer=answer):
                master, slave = os.openpty()
                # The module opens its window once the host has its port open.
                t = threading.Thread(target=fake_module, args=(master, answer),
                                     daemon=True)
                try:
                    with Module(os.ttyname(slave), timeout=5.0) as m:
                        t.start()
                        if code is None:
                            m.configure(save=True, window_timeout=5.0)
                            self.assertTrue(m.started)
                        else:
                            with self.assertRaises(SettingRefused) as e:
                                m.configure(save=True, window_timeout=5.0)
                            self.assertEqual((e.exception.name, e.exception.code),
                                             ("save", code))
                            self.assertFalse(m.started)
                finally:
                    os.close(slave)
                    os.close(master)
                    if t.is_alive():
                        t.join(5.0)


class CommandLineSendTest(unittest.TestCase):
    def test_bytes_on_the_line(self):
        cases = [  # arguments after the port, the bytes the module gets
            (["hello"], b"hello"),
            (["hello", "--frame"], b"@@\x05\x00\x00\xff\xffhello"),
            (["hi", "--frame", "--destination", "0x0102", "--course", "0x1234"],
             b"@@\x02\x01\x02\x12\x34hi"),
            (["hi", "--frame", "--destination", "65535"], b"@@\x02\xff\xff\xff\xffhi"),
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                master, slave = os.openpty()
                try:
                    self.assertEqual(cli.main(["send", os.ttyname(slave)] + words), 0)
                    got = b""
                    deadline = time.monotonic() + 5.0
                    os.set_blocking(master, False)
                    while len(got) < len(expected) and time.monotonic() < deadline:
                        try:
                            got += os.read(master, 100)
                        except BlockingIOError:
                            time.sleep(0.01)
                    self.assertEqual(got, expected)
                finally:
                    os.close(slave)
                    os.close(master)


if __name__ == "__main__":
    unittest.main()

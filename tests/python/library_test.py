#!/usr/bin/env python3
"""The host library's own logic, without a module: the receive parser on the
byte streams the output settings give, host frames, setting values, the
bounded inbox, and the port on a pseudo-terminal and TCP."""
import io
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

from kestrelwaves import Module, WindowMissed, frames, settings
from kestrelwaves.module import Parser, Received, ResultCode
import emulator
from kestrelwaves.net import capture, netfile, parts
from kestrelwaves.net.view import Traffic
from kestrelwaves.stream import Inbox, NoAnswer, Stream

HEADER = bytes([5, 0xD8, 0x12, 0x34, 0x0A, 0x05])  # 5 bytes at -40 dBm from 0x0A05, PAN 0x1234


def parse_all(values: dict, stream: bytes, final: bool = True):
    """Items from stream fed one byte at a time, as the UART brings them."""
    config = dict(settings.DEFAULTS, **values)
    parser = Parser(config)
    buf, out = b"", []
    for b in stream:
        buf += bytes([b])
        while True:
            got = parser.parse(buf)
            if not got:
                break
            out.append(got[0])
            buf = buf[got[1]:]
    while final and buf:
        item, used = parser.parse(buf, final=True)
        out.append(item)
        buf = buf[used:]
    return out


class ParserTest(unittest.TestCase):
    def test_streams(self):
        code2, code3 = b"@002@>>>", b"@003@>>>"
        cases = [  # output settings, module output, items
            (dict(transfer_mode=2, rssi_output=1), HEADER + b"hello" + HEADER + b"@0@>>",
             [Received(b"hello", 0x0A05, -40, 0x1234), Received(b"@0@>>", 0x0A05, -40, 0x1234)]),
            (dict(transfer_mode=1, rssi_output=1, line_end=1), HEADER + b"a\r\nbc\r\n" + code2,
             [Received(b"a\r\nbc", 0x0A05, -40, 0x1234), ResultCode(2)]),
            (dict(transfer_mode=2, rssi_output=2),
             b"Len=5 RSSI=-39 PAN=1234 Recive Address=a5Data=hello" + code2,
             [Received(b"hello", 0xA5, -40, 0x1234), ResultCode(2)]),
            (dict(transfer_mode=2, rssi_output=2, line_end=1),
             b"Len=10 RSSI=-0 PAN=12 Recive Address=1010Data=" + bytes(range(16)) + b"\r\n",
             [Received(bytes(range(16)), 0x1010, -1, 0x12)]),
            (dict(line_end=1), b"one\r\n" + code3 + b"two\r\n",
             [Received(b"one"), ResultCode(3), Received(b"two")]),
            (dict(line_end=1, source_output=1), b"a05,hi\r\nall\r\n",
             [Received(b"hi", 0xA05), Received(b"all")]),
            (dict(line_end=1, source_output=1, relay_mode=1), b"a05,hi\r\n",
             [Received(b"a05,hi")]),
            (dict(transfer_mode=2, source_output=1, line_end=1), b"a05,hi\r\n",
             [Received(b"a05,hi")]),  # no source text outside Discharge mode
        ]
        for values, stream, items in cases:
            with self.subTest(values=values, stream=stream):
                self.assertEqual(parse_all(values, stream), items)

    def test_unframed_output_comes_as_it_comes_but_codes_whole(self):
        items = parse_all({}, b"ab@007@>>>cd@", final=False)
        self.assertEqual(items, [Received(b"a"), Received(b"b"), ResultCode(7), Received(b"c"),
                                 Received(b"d")])  # the last "@" may start a code: held back

    def test_incomplete_items_wait(self):
        config = dict(settings.DEFAULTS, transfer_mode=2, rssi_output=1)
        for partial in (HEADER[:3], HEADER + b"hell", b"@00", b"@002@>>"):
            self.assertIsNone(Parser(config).parse(partial), partial)


class HostFrameTest(unittest.TestCase):
    def test_layout_and_limits(self):
        self.assertEqual(frames.host_frame(b"ab", 0x1234, 0x0005), b"@@\x02\x12\x34\x00\x05ab")
        self.assertEqual(frames.host_frame(b"x" * 92)[:7], b"@@\x5c\x00\x00\xff\xff")
        for data, dst in ((b"", 0), (b"x" * 93, 0), (b"x", 0x10000), (b"x", -1)):
            with self.subTest(n=len(data), dst=dst), self.assertRaises(ValueError):
                frames.host_frame(data, dst)


class SettingsTest(unittest.TestCase):
    def test_values_become_console_numbers(self):
        steps = settings.resolve(dict(uart_speed=230400, transfer_mode="flag_discharge",
                                      line_end=True, pan_id="0x4321", sleep_mode="pin"))
        self.assertEqual([(s.letter, settings.console_value(s, n)) for s, n in steps],
                         [("o", 8), ("x", 1), ("h", 1), ("b", 0x4321), ("l", 2)])

    def test_refused_before_sending(self):
        for bad in (dict(channel=10), dict(channel=27), dict(timer_cycle=256), dict(sleep_mode=3),
                    dict(retries=255), dict(uart_speed=7), dict(relay_mode="flood"),
                    dict(address=0x10000), dict(colour=1), dict(hop_count=1.5)):
            with self.subTest(bad=bad), self.assertRaises(ValueError):
                settings.resolve(bad)
        # Message mode has its own ranges for three settings.
        for name, value in (("timer_cycle", 65534), ("sleep_mode", "either"), ("retries", 255)):
            with self.subTest(name=name, value=value):
                settings.resolve({name: value}, message_mode=True)
                self.assertRaises(ValueError, settings.resolve, {name: value})
        self.assertRaises(ValueError, settings.resolve, dict(retries=0), message_mode=True)
        # Unchecked, a value goes as it is (for the module to judge).
        self.assertEqual(settings.resolve(dict(channel=27), check=False)[0][1], 27)


class InboxTest(unittest.TestCase):
    def test_what_nobody_reads_is_bounded_and_counted(self):
        # 3 MB that nobody reads, then a marker: the inbox keeps its limit,
        # counts the rest, and a reader still finds what comes after.
        chunks = [bytes([i % 251]) * 1000 for i in range(3000)] + [b"marker"]
        feed = iter(chunks)
        inbox = Inbox(lambda: next(feed, b""), limit=100000, history=1000)
        inbox.join(10)
        stream = Stream()
        stream.inbox = inbox
        self.assertEqual(inbox.total, 3000006)
        self.assertEqual(inbox.dropped, 3000006 - 100000)
        self.assertLessEqual(len(inbox.data), 100000 + 65536 + 1000)
        self.assertEqual(stream.unread(), b"".join(chunks)[-100000:])
        self.assertEqual(stream.expect(b"marker", 1)[-7:], bytes([2999 % 251]) + b"marker")
        self.assertEqual(stream.unread(), b"")
        self.assertEqual(stream.pos, inbox.total)

    def test_a_mark_that_comes_a_byte_at_a_time(self):
        # The reader wakes at each byte and looks only at what is new: a mark
        # split over reads is still found, and one already consumed is not.
        def slowly(data):
            for b in data:
                time.sleep(0.002)
                yield bytes([b])
            time.sleep(3)  # then the end, which would wake a waiter anyway
        feed = slowly(b"ab mark cd ma" + b"rk end")
        stream = Stream()
        stream.inbox = Inbox(lambda: next(feed, b""), limit=None, history=None)
        start = time.monotonic()
        self.assertEqual(stream.expect(b"mark", 5), b"ab mark")
        self.assertEqual(stream.expect(b"mark", 5), b" cd mark")
        self.assertLess(time.monotonic() - start, 2.5, "a mark was seen only when the stream ended")
        self.assertRaises(NoAnswer, stream.expect, b"mark", 0.2)
        self.assertEqual(stream.unread(), b" end")

    def test_what_is_read_is_let_go(self):
        chunks = iter([b"x" * 50000] * 40 + [None] * 2)
        inbox = Inbox(lambda: next(chunks, b""), limit=None, history=1000)
        stream = Stream()
        stream.inbox = inbox
        got = 0
        while got < 2000000:
            got += len(stream.take(0.001))
            self.assertLessEqual(len(inbox.data) - len(stream.unread()), 1000 + 65536)
        self.assertEqual(inbox.dropped, 0)


class CaptureTailTest(unittest.TestCase):
    def test_reads_in_bounded_chunks(self):
        # A capture that is no file gives zeros without end: it is refused
        # after one chunk, not read until memory runs out.
        tail = capture.Tail("/dev/zero")
        self.assertRaises(capture.CaptureError, tail.new)
        # A file of many chunks: new() takes one, every() the rest.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "c.pcap")
            record = struct.pack("<IIII", 1, 0, 100, 100) + bytes(100)
            with open(path, "wb") as f:
                f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 195))
                f.write(record * 50000)  # 5.8 MB
            tail = capture.Tail(path)
            first = tail.new()
            self.assertLess(len(first), 50000)
            self.assertEqual(len(first) + len(tail.every()), 50000)
            self.assertEqual(len(list(capture.records(path))), 50000)


class SettingsNameTest(unittest.TestCase):
    def test_transmissions_and_its_older_name(self):
        ((setting, value),) = settings.resolve(dict(retries=2))
        self.assertEqual((setting.name, setting.letter, value), ("transmissions", "t", 2))
        self.assertIn("transmissions", settings.DEFAULTS)
        self.assertNotIn("retries", settings.DEFAULTS)
        self.assertIn("0 is 256", settings.BY_NAME["transmissions"].doc)


class PortTest(unittest.TestCase):
    """The port through the standard library: a pseudo-terminal and TCP."""

    def test_pty_both_ways_and_a_started_module(self):
        master, slave = os.openpty()
        path = os.ttyname(slave)
        try:
            with Module(path, timeout=2) as m:
                m.write(b"hi")
                self.assertEqual(os.read(master, 10), b"hi")
                # A module in its data phase: a result code, then text.
                os.write(master, b"@002@>>>more")
                started = time.monotonic()
                self.assertRaises(WindowMissed, m.configure, window_timeout=30, channel=12)
                self.assertLess(time.monotonic() - started, 10)
                m.port.set_speed(14400)  # no termios constant: a pty takes it as it is
        finally:
            os.close(master)
            os.close(slave)

    def test_an_idle_port_sleeps_until_data_or_close(self):
        # A launcher holds a port for each of a thousand modules: readers that
        # woke on a timer would keep it busy doing nothing.
        master, slave = os.openpty()
        try:
            m = Module(os.ttyname(slave), timeout=2)
            os.write(master, b"x")
            self.assertEqual(m.read(1, timeout=5), b"x")
            line, calls = m.port._line, []
            read = line.read
            line.read = lambda closing: calls.append(1) or read(closing)
            time.sleep(0.5)
            self.assertEqual(calls, [])
            started = time.monotonic()
            m.close()
            self.assertFalse(m.port.inbox.is_alive())
            self.assertLess(time.monotonic() - started, 0.5)
        finally:
            os.close(master)
            os.close(slave)

    def test_a_port_beyond_descriptor_1023(self):
        # A launcher with hundreds of modules holds that many descriptors.
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < 1200:
            self.skipTest("at most %d descriptors here" % hard)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1200 if hard == resource.RLIM_INFINITY
                                                    else max(soft, 1200), hard))
        pipes = []
        try:
            while not pipes or pipes[-1][1] < 1030:
                pipes.append(os.pipe())
            master, slave = os.openpty()
            try:
                with Module(os.ttyname(slave), timeout=2) as m:
                    os.write(master, b"far")
                    self.assertEqual(m.read(3, timeout=5), b"far")
            finally:
                os.close(master)
                os.close(slave)
        finally:
            for pair in pipes:
                for fd in pair:
                    os.close(fd)
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))

    def test_tcp_and_a_module_this_host_started(self):
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        with server, Module("socket://127.0.0.1:%d" % server.getsockname()[1], timeout=2) as m:
            conn, _ = server.accept()
            with conn:
                conn.sendall(b"boot\r\nauto start!!\r\n\r\n")
                m.wait_for_start(5)
                conn.sendall(b"payload")
                self.assertEqual(m.read(7, timeout=5), b"payload")
                started = time.monotonic()
                self.assertRaises(WindowMissed, m.configure, window_timeout=30, channel=12)
                self.assertLess(time.monotonic() - started, 1)
                m.write(b"out")
                self.assertEqual(conn.recv(10), b"out")


class RelayedTrafficTest(unittest.TestCase):
    """A chain 1 - 2 - 3 in multi-hop mode (emulator.relayed_chain_capture):
    node 1 sent "hello" once, node 2 relayed it twice (its first copy went
    unacknowledged), node 3 acknowledged the second. Every copy keeps node
    1's MAC source."""

    NET = ("air: {links: ['1 2 -50', '2 3 -50']}\nmodules:\n"
           "  - {node: 1, settings: {destination: 3}}\n  - {node: 2}\n  - {node: 3}\n")

    def test_counted_and_logged_by_transmitter(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "air.pcap")
            emulator.relayed_chain_capture(path)
            traffic = Traffic(path, netfile.parse(self.NET))
            traffic.take(traffic.tail.every())
            state = traffic.state()
            # One frame from 1 for 3, two from 2 for 3; the one retry is node 2's.
            self.assertEqual(state["links"], [[1, 3, 1], [2, 3, 2]])
            self.assertEqual(state["retries"], {2: 1})
            out = io.StringIO()
            self.assertEqual(capture.log(path, out, use_tshark=False), "own")
        head = "ch 11     - dBm  data 1 > 3  seq   7  pan 1234  course -/- step 2 "
        self.assertEqual(out.getvalue().splitlines(), [
            "  0.000000  " + head + 'hop 2 len 5  "hello"  no ack  tx node 1',
            "  1.000000  " + head + 'hop 1 len 5  "hello"  no ack  tx node 2',
            "  2.000000  " + head + 'hop 1 len 5  "hello"  acked  tx node 2',
            "  3.000000  ch 11     - dBm  ack       seq   7  tx node 3"])


class PartTest(unittest.TestCase):
    def test_a_part_ends_with_its_launcher_and_spawns_without_preexec(self):
        # preexec_fn would force a fork of the whole launcher for each module.
        if parts.SETPRIV:
            self.assertNotIn("preexec_fn", parts._spawn_args(["true"]))
        code = ("import sys, time; from kestrelwaves.net.parts import Part; "
                "p = Part('sleeper', ['sleep', '30'], '.', lambda t: False); "
                "print(p.proc.pid, flush=True); time.sleep(30)")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(os.path.dirname(
            parts.__file__))))
        launcher = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, env=env)
        try:
            child = int(launcher.stdout.readline())
            # Once the program runs, setpriv has set the signal (before, the
            # launcher's death would go unseen, as with any preexec_fn).
            deadline = time.monotonic() + 5
            while time.monotonic() < deadline:
                with open("/proc/%d/comm" % child) as f:
                    if f.read().strip() == "sleep":
                        break
                time.sleep(0.01)
            launcher.kill()
            launcher.wait()
            deadline = time.monotonic() + 5
            while os.path.exists("/proc/%d" % child) and time.monotonic() < deadline:
                time.sleep(0.05)
            try:
                with open("/proc/%d/stat" % child) as f:
                    state = f.read().split(") ")[-1][:1]
            except FileNotFoundError:
                state = "gone"
            self.assertIn(state, ("gone", "Z"))  # or dead, awaiting its reaper
        finally:
            launcher.kill()
            launcher.wait()
            launcher.stdout.close()


if __name__ == "__main__":
    unittest.main()

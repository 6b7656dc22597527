#!/usr/bin/env python3
"""The host library's own logic, without a module: the receive parser on the
byte streams the output settings give, host frames, and setting values."""
import os
import subprocess
import sys
import tempfile
import unittest

from kestrelwaves import frames, settings
from kestrelwaves.module import Parser, Received, ResultCode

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


PACKAGE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "python")


def have_pip() -> bool:
    return subprocess.run([sys.executable, "-m", "pip", "--version"], capture_output=True).returncode == 0


class InstallTest(unittest.TestCase):
    @unittest.skipUnless(have_pip(), "pip is not installed")
    def test_pip_installs_without_an_index(self):
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(tmp, "site")
            done = subprocess.run([sys.executable, "-m", "pip", "install", "--no-index", "--no-deps",
                                   "--no-cache-dir", "--target", target, PACKAGE],
                                  capture_output=True, cwd=tmp, timeout=120)
            self.assertEqual(done.returncode, 0, done.stderr.decode())
            shipped = sorted(os.listdir(os.path.join(target, "kestrelwaves")))
            here = sorted(n for n in os.listdir(os.path.join(PACKAGE, "kestrelwaves"))
                          if n.endswith(".py"))
            self.assertEqual([n for n in shipped if n.endswith(".py")], here)
            run = subprocess.run([sys.executable, "-m", "kestrelwaves", "settings"],
                                 capture_output=True, cwd=tmp, timeout=30,
                                 env=dict(os.environ, PYTHONPATH=target))
            self.assertEqual(run.returncode, 0, run.stderr.decode())
            self.assertIn(b"transfer_mode", run.stdout)


if __name__ == "__main__":
    unittest.main()

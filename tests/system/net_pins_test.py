#!/usr/bin/env python3
"""The module's pins through the pin control channel (--control), in real
time, where a client watches and drives them as it comes: CTS held high
around each delivery in the transfer modes with a receive header (a fake
module on the air, device 5, sends the long frame; another, 99, sniffs), and
a sleeping module woken by the wake pin. The transfer modes' and Frame
mode's deliveries themselves are checked exactly in virtual time
(net_modes_test.py)."""
import itertools
import sys
import time

import deliveries
import emulator
from kestrelwaves import Control
from deliveries import Reader, barrier, check_chunks
from emulator import Net
from kestrelwaves.frames import data_frame, link_header

SNIFFER = 99
CTS = 11  # port B pin 3
WAKE_PIN = 21  # port C pin 5, the default wake mask
FAST_UART = 10  # 921600 bit/s: speed index of the console's o command
BYTE_MS = 10 * 1000 / 115200  # one 8N1 character at the default speed
WAKE_TEXT = b"\r\n Wake UP!\r\n"


def quiet(nodes, seconds=0.3):
    time.sleep(seconds)
    for n in nodes:
        got = n.take()
        assert got == b"", "node %d wrote %r" % (n.node, got)


def link_frame(dst: int, src: int, seq: int, data: bytes) -> bytes:
    """A data frame as the senders build it: PAN 0x1234, course 0xFFFF, step 2."""
    return data_frame(0x1234, dst, src, seq, link_header(len(data)) + data)


def received_header(rssi_out: int, n: int, src: int) -> bytes:
    """What precedes n data bytes from src at -40 dBm on PAN 0x1234."""
    if rssi_out == 1:
        return bytes([n, 0xD8, 0x12, 0x34, src >> 8, src & 0xFF])
    if rssi_out == 2:
        return b"Len=%x RSSI=-39 PAN=1234 Recive Address=%x%xData=" % (n, src >> 8, src & 0xFF)
    return b""


class ShortHold(AssertionError):
    pass


def flag_discharge_headers_with_cts_around_each_delivery(args):
    # A short text from a node whose UART is fast (mostly all of it is in the
    # ring when the sender looks: one frame), and a long one in a single frame from
    # a fake module 5, source 0x0105. The receiver keeps the default speed, so
    # that how long CTS is held shows what was written meanwhile.
    for rssi_out, crlf in ((1, False), (2, True), (0, False)):
        # A module that the host wakes late writes what the line has taken
        # meanwhile at once (the line keeps its rate), so a delivery's CTS
        # edges in module time can lie closer than its characters' time by
        # that lateness: a hold too short is measured once more. A module that
        # drops CTS early does so every time.
        try:
            cts_around_each_delivery(args, rssi_out, crlf)
        except ShortHold as e:
            print("CTS hold short once (%s); again" % e, flush=True)
            cts_around_each_delivery(args, rssi_out, crlf)


def cts_around_each_delivery(args, rssi_out: int, crlf: bool):
    long_text = b"a longer message, 32 bytes long!"
    with Net(args) as net:
        net.start_air(topology="1 2 -40\n5 2 -40\n1 > 99 -40\n5 > 99 -40\n")
        path = emulator.control_path(net.path, 2)
        sender = net.start_node(1, config_pin="high")
        receiver = net.start_node(2, config_pin="high", eui64="024B570000000002",
                                  extra=["--control", path])
        fake = net.fake(5)
        sniffer = net.fake(SNIFFER)
        ctl = Control(path)
        assert ctl.command("watch %d" % CTS) == "ok"
        sender.configure([("c", 1), ("e", 2), ("x", 1), ("o", FAST_UART)])
        receiver.configure([("c", 2), ("x", 1), ("p", rssi_out), ("h", int(crlf))])
        reader = Reader(receiver)
        marks = itertools.count()

        def delivered(text, src):
            return received_header(rssi_out, len(text), src) + text + (
                b"\r\n" if crlf else b"")

        def carried(text, src):
            """[(what the receiver writes for a frame, transmissions)]: the
            sender hands over what its UART has at a tick, so a text that
            straddles one goes in two frames, each with its own header."""
            if src == 0x0001:
                chunks = deliveries.sent_chunks(sniffer, 1, text)
            else:
                chunks = [(text, deliveries.transmissions(sniffer, 5, text))]
            return [(delivered(c, src), n) for c, n in chunks]

        done = 0  # deliveries so far, each a rise and a fall of CTS
        for text, src in ((b"hello", 0x0001), (long_text, 0x0105)):
            if src == 0x0001:
                sender.write(text)
                deliveries.wait_heard(sniffer, lambda _: carried(text, src), 3.0)
                expected = b"".join(d for d, _ in carried(text, src))
                assert receiver.wait_for(lambda d: expected in d, 3.0), expected
            else:
                expected = delivered(text, src)
                # The fake never retries by itself: a frame that overlaps the
                # receiver's last acknowledgement is lost (the air places a
                # frame from outside by its arrival and length).
                for _ in range(3):
                    time.sleep(0.01)
                    fake.send_frame(link_frame(2, src, 7, text))
                    if receiver.wait_for(lambda d: expected in d, 1.0):
                        break
                else:
                    raise AssertionError("%r never came" % expected)

            def mark(_):
                # After the text from the same sender: a frame of its own,
                # one byte, which no tick can split (neither text has
                # capitals).
                m = bytes([ord("A") + next(marks)])
                if src == 0x0001:
                    sender.write(m)
                else:
                    time.sleep(0.01)
                    fake.send_frame(link_frame(2, src, 8, m))
                return delivered(m, src)

            (out,) = barrier(mark, [reader])
            frames = carried(text, src)
            count = check_chunks("receiver, header %d" % rssi_out, out, frames)
            shortest = min(len(d) for d, _ in frames)
            # CTS high for the whole of each delivery: from before its header
            # until its last character is in the UART (two may still be
            # leaving). Before the text, repeats of the last marker may come.
            first = done + reader.repeats
            done = first + count + 1
            # (Start-up may show CTS set low before any delivery.)
            edges = ctl.events(CTS, 0, 0)
            lead = 1 if edges and not edges[0][0] else 0
            edges = ctl.events(CTS, lead + 2 * done, 3.0)[lead:]
            assert [high for high, _ in edges[:2 * done]] == [True, False] * done, edges
            for i in range(first, first + count):
                held = edges[2 * i + 1][1] - edges[2 * i][1]
                if held < (shortest - 2) * BYTE_MS * 0.95:
                    raise ShortHold((rssi_out, shortest, held))
        assert ctl.command("get %d" % CTS) == "pin %d low" % CTS
        assert sender.take() == b""


def sleep_until_the_wake_pin_changes(args):
    with Net(args) as net:
        path = emulator.control_path(net.path, 1)
        node = net.start_node(1, air=False, config_pin="high", extra=["--control", path])
        ctl = Control(path)
        node.configure([("x", 2), ("l", 2), ("n", 1)])
        quiet([node], 0.5)  # asleep, and no timer wakes it
        for command in ("drive %d low" % WAKE_PIN, "drive %d high" % WAKE_PIN, "wake"):
            assert ctl.command(command) == "ok"
            assert node.expect(WAKE_TEXT, 3.0) == WAKE_TEXT, command
            quiet([node], 0.4)  # one pass, then asleep again
        assert ctl.command("get %d" % WAKE_PIN) == "pin %d high" % WAKE_PIN
        # Driving the pin to the level it has is no change, and no wake.
        assert ctl.command("drive %d high" % WAKE_PIN) == "ok"
        quiet([node], 0.4)


if __name__ == "__main__":
    sys.exit(emulator.run_cases([flag_discharge_headers_with_cts_around_each_delivery,
                                 sleep_until_the_wake_pin_changes], at_once=2))

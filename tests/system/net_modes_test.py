#!/usr/bin/env python3
"""End to end over the air medium in real time, in the transfer modes with a
receive header and in Frame mode: node programs configured over their
consoles, the CTS line and the wake pin seen through the pin control channel
(--control), a fake module on the air (device 99) sniffing what goes out."""
import itertools
import struct
import sys
import time

import deliveries
import emulator
from kestrelwaves import Control
from deliveries import Reader, barrier, check_as_sent, check_chunks
from emulator import Net
from kestrelwaves.frames import data_frame, host_frame, link_header, parse_zep

SNIFFER = 99
CTS = 11  # port B pin 3
WAKE_PIN = 21  # port C pin 5, the default wake mask
FAST_UART = 10  # 921600 bit/s: speed index of the console's o command
BYTE_MS = 10 * 1000 / 115200  # one 8N1 character at the default speed
WAKE_TEXT = b"\r\n Wake UP!\r\n"


def data_frames(frames, device):
    return [f for f in frames if f["psdu"][0] & 7 == 1 and f["device"] == device]


def sniffed(sniffer):
    """(arrival time, frame) of every data datagram the sniffer has had."""
    out = []
    for t, raw in zip(sniffer.times, sniffer.received):
        got = parse_zep(raw)
        if got and got[0] == "data":
            out.append((t, got[1]))
    return out


class Sent:
    """The fields of a sniffed frame, by their place in the PSDU."""

    def __init__(self, frame):
        p = frame["psdu"]
        self.fcf, self.seq = p[0], p[2]
        self.dst, self.src = struct.unpack("<HH", p[5:9])
        self.course1, self.course2 = struct.unpack(">HH", p[9:13])
        self.step, self.hops, self.length = p[13], p[14], p[15]
        self.payload = p[23:23 + self.length]

    def __eq__(self, other):
        return self.__dict__ == other.__dict__

    def __repr__(self):
        return repr(self.__dict__)


def transmissions(sniffer, device=1):
    """The frames a module sent so far, a retried frame once (by its sequence
    number and content)."""
    sniffer.frames(0.05)
    out = []
    for _, f in sniffed(sniffer):
        if f["device"] == device and f["psdu"][0] & 7 == 1:
            s = Sent(f)
            if not out or (out[-1].seq, out[-1].payload) != (s.seq, s.payload):
                out.append(s)
    return out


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


def flag_discharge_headers_with_cts_around_each_delivery(args):
    # A short text from a node whose UART is fast (mostly all of it is in the
    # ring when the sender looks: one frame), and a long one in a single frame from
    # a fake module 5, source 0x0105. The receiver keeps the default speed, so
    # that how long CTS is held shows what was written meanwhile.
    long_text = b"a longer message, 32 bytes long!"
    for rssi_out, crlf in ((1, False), (2, True), (0, False)):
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
                    assert held >= (shortest - 2) * BYTE_MS * 0.95, (rssi_out, shortest, held)
            assert ctl.command("get %d" % CTS) == "pin %d low" % CTS
            assert sender.take() == b""


def frame_mode_host_frames_and_rejected_starts(args):
    with Net(args) as net:
        net.start_air()
        sniffer = net.fake(SNIFFER)
        n1 = net.start_node(1, config_pin="high")
        n2 = net.start_node(2, config_pin="high", eui64="024B570000000002")
        n3 = net.start_node(3, config_pin="high", eui64="024B570000000003")
        n1.configure([("c", 1), ("e", 3), ("x", 2)])
        n2.configure([("c", 2), ("x", 2)])
        n3.configure([("c", 3), ("x", 2)])
        readers = [Reader(n2), Reader(n3)]
        marks = itertools.count()

        def settle(expected):
            """Up to a broadcast marker from n1 (never retried, and sent after
            every attempt of the frame before it), each receiver wrote what it
            expects once, or once per transmission that the sniffer heard."""
            def mark(_):
                m = b"<mark %d>" % next(marks)
                n1.write(host_frame(m, 0xFFFF, 0xFFFF))
                return m
            for r, out in zip(readers, barrier(mark, readers)):
                want = expected.get(r.node, b"")
                if want:
                    check_as_sent(r.name, out, sniffer, 1, want)
                else:
                    assert out == b"", "%s wrote %r" % (r.name, out)

        def sent_with(data):
            return [s for s in transmissions(sniffer) if s.payload == data]

        cases = [  # host frame, receivers, destination, frame control, course, step
            (host_frame(b"unicast", 2, 0xFFFF), [n2], 2, 0x61, 0xFFFF, 1),
            (host_frame(b"to all", 0xFFFF, 0x1234), [n2, n3], 0xFFFF, 0x41, 0x1234, 2),
            (host_frame(b"default", 0x0000, 0x00FF), [n3], 3, 0x61, 0x00FF, 1),
        ]
        for frame, receivers, dst, fcf, course, step in cases:
            data = frame[7:]
            n1.write(frame)
            for r in receivers:
                assert r.wait_for(lambda d: data in d, 3.0), (r.name, data)
            settle({r: data for r in receivers})
            sent = sent_with(data)
            assert len(sent) == 1, (frame, sent)  # retries of one frame count once
            sent = sent[0]
            assert (sent.dst, sent.fcf, sent.course1, sent.course2, sent.step) == (
                dst, fcf, course, course, step), (frame, sent)
            assert (sent.src, sent.length, sent.payload) == (1, len(data), data), (frame, sent)
        assert n1.take() == b"", "the sender wrote something"
        rejected = [  # host bytes, what the sender's host gets
            (b"@X", b"@002@>>>"),  # second byte not "@"
            (b"X", b"@002@>>>"),  # first byte not "@"
            # The length byte decides; it is the last byte sent, so that nothing
            # of the rejected input can arrive after the reset and start the
            # ring afresh (where it would be refused in turn, or wait there).
            (b"@@\x00", b""),  # length 0: reset without a word
            (b"@@\x5d", b""),  # length 93, above 92
        ]
        for i, (text, answer) in enumerate(rejected):
            before = transmissions(sniffer)
            n1.write(text)
            if answer:
                got = n1.expect(answer, 3.0)
                assert got == answer, (text, got)
            else:
                # A silent reset shows nowhere: give the sender time to make
                # it before the next frame comes.
                time.sleep(0.4)
            # The ring starts afresh: the next host frame goes out whole, with
            # the next sequence number, and nothing went out before it.
            good = host_frame(b"after %d" % i, 2, 0xFFFF)
            n1.write(good)
            assert n2.wait_for(lambda d: good[7:] in d, 3.0), (n2.name, good[7:])
            settle({n2: good[7:]})
            new = transmissions(sniffer)[len(before):]
            assert new[0].payload == good[7:], (text, new)
            assert new[0].seq == (before[-1].seq + 1) & 0xFF, (text, before[-1], new[0])
            assert n1.take() == b"", (text, "the sender wrote something more")


def course_appointment_relay_over_a_middle_module(args):
    # 1 and 3 cannot hear each other; 2 hears both. The sniffer hears everyone.
    topology = "1 2 -45\n2 3 -45\n1 > 99 -40\n2 > 99 -40\n3 > 99 -40\n"
    with Net(args) as net:
        net.start_air(topology=topology)
        sniffer = net.fake(SNIFFER)
        n1 = net.start_node(1, config_pin="high")
        n2 = net.start_node(2, config_pin="high", eui64="024B570000000002")
        n3 = net.start_node(3, config_pin="high", eui64="024B570000000003")
        n1.configure([("c", 1), ("x", 2)])
        n2.configure([("c", 2), ("x", 2), ("f", 2)])
        n3.configure([("c", 3), ("x", 2), ("f", 2)])
        reader = Reader(n3)
        marks = itertools.count()

        def mark(_):
            m = b"<mark %d>" % next(marks)
            n1.write(host_frame(m, 2, 3))
            return m

        texts = (b"over 2", b"again")
        for text in texts:
            n1.write(host_frame(text, 2, 3))
            assert n3.wait_for(lambda d: text in d, 3.0), (n3.name, text)
            # The marker waits in the relay's receive queue for its relay wait.
            (out,) = barrier(mark, [reader])
            # A retried original (its acknowledgement late) is a repeat: not relayed again.
            check_as_sent("node 3", out, sniffer, 2, text)
            assert n1.take() == b"" and n2.take() == b"", "written at the ends"
        frames = [f for _, f in sniffed(sniffer)]
        originals = [Sent(f) for f in data_frames(frames, 1) if Sent(f).payload in texts]
        copies = [Sent(f) for f in data_frames(frames, 2) if Sent(f).payload in texts]
        assert sorted(set(o.payload for o in originals)) == [b"again", b"over 2"], originals
        assert sorted(set(c.payload for c in copies)) == [b"again", b"over 2"], copies
        for o in originals:
            assert (o.dst, o.src, o.course1, o.course2, o.step) == (2, 1, 3, 3, 2), o
        for c in copies:
            # One step on: to course address 2 with step 1, from the relay, with
            # the sequence number after that of the original.
            o = [o for o in originals if o.payload == c.payload][0]
            assert (c.dst, c.src, c.course1, c.course2, c.step) == (3, 2, 3, 3, 1), c
            assert c.seq == (o.seq + 1) & 0xFF and c.fcf == 0x61 and c.hops == o.hops, (o, c)


def timer_frames_carry_the_eui64_every_cycle(args):
    eui64 = "0123456789ABCDEF"
    cycle_ms = 250
    with Net(args) as net:
        net.start_air()
        sniffer = net.fake(SNIFFER)
        sender = net.start_node(1, config_pin="high", eui64=eui64)
        receiver = net.start_node(2, config_pin="high", eui64="024B570000000002")
        receiver.configure([("c", 2)])
        sender.configure([("c", 1), ("e", 2), ("j", cycle_ms), ("k", 1)])
        # Five cycles and more: wait for the fifth frame, then stop the sender.
        deliveries.wait_heard(sniffer, lambda fs: len(data_frames(fs, 1)) >= 6, 5.0)
        sender.stop()
        # Every timer frame on the air reaches the host once: a retried one (its
        # acknowledgement late) is a repeat, which the receiver drops. The last
        # may still be on its way to the sniffer and the receiver.
        eui = bytes.fromhex(eui64)
        deadline = time.time() + 3.0
        while True:
            frames = data_frames(deliveries.heard(sniffer), 1)
            distinct = len({Sent(f).seq for f in frames})
            got = receiver.unread()
            if got == eui * distinct or time.time() > deadline:
                break
            receiver.wait_for(lambda d: len(d) > len(got), 0.1)
        assert got == eui * distinct, (len(frames), distinct, got)
        sent = [Sent(f) for f in frames]
        assert len(sent) >= 6 and all(s.payload == eui and s.dst == 2 and s.length == 8
                                      for s in sent), sent
        times = [t for t, f in sniffed(sniffer) if f in frames]
        gaps = sorted(1000 * (b - a) for a, b in zip(times, times[1:]))
        median = gaps[len(gaps) // 2]
        assert cycle_ms * 0.9 <= median <= cycle_ms * 1.3, gaps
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
                                 frame_mode_host_frames_and_rejected_starts,
                                 course_appointment_relay_over_a_middle_module,
                                 timer_frames_carry_the_eui64_every_cycle,
                                 sleep_until_the_wake_pin_changes]))

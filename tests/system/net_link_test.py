#!/usr/bin/env python3
"""End to end over the air medium in real time: node programs configured over
their consoles carry host bytes to each other in Discharge mode, retry a frame
nobody acknowledges, broadcast, relay over two hops and filter by RSSI. A
fake module on the air (device 99) sniffs what goes out."""
import itertools
import os
import sys
import time

import deliveries
import emulator
from deliveries import Reader, barrier, check_as_sent, check_once
from emulator import Net
from kestrelwaves.frames import module_frame

SNIFFER = 99


def data_frames(frames, device=None):
    """The data frames among sniffed ones, optionally from one device only."""
    return [f for f in frames if f["psdu"][0] & 7 == 1 and device in (None, f["device"])]


def dst(frame) -> int:
    return frame["psdu"][5] | frame["psdu"][6] << 8


def text_of(frames) -> bytes:
    """The data of a sender's frames in order, each retried frame once."""
    out, last = [], None
    for f in frames:
        if f["psdu"] != last:
            out.append(deliveries.link_data(f["psdu"]))
        last = f["psdu"]
    return b"".join(out)


def discharge_both_ways(args):
    with Net(args) as net:
        pcap = os.path.join(net.path, "air.pcap")
        air = net.start_air(pcap=pcap)
        sniffer = net.fake(SNIFFER)
        a = net.start_node(1, config_pin="high")
        b = net.start_node(2, config_pin="high", eui64="024B570000000002")
        a.configure([("c", 1), ("e", 2)])
        b.configure([("c", 2), ("e", 1)])
        readers = {a: Reader(a, sniffer), b: Reader(b, sniffer)}
        # One byte, found in no message: a marker is one frame, so that a
        # retry repeats it whole, never a piece of it.
        marks = iter(b"ABCDEFGH")
        # Short messages, each awaited. Up to a marker from the same sender,
        # the receiver wrote the message once, or once per transmission the
        # sniffer heard. The last two rounds
        # check that neither receiver wrote anything more.
        rounds = ((a, b, b"hello"), (b, a, b"hi, one"), (a, b, b"\x00\xff\r\n"), (b, a, b"bye"),
                  (a, b, b""), (b, a, b""))
        for sender, receiver, text in rounds:
            if text:
                sender.write(text)
                assert receiver.wait_for(lambda d: text in d, 5.0), (
                    "%s: %r did not come; sniffed:\n%s" % (receiver.name, text, sniffer.log()))

            def mark(_):
                m = bytes([next(marks)])
                sender.write(m)
                return m

            (out,) = barrier(mark, [readers[receiver]])
            if text:
                check_as_sent(receiver.name, out, sniffer, sender.node, text)
            else:
                assert out == b"", "%s wrote %r; sniffed:\n%s" % (receiver.name, out, sniffer.log())
        # Every frame acknowledged (the last acknowledgement may still be on its way).
        frames = deliveries.wait_heard(sniffer, lambda fs: len(
            set((f["device"], f["psdu"][2]) for f in fs if deliveries.is_data(f))) <= sum(
                1 for f in fs if f["psdu"][0] & 7 == 2))
        distinct = len(set((f["device"], f["psdu"][2]) for f in frames if deliveries.is_data(f)))
        report = air.stop()
        # Every frame on the air came from the two modules and reached the sniffer.
        assert report["nodes"][1]["sent"] + report["nodes"][2]["sent"] == report["frames"], report
        assert report["nodes"][SNIFFER]["delivered"] == report["frames"], report
        emulator.require_tshark()
        rows = emulator.tshark_fields(pcap, ["wpan.frame_type", "wpan.fcs_ok"])
        assert len(rows) == report["frames"], rows
        assert all(r[1] in ("1", "True") for r in rows), rows
        # Every frame acknowledged; a retry after an acknowledgement that came
        # late on a loaded machine adds a data frame, and perhaps its own ack.
        types = [int(r[0], 0) for r in rows]
        assert set(types) == {1, 2}, rows
        assert distinct <= types.count(2) <= types.count(1), (distinct, rows)


def unicast_to_an_absent_module_is_retried_then_reported(args):
    cases = [  # console settings, transmissions, text after the data
        ([], 3, b"@003@>>>"),                   # default record, console never opened
        ([("t", 5)], 5, b""),                   # simple mode: no result codes
    ]
    for settings, transmissions, report_text in cases:
        with Net(args) as net:
            net.start_air()
            sniffer = net.fake(SNIFFER)
            node = net.start_node(1, config_pin="high" if settings else "low")
            if settings:
                node.configure(settings)
            else:
                node.wait_started()
            node.write(b"anyone?")  # to 0x00FF, the default destination, which nobody has
            # In real time the bytes may reach the sender in more than one
            # chunk: every chunk is a frame of its own, with its own retries.
            # A marker follows once every chunk has had all its attempts, and
            # would show one attempt too many. (Written sooner, while attempts
            # outlast the sender's 100 ms wait, it would stay in the queue
            # until the host writes again: only the waits run the queue.)

            def all_attempts(fs):
                frames = data_frames(fs, 1)
                counts = {}
                for f in frames:
                    counts[f["psdu"]] = counts.get(f["psdu"], 0) + 1
                return text_of(frames) == b"anyone?" and all(
                    n >= transmissions for n in counts.values())
            deliveries.wait_heard(sniffer, all_attempts)
            node.write(b"!")
            fs = deliveries.wait_heard(sniffer, lambda fs: any(
                deliveries.link_data(f["psdu"]) == b"!" for f in data_frames(fs, 1)))
            frames = data_frames(fs, 1)
            frames = frames[:[deliveries.link_data(f["psdu"]) for f in frames].index(b"!")]
            chunks = []
            for f in frames:
                if not chunks or chunks[-1][0] != f["psdu"]:
                    chunks.append([f["psdu"], 0])
                chunks[-1][1] += 1
            assert chunks and all(n == transmissions for _, n in chunks), (settings, frames)
            assert b"".join(p[23:23 + p[15]] for p, _ in chunks) == b"anyone?", frames
            assert all(dst(f) == 0x00FF and f["psdu"][0] == 0x61 for f in frames), frames
            got = node.expect(report_text * len(chunks)) if report_text else node.take()
            assert got == report_text * len(chunks), (settings, got)


def broadcast_reaches_every_module_once(args):
    with Net(args) as net:
        air = net.start_air()
        sniffer = net.fake(SNIFFER)
        a = net.start_node(1, config_pin="high")
        receivers = [net.start_node(n, eui64="024B5700000000%02X" % n) for n in (2, 3)]
        for r in receivers:
            r.wait_started()
        a.configure([("e", 0xFFFF)])
        a.write(b"to all")
        for r in receivers:
            assert r.wait_for(lambda d: b"to all" in d, 5.0), (r.name, b"to all")
        markers = []

        def mark(_):
            markers.append(b"<mark %d>" % len(markers))
            a.write(markers[-1])
            return markers[-1]

        # Once each, up to a marker (the text may go in two frames).
        for r, out in zip(receivers, barrier(mark, [Reader(r) for r in receivers])):
            check_once(r.name, out, b"to all")
        fs = deliveries.wait_heard(sniffer, lambda fs: b"".join(
            deliveries.link_data(f["psdu"]) for f in fs).endswith(markers[-1]))
        # Without ack request, never retried, no acks.
        assert b"".join(f["psdu"][23:-2] for f in fs) == b"to all" + b"".join(markers), fs
        assert all(f["psdu"][0] == 0x41 and dst(f) == 0xFFFF for f in fs), fs
        assert a.take() == b""
        report = air.stats()
        assert report["nodes"][1]["sent"] == len(fs) == report["frames"], (report, fs)


def multi_hop_relay_over_a_middle_module(args):
    # 1 and 3 cannot hear each other; 2 hears both. The sniffer hears everyone.
    topology = "1 2 -45\n2 3 -45\n1 > 99 -40\n2 > 99 -40\n3 > 99 -40\n"
    for middle_filter, relayed in (("relay", True), ("strict", False)):
        with Net(args) as net:
            net.start_air(topology=topology)
            sniffer = net.fake(SNIFFER)
            n1 = net.start_node(1, config_pin="high")
            n2 = net.start_node(2, config_pin="high", eui64="024B570000000002",
                                address_filter=middle_filter)
            n3 = net.start_node(3, config_pin="high", eui64="024B570000000003")
            # A relay never acknowledges a frame for another node: with one
            # attempt, each message is one original and one copy.
            n1.configure([("c", 1), ("e", 3), ("f", 1), ("d", 3), ("t", 1)])
            n2.configure([("c", 2), ("f", 1)])
            n3.configure([("c", 3), ("f", 1)])
            reader = Reader(n3)
            marks = itertools.count()

            def mark(_):
                m = b"abcdefgh"[next(marks) % 8:][:1]  # one byte: one frame
                n1.write(m)
                return m

            # One byte a message, and the next only after the middle module's
            # relay wait (100 ms), so that the copies leave one by one.
            texts = (b"1", b"2", b"3")
            for text in texts:
                n1.write(text)
                if relayed:
                    assert n3.wait_for(lambda d: text in d, 2.0), (n3.name, text)
                    time.sleep(0.15)
                    (out,) = barrier(mark, [reader])
                    check_as_sent("node 3", out, sniffer, 2, text)
                time.sleep(0.15)
            if not relayed:
                time.sleep(0.5)
                assert n3.take() == b"", "relayed by a strict filter"
            for n in (n1, n2):
                got = n.take()
                assert got == b"", "node %d wrote %r" % (n.node, got)
            frames = data_frames(deliveries.heard(sniffer))
            copies = [f for f in frames if f["device"] == 2]
            if not relayed:
                assert copies == [], copies
                continue
            # The copy keeps source 1 and destination 3, with the hop counter one lower.
            copies = [f for f in copies if deliveries.link_data(f["psdu"]) in texts]
            assert text_of(copies) == b"123", frames
            original = [f for f in frames if f["device"] == 1][0]["psdu"]
            copy = copies[0]["psdu"]
            assert copy[23] == ord("1") and copy[2] == original[2], (original, copy)
            assert dst(copies[0]) == 3 and copy[7:9] == b"\x01\x00", copy
            assert original[14] == 3 and copy[14] == 2, (original, copy)


def rssi_threshold_drops_weak_frames(args):
    # A threshold of 60 passes -61 dBm and drops -62 dBm. A fake module 9 that
    # the far module hears well sends it a marker after the text.
    with Net(args) as net:
        net.start_air(topology="1 2 -61\n1 3 -62\n9 3 -40\n")
        a = net.start_node(1, config_pin="high")
        near = net.start_node(2, config_pin="high", eui64="024B570000000002")
        far = net.start_node(3, config_pin="high", eui64="024B570000000003")
        fake = net.fake(9)
        near.configure([("g", 60)])
        far.configure([("g", 60)])
        a.configure([("e", 0xFFFF)])
        a.write(b"strong enough?")
        assert near.expect(b"strong enough?") == b"strong enough?"

        def mark(i):
            m = b"<mark %d>" % i
            # The air places a frame from outside by its arrival and length:
            # sent at once, it could overlap the text's frame and be lost.
            time.sleep(0.01)
            fake.send_frame(module_frame(m, 0xFFFF, 9, seq=i))
            return m

        assert barrier(mark, [Reader(far)]) == [b""], "the far module wrote the weak frame"


if __name__ == "__main__":
    sys.exit(emulator.run_cases([discharge_both_ways,
                                 unicast_to_an_absent_module_is_retried_then_reported,
                                 broadcast_reaches_every_module_once,
                                 multi_hop_relay_over_a_middle_module,
                                 rssi_threshold_drops_weak_frames]))

#!/usr/bin/env python3
"""End to end over the air medium in real time: node programs configured over
their consoles carry host bytes to each other in Discharge mode, retry a frame
nobody acknowledges, broadcast, relay over two hops and filter by RSSI. A
fake module on the air (device 99) sniffs what goes out."""
import os
import sys
import time

from kestrelwaves import emulator
from kestrelwaves.emulator import Net

SNIFFER = 99


def data_frames(frames, device=None):
    """The data frames among sniffed ones, optionally from one device only."""
    return [f for f in frames if f["psdu"][0] & 7 == 1 and device in (None, f["device"])]


def dst(frame) -> int:
    return frame["psdu"][5] | frame["psdu"][6] << 8


def discharge_both_ways(args):
    with Net(args) as net:
        pcap = os.path.join(net.path, "air.pcap")
        air = net.start_air(pcap=pcap)
        sniffer = net.fake(SNIFFER)
        a = net.start_node(1, config_pin="high")
        b = net.start_node(2, config_pin="high", eui64="024B570000000002")
        a.configure([("c", 1), ("e", 2)])
        b.configure([("c", 2), ("e", 1)])
        # Short messages, each awaited: a frame that comes while the receiver
        # still writes the previous one to its host is lost (one receive slot).
        for sender, receiver, text in ((a, b, b"hello"), (b, a, b"hi, one"), (a, b, b"\x00\xff\r\n"),
                                       (b, a, b"bye")):
            sender.write(text)
            try:
                receiver.expect(text)
            except emulator.NoAnswer as e:
                raise AssertionError("%s\nsniffed:\n%s" % (e, sniffer.log()))
        time.sleep(0.3)
        assert a.take() == b"" and b.take() == b"", "something more was written"
        report = air.stop()
        # Every frame on the air came from the two modules and reached the sniffer.
        assert report["nodes"][1]["sent"] + report["nodes"][2]["sent"] == report["frames"], report
        assert report["nodes"][SNIFFER]["delivered"] == report["frames"], report
        if emulator.have_tshark():
            rows = emulator.tshark_fields(pcap, ["wpan.frame_type", "wpan.fcs_ok"])
            assert len(rows) == report["frames"], rows
            assert all(r[1] in ("1", "True") for r in rows), rows
            # Every message acknowledged; a retry after an acknowledgement that came
            # late on a loaded machine adds a data frame, and perhaps its own ack.
            types = [int(r[0], 0) for r in rows]
            assert set(types) == {1, 2}, rows
            assert 4 <= types.count(2) <= types.count(1), rows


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
            frames = data_frames(sniffer.frames(1.0), 1)
            # In real time the bytes may reach the sender in more than one
            # chunk: every chunk is a frame of its own, with its own retries.
            chunks = []
            for f in frames:
                if not chunks or chunks[-1][0] != f["psdu"]:
                    chunks.append([f["psdu"], 0])
                chunks[-1][1] += 1
            assert chunks and all(n == transmissions for _, n in chunks), (settings, frames)
            assert b"".join(p[23:23 + p[15]] for p, _ in chunks) == b"anyone?", frames
            assert all(dst(f) == 0x00FF and f["psdu"][0] == 0x61 for f in frames), frames
            assert node.take() == report_text * len(chunks), settings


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
            assert r.expect(b"to all") == b"to all"
        # Once each (the text may go in two frames), without ack request, no acks.
        frames = sniffer.frames(0.5)
        assert b"".join(f["psdu"][23:-2] for f in frames) == b"to all", frames
        assert all(f["psdu"][0] == 0x41 and dst(f) == 0xFFFF for f in frames), frames
        time.sleep(0.2)
        assert all(r.take() == b"" for r in receivers)
        assert a.take() == b""
        report = air.stats()
        assert report["nodes"][1]["sent"] == len(frames) == report["frames"], report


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
            # One byte a message, and the next only after the middle module's
            # relay wait (100 ms), so that the copies leave one by one.
            for text in (b"1", b"2", b"3"):
                n1.write(text)
                if relayed:
                    assert n3.expect(text, 2.0) == text
                time.sleep(0.2)
            time.sleep(0.5)
            assert n3.take() == b"", "delivered twice"
            for n in (n1, n2):
                got = n.take()
                assert got == b"", "node %d wrote %r" % (n.node, got)
            frames = data_frames(sniffer.frames(0.3))
            copies = [f for f in frames if f["device"] == 2]
            if not relayed:
                assert copies == [], copies
                continue
            # The copy keeps source 1 and destination 3, with the hop counter one lower.
            assert len(copies) == 3, frames
            original = [f for f in frames if f["device"] == 1][0]["psdu"]
            copy = copies[0]["psdu"]
            assert copy[23] == ord("1") and copy[2] == original[2], (original, copy)
            assert dst(copies[0]) == 3 and copy[7:9] == b"\x01\x00", copy
            assert original[14] == 3 and copy[14] == 2, (original, copy)


def rssi_threshold_drops_weak_frames(args):
    # A threshold of 60 passes -61 dBm and drops -62 dBm.
    with Net(args) as net:
        net.start_air(topology="1 2 -61\n1 3 -62\n")
        a = net.start_node(1, config_pin="high")
        near = net.start_node(2, config_pin="high", eui64="024B570000000002")
        far = net.start_node(3, config_pin="high", eui64="024B570000000003")
        near.configure([("g", 60)])
        far.configure([("g", 60)])
        a.configure([("e", 0xFFFF)])
        a.write(b"strong enough?")
        assert near.expect(b"strong enough?") == b"strong enough?"
        time.sleep(0.3)
        assert far.take() == b""


if __name__ == "__main__":
    sys.exit(emulator.run_cases([discharge_both_ways,
                                 unicast_to_an_absent_module_is_retried_then_reported,
                                 broadcast_reaches_every_module_once,
                                 multi_hop_relay_over_a_middle_module,
                                 rssi_threshold_drops_weak_frames]))

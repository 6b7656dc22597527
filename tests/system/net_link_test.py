#!/usr/bin/env python3
"""End to end over the air medium in virtual time: node programs configured
over their consoles carry host bytes to each other in Discharge mode, write a
repeat once, retry a frame nobody acknowledges, broadcast, relay over two
hops and filter by RSSI.
The air's capture shows what went out. A run is a function of the network, so
every count and output is exact."""
import sys
import tempfile

import emulator
import virtual_net
from virtual_net import ACK_AIRTIME_US, TURNAROUND_US, Script, console, data_phase


def discharge_both_ways(args):
    # Texts of at most 11 bytes: one frame each, whatever the phase against
    # the module's tick.
    texts = ((1, 1000, b"hello"), (2, 1300, b"hi, one"), (1, 1600, b"\x00\xff\r\n"),
             (2, 1900, b"bye"))
    network = {n: Script(console([("c", n), ("e", 3 - n)])
                         + [(ms, text) for sender, ms, text in texts if sender == n],
                         eui64="024B57000000000%d" % n) for n in (1, 2)}
    with tempfile.TemporaryDirectory() as work:
        run = virtual_net.run(args, network, 2500, folder=work)
        check_discharge_both_ways(run, texts)


def check_discharge_both_ways(run, texts):
    # Each once, in order, and nothing else.
    assert data_phase(run.outputs[2]) == b"hello\x00\xff\r\n", run.outputs[2]
    assert data_phase(run.outputs[1]) == b"hi, onebye", run.outputs[1]
    data, acks = run.data(), run.acks()
    assert [(f.device, f.data) for f in data] == [(n, t) for n, _, t in texts], data
    # Each frame acknowledged at its first transmission, a turnaround after its end.
    assert len(acks) == len(data), run.frames
    for frame, ack in zip(data, acks):
        assert ack.seq == frame.seq and ack.device == 3 - frame.device, (frame, ack)
        assert ack.end_us - ACK_AIRTIME_US - frame.end_us in (TURNAROUND_US, TURNAROUND_US + 1)
    # Every frame on the air came from the two modules and reached the other.
    report = run.report
    assert report["frames"] == len(run.frames) == 8, report
    assert [report["nodes"][n]["sent"] for n in (1, 2)] == [4, 4], report
    assert [report["nodes"][n]["delivered"] for n in (1, 2)] == [4, 4], report
    emulator.require_tshark()
    rows = emulator.tshark_fields(run.capture, ["wpan.frame_type", "wpan.fcs_ok"])
    assert [int(r[0], 0) for r in rows] == [1, 2] * 4, rows
    assert all(r[1] in ("1", "True") for r in rows), rows


def a_frame_sent_again_is_written_once(args):
    # Node 1 never hears node 2's acknowledgements: it sends each frame three
    # times, and node 2 writes each once (the same sequence number from the
    # same sender is a repeat).
    texts = (b"hello", b"again")
    network = {1: Script(console([("c", 1), ("e", 2)])
                         + [(1000 + 400 * i, t) for i, t in enumerate(texts)]),
               2: Script(console([("c", 2), ("e", 1)]), eui64="024B570000000002")}
    run = virtual_net.run(args, network, 2000, topology="1 > 2 -45\n2 > 1 -45 1\n")
    assert [f.data for f in run.data(1)] == [t for t in texts for _ in range(3)], run.frames
    assert len({f.seq for f in run.data(1)}) == 2, run.frames
    assert [a.seq for a in run.acks()] == [f.seq for f in run.data(1)], run.frames
    assert data_phase(run.outputs[2]) == b"".join(texts), run.outputs[2]
    assert data_phase(run.outputs[1]) == b"", run.outputs[1]


def unicast_to_an_absent_module_is_retried_then_reported(args):
    cases = [  # console settings, transmissions, what the host reads after the data
        (None, 3, b"@003@>>>"),                 # default record, console never opened
        ([("t", 5)], 5, b""),                   # simple mode: no result codes
    ]
    for settings, transmissions, report_text in cases:
        # To 0x00FF, the default destination, which nobody has.
        if settings is None:
            node = Script([(500, b"anyone?")], config_pin="low")
        else:
            node = Script(console(settings) + [(1000, b"anyone?")])
        run = virtual_net.run(args, {1: node}, 2500)
        frames = run.data(1)
        assert len(frames) == transmissions, (settings, frames)
        assert len({f.psdu for f in frames}) == 1 and frames[0].data == b"anyone?", frames
        assert frames[0].dst == 0x00FF and frames[0].psdu[0] == 0x61, frames
        assert run.acks() == [] and run.report["nodes"][1]["sent"] == transmissions
        assert data_phase(run.outputs[1]) == report_text, (settings, run.outputs[1])


def broadcast_reaches_every_module_once(args):
    network = {1: Script(console([("e", 0xFFFF)]) + [(1000, b"to all"), (1300, b"and again")])}
    for n in (2, 3):  # the default record, console never opened
        network[n] = Script(config_pin="low", eui64="024B5700000000%02X" % n)
    run = virtual_net.run(args, network, 2000)
    for n in (2, 3):
        assert data_phase(run.outputs[n]) == b"to alland again", (n, run.outputs[n])
    assert data_phase(run.outputs[1]) == b"", run.outputs[1]
    # Without ack request, never retried, no acks.
    assert [f.data for f in run.frames] == [b"to all", b"and again"], run.frames
    assert all(f.psdu[0] == 0x41 and f.dst == 0xFFFF and f.device == 1 for f in run.frames)
    report = run.report
    assert (report["frames"], report["nodes"][1]["sent"]) == (2, 2), report
    assert [report["nodes"][n]["delivered"] for n in (2, 3)] == [2, 2], report


def multi_hop_relay_over_a_middle_module(args):
    # 1 and 3 cannot hear each other; 2 hears both. A relay never acknowledges
    # a frame for another node: with one attempt, each message is one original
    # and one copy. One byte a message, the next after the relay's 100 ms wait.
    texts = (b"1", b"2", b"3")
    for middle_filter, relayed in (("relay", True), ("strict", False)):
        network = {
            1: Script(console([("c", 1), ("e", 3), ("f", 1), ("d", 3), ("t", 1)])
                      + [(1000 + 300 * i, t) for i, t in enumerate(texts)]),
            2: Script(console([("c", 2), ("f", 1)]), eui64="024B570000000002",
                      address_filter=middle_filter),
            3: Script(console([("c", 3), ("f", 1)]), eui64="024B570000000003"),
        }
        run = virtual_net.run(args, network, 2500, topology="1 2 -45\n2 3 -45\n")
        for n in (1, 2):
            assert data_phase(run.outputs[n]) == b"", (n, run.outputs[n])
        originals, copies = run.data(1), run.data(2)
        assert [f.data for f in originals] == list(texts), originals
        assert all((f.src, f.dst, f.hop) == (1, 3, 3) for f in originals), originals
        if not relayed:
            assert copies == [] and data_phase(run.outputs[3]) == b"", (copies, run.outputs[3])
            continue
        assert data_phase(run.outputs[3]) == b"123", run.outputs[3]
        # The copy keeps the original's sequence number, source 1 and
        # destination 3, with the hop counter one lower.
        assert [f.data for f in copies] == list(texts), copies
        for original, copy in zip(originals, copies):
            assert (copy.seq, copy.src, copy.dst, copy.hop) == (original.seq, 1, 3, 2), copy
            assert copy.end_us > original.end_us
        # Node 3 acknowledges each copy, which is addressed to it.
        assert [(a.device, a.seq) for a in run.acks()] == [(3, c.seq) for c in copies]


def rssi_threshold_drops_weak_frames(args):
    # A threshold of 60 passes -61 dBm and drops -62 dBm; node 4, heard well
    # by the far module, shows that the far one receives at all.
    network = {1: Script(console([("e", 0xFFFF)]) + [(1000, b"strong enough?")]),
               2: Script(console([("g", 60)]), eui64="024B570000000002"),
               3: Script(console([("g", 60)]), eui64="024B570000000003"),
               4: Script(console([("e", 0xFFFF)]) + [(1300, b"near enough")],
                         eui64="024B570000000004")}
    run = virtual_net.run(args, network, 2000, topology="1 2 -61\n1 3 -62\n4 3 -40\n")
    assert data_phase(run.outputs[2]) == b"strong enough?", run.outputs[2]
    assert data_phase(run.outputs[3]) == b"near enough", run.outputs[3]
    # The air delivered the weak frames (14 bytes: 11 and 3), the module dropped them.
    assert [f.data for f in run.data(1)] == [b"strong enou", b"gh?"], run.frames
    assert run.report["nodes"][3]["delivered"] == 3, run.report


if __name__ == "__main__":
    sys.exit(emulator.run_cases([discharge_both_ways,
                                 a_frame_sent_again_is_written_once,
                                 unicast_to_an_absent_module_is_retried_then_reported,
                                 broadcast_reaches_every_module_once,
                                 multi_hop_relay_over_a_middle_module,
                                 rssi_threshold_drops_weak_frames]))

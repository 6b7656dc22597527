#!/usr/bin/env python3
"""Node programs on the air medium in real time, at the radio level: they
register, acknowledge what is addressed to them across processes, run alone
when no air answers, and cost little when idle."""
import os
import subprocess
import sys
import time

import deliveries
import emulator
from emulator import Net
from kestrelwaves.frames import data_frame, module_frame


def nodes_register_and_acknowledge_across_processes(args):
    with Net(args) as net:
        pcap = os.path.join(net.path, "air.pcap")
        air = net.start_air(pcap=pcap)
        node = net.start_node(1)  # default record: channel 11, PAN 0x1234, address 1
        node.wait_started()
        peer = net.fake(9)
        cases = [  # destination PAN, destination, acknowledgement expected
            (0x1234, 0x0001, True),
            (0xFFFF, 0x0001, True),
            (0x1234, 0xFFFF, False),
            (0x1234, 0x0005, False),  # another node of the PAN: passed on, never acknowledged
            (0x4321, 0x0001, False),
        ]
        probes = 0
        for seq, (pan, dst, acked) in enumerate(cases, 100):
            before = len(deliveries.heard(peer))
            # The air places a frame from outside by its arrival and length: sent
            # at once after an acknowledgement, it would overlap it.
            time.sleep(0.01)
            peer.send_frame(data_frame(pan, dst, 0x0009, seq, b"radio", ack=True))
            last = seq
            if not acked:
                # A barrier, not a wait: the module answers frames in their
                # order, so an acknowledgement it owed this frame comes before
                # the one of a probe sent after it.
                probes += 1
                last = 0xF0 + probes
                time.sleep(0.01)
                peer.send_frame(data_frame(0x1234, 0x0001, 0x0009, last, b"probe", ack=True))
            deliveries.wait_heard(peer, lambda fs: any(
                f["psdu"][:3] == bytes([0x02, 0x00, last]) for f in fs[before:]), 3.0)
            acks = [f for f in deliveries.heard(peer)[before:] if f["psdu"][0] & 7 == 2]
            assert [a["psdu"][:3] for a in acks] == [bytes([0x02, 0x00, last])], (
                hex(pan), hex(dst), acks)
            assert acks[0]["device"] == 1 and acks[0]["rssi"] == -40, acks
        report = air.stop()
        assert report["registered"] == 2, report
        assert report["nodes"][1]["sent"] == 2 + probes, report  # the acknowledgements
        emulator.require_tshark()
        rows = emulator.tshark_fields(pcap, ["wpan.frame_type", "wpan.fcs_ok"])
        # Five frames and three probes, five of them acknowledged.
        assert len(rows) == 5 + probes + 2 + probes, rows
        assert sum(int(r[0], 0) == 2 for r in rows) == 2 + probes, rows
        assert all(r[1] in ("1", "True") for r in rows), rows


def a_module_without_air_says_so_once_and_joins_later(args):
    port = emulator.free_udp_port()
    with Net(args) as net:
        node = emulator.Node(args.node, net.path, 1, port)
        net.nodes.append(node)
        node.wait_started()
        notice = b"no air medium answers at 127.0.0.1:%d; running with nobody in range" % port
        assert node.err.wait_for(lambda d: notice in d, 5.0), node.stderr()
        time.sleep(2.0)  # the module keeps asking the air; it says so only once
        assert node.stderr().count(notice.decode()) == 1, node.stderr()
        air = emulator.Air(args.air, net.path, port=port)
        net.air = air
        joined = b"node 1: joined the air medium at 127.0.0.1:%d" % port
        assert node.err.wait_for(lambda d: joined in d, 3.0), node.stderr()
        assert air.stats()["registered"] == 1


def an_idle_module_costs_under_two_percent_of_a_core(args):
    with Net(args) as net:
        net.start_air()
        node = net.start_node(1)
        node.wait_started()
        time.sleep(0.5)
        cpu0, t0 = node.cpu_seconds(), time.time()
        time.sleep(3.0)
        share = (node.cpu_seconds() - cpu0) / (time.time() - t0)
        # The sanitizer builds are unoptimised and check every access: their
        # idle wake-ups cost several times more. Against them the check still
        # catches a module that spins instead of waiting.
        with open("/proc/%d/maps" % node.proc.pid) as f:
            sanitized = "libasan" in f.read()
        limit = 0.10 if sanitized else 0.02
        print("idle module: %.2f%% of one core%s" % (100 * share,
                                                     " (sanitizer build)" if sanitized else ""))
        assert share < limit, share


def radio_on(node, peer, src):
    """Returns once the module has acknowledged a probe and written it. The
    module switches its radio on just after its start texts: on a loaded
    machine the host may see them first, and a frame sent at once may come
    while the radio is still off."""
    for seq in range(0xF0, 0x100):
        before = len(deliveries.heard(peer))
        peer.send_frame(module_frame(b"probe", dst=1, src=src, seq=seq))
        try:
            deliveries.wait_heard(peer, lambda fs: len(fs) > before, 0.5)
            break
        except AssertionError:
            continue
    node.expect(b"probe", 3.0)
    node.take(0.1)  # a probe whose acknowledgement came late is written again


def frames_close_together_are_each_written_once(args):
    # The second frame comes while the module still writes the first (100
    # bytes take 8.7 ms at 115200 bit/s). The fake module never retries: a
    # frame the module acknowledged and then dropped would be missing.
    with Net(args) as net:
        net.start_air()
        node = net.start_node(1)
        node.wait_started()
        peer = net.fake(5)
        radio_on(node, peer, 5)
        seq = 0
        for gap_ms in (6, 8, 10, 12) * 3:
            texts = []
            for part in (b"A", b"B"):
                seq += 1
                texts.append((b"%s%03d" % (part, seq)) * 25)
            before = len(deliveries.heard(peer))
            peer.send_frame(module_frame(texts[0], dst=1, src=5, seq=seq - 1))
            # The gap counts from the first acknowledgement: the air places a
            # datagram by its arrival, so a gap counted from the send could
            # shrink on a loaded machine until the second frame overlapped
            # that acknowledgement.
            deliveries.wait_heard(peer, lambda fs: len(fs) >= before + 1, 3.0)
            time.sleep(gap_ms / 1000)
            peer.send_frame(module_frame(texts[1], dst=1, src=5, seq=seq))
            # Both acknowledgements, however late a loaded machine makes them.
            frames = deliveries.wait_heard(peer, lambda fs: len(fs) >= before + 2, 3.0)
            acks = [f["psdu"][2] for f in frames[before:] if f["psdu"][0] & 7 == 2]
            assert acks == [(seq - 1) & 0xFF, seq & 0xFF], (gap_ms, acks)
            want = texts[0] + texts[1]
            assert node.expect(want, 3.0) == want
            got = node.take(0.1)
            assert got == b"", (gap_ms, got)


def a_bad_air_address_is_refused(args):
    p = subprocess.run([args.node, "--air", "host:port", "--uart", "stdio"],
                       stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=5)
    assert p.returncode == 2 and b"--air needs [HOST:]PORT" in p.stderr, p.stderr


if __name__ == "__main__":
    sys.exit(emulator.run_cases([nodes_register_and_acknowledge_across_processes,
                                 a_module_without_air_says_so_once_and_joins_later,
                                 an_idle_module_costs_under_two_percent_of_a_core,
                                 frames_close_together_are_each_written_once,
                                 a_bad_air_address_is_refused], at_once=5))

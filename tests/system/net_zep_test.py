#!/usr/bin/env python3
"""Our modules among other ZEP software, in real time: a board of another stack
that announces itself with a hello and exchanges acknowledged unicast with a
module; three modules behind a plain ZEP forwarder that answers nothing; and a
live capture of the traffic that tshark decodes as ZEP without errors."""
import contextlib
import os
import re
import signal
import struct
import subprocess
import sys
import time

import deliveries
import emulator
from emulator import Net
from kestrelwaves.frames import BROADCAST, lqi_from_dbm, module_frame, parse_control, with_fcs
from zep_peer import PAN, PEER, FlatForwarder, ZepPeer

WAIT = 10.0  # seconds; only a failing wait takes this long


def long_address_frame(dst_eui64: bytes, src_eui64: bytes, seq: int, payload: bytes) -> bytes:
    """A data frame as stacks that address by EUI-64 send it: long destination
    and source, PAN ID compression, acknowledgement requested; each address on
    the air least significant octet first."""
    header = struct.pack("<HBH", 0xCC61, seq, PAN) + dst_eui64[::-1] + src_eui64[::-1]
    return with_fcs(header + payload)


def sent_by(frames, device: int):
    """The data frames of device, each sequence number once, with how often
    it came: [(sequence number, data, copies)]."""
    out = []
    for f in frames:
        if f["device"] == device and f["psdu"][0] & 7 == 1:
            key = (f["psdu"][2], deliveries.link_data(f["psdu"]))
            if out and out[-1][:2] == key:
                out[-1][2] += 1
            else:
                out.append([key[0], key[1], 1])
    return out


def data_of(frames, text: bytes, device: int = 1) -> bool:
    """Whether device's frames carried text (in one frame or more)."""
    return text in b"".join(d for _, d, _ in sent_by(frames, device))


def settle():
    """The peer's datagram stands for a frame that has just ended: sent the
    instant another module's frame came, its frame was on the air over the
    end of that one, and collides. Our module's acknowledgement is on the air
    for 352 us after its datagram (which goes at once, as other software
    answers): a frame sent as soon as that came would find the module still
    transmitting. The peer leaves the time, as a sender that assessed the
    channel first would."""
    time.sleep(0.01)


def check_sent_once(peer: ZepPeer, frames):
    """Every frame of the module went once. Only an acknowledgement that left
    the peer late (its process stalled) may have cost a retry."""
    late = [a for a in peer.acked if a[1] - a[0] > 0.005]
    for seq, data, copies in sent_by(frames, 1):
        if copies > 1 and late:
            print("note: %r sent %d times; the peer acknowledged %.1f ms late"
                  % (data, copies, 1000 * (late[0][1] - late[0][0])), flush=True)
            continue
        assert copies == 1, (data, copies)


@contextlib.contextmanager
def module_and_peer(args, destination, settings=()):
    """The air, module 1 sending to destination (with more console settings),
    and an independent peer that has said hello: (air, node, peer)."""
    with Net(args) as net:
        air = net.start_air()
        node = net.start_node(1, config_pin="high")
        node.configure([("e", destination)] + list(settings))
        peer = ZepPeer(air.port)
        try:
            peer.hello()
            assert air.err.wait_for(lambda d: b"without a node number joined" in d, WAIT), \
                air.stderr()
            yield air, node, peer
        finally:
            peer.close()


def unicast_with_a_zep_peer_that_says_hello(args):
    with module_and_peer(args, PEER) as (air, node, peer):
        # Module to peer: the peer acknowledges each frame as it comes, so
        # each goes once. The next text comes after every try of the first.
        node.write(b"to the peer")
        peer.wait(lambda fs: data_of(fs, b"to the peer"))
        node.write(b"<next>")
        frames = peer.wait(lambda fs: data_of(fs, b"to the peer<next>"))
        check_sent_once(peer, frames)
        assert all(struct.unpack("<HHH", f["psdu"][3:9]) == (PAN, PEER, 1)
                   for f in frames if f["psdu"][0] & 7 == 1), frames
        # Peer to module: the module's acknowledgement reaches the peer, the
        # module's host gets the data once (or once per time the peer sent it).
        # The peer's frame has ended when its datagram comes: the module
        # acknowledges after the turnaround (the PHY's wait is 864 us; a
        # loaded machine may take longer, so the peer here waits longer).
        sent, took = peer.send_acknowledged(
            module_frame(b"from the peer", dst=1, src=PEER, seq=40))
        print("acknowledgement of the peer's frame after %.2f ms" % (1000 * took), flush=True)
        assert sent == 1, "the peer had to send %d times" % sent
        settle()
        peer.send(module_frame(b"<end>", dst=BROADCAST, src=PEER, seq=41))
        got = node.expect(b"from the peer<end>", WAIT)
        assert got == b"from the peer<end>", got
        report = air.stats()
        assert report["malformed"] == 0 and report["unregistered"] == 0, report
        # Its acknowledgements and its two frames.
        assert report["nodes"][PEER]["sent"] == len(peer.acked) + 2, (report, peer.acked)
        assert 0 not in report["nodes"], report  # no row before it has a number
        assert "node 9 joined from" in air.stderr(), air.stderr()


def our_datagram_comes_when_our_frame_has_ended(args):
    """The module sends its datagram when its airtime is over: a frame that
    the peer sends the instant that datagram comes finds the module no longer
    transmitting, and each time the module's host gets it."""
    with module_and_peer(args, BROADCAST) as (air, node, peer):
        count = [0]

        def reply(frame):
            if frame["device"] != 1:
                return None
            count[0] += 1
            return module_frame(b"<reply %d>" % count[0], dst=BROADCAST, src=PEER,
                                seq=count[0])

        peer.reply = reply
        for i in range(1, 6):
            node.write(b"ping %d" % i)
            peer.wait(lambda fs: data_of(fs, b"ping %d" % i))
        # The peer answered each frame before it counted it as come.
        want = b"".join(b"<reply %d>" % k for k in range(1, count[0] + 1))
        got = node.expect(want, WAIT)
        assert got == want, got
        report = air.stats()
        assert report["nodes"][PEER]["sent"] == count[0], report


def three_modules_behind_a_plain_forwarder(args):
    fwd = FlatForwarder()
    try:
        with Net(args) as net:
            nodes = []
            for n in (1, 2, 3):
                node = emulator.Node(args.node, net.path, n, fwd.port, config_pin="high",
                                     eui64="024B57000000000%d" % n)
                net.nodes.append(node)
                nodes.append(node)
            n1, n2, n3 = nodes
            for n in nodes:
                # Frames flow behind it: the module says so, not that nobody is in range.
                notice = b"node %d: 127.0.0.1:%d: no registration answer; frames are sent anyway" \
                    % (n.node, fwd.port)
                assert n.err.wait_for(lambda d: notice in d, WAIT), n.stderr()
                assert b"nobody in range" not in bytes(n.err.data), n.stderr()
            n1.configure([("c", 1), ("e", 2)])
            n2.configure([("c", 2), ("e", BROADCAST)])
            n3.configure([("c", 3), ("e", 1), ("g", 60)])  # -61 dBm or stronger
            peer = ZepPeer(fwd.port)  # registers at the forwarder by its first datagram
            try:
                peer.hello()
                # Unicast 1 to 2: acknowledged through the forwarder, so sent once.
                n1.write(b"unicast")
                assert n2.expect(b"unicast", WAIT) == b"unicast"
                peer.wait(lambda fs: data_of(fs, b"unicast") and any(
                    f["psdu"][0] & 7 == 2 and f["device"] == 2 for f in fs))
                # Its acknowledgement came in time: every frame went once.
                # Broadcast from 2 reaches both others; its end marks what came before.
                n2.write(b"to all")
                for n in (n1, n3):
                    got = n.expect(b"to all", WAIT)
                    assert got == b"to all", (n.name, got)
                frames = peer.wait(lambda fs: data_of(fs, b"to all", 2))
                assert all(n == 1 for _, _, n in sent_by(frames, 1)), sent_by(frames, 1)
                # The threshold of 3 passes the modules (link quality best) and
                # drops a frame that other software reports at -70 dBm.
                settle()
                peer.send(module_frame(b"weak", dst=BROADCAST, src=PEER, seq=50),
                          lqi=lqi_from_dbm(-70))
                assert n1.expect(b"weak", WAIT) == b"weak"
                n2.write(b"<end>")
                assert n1.expect(b"<end>", WAIT) == b"<end>"
                got = n3.expect(b"<end>", WAIT)
                assert got == b"<end>", "the threshold let through %r" % got
                got = n2.expect(b"weak", WAIT)
                assert got == b"weak", "node 2 wrote %r (its own frames?)" % got
            finally:
                peer.close()
    finally:
        fwd.close()


def start_capture(path: str, port: int):
    """dumpcap on loopback for the port, once it captures; a skip where it cannot."""
    if subprocess.run(["sh", "-c", "command -v dumpcap"], stdout=subprocess.DEVNULL).returncode:
        raise emulator.Skipped("dumpcap missing (tools/setup.sh installs it)")
    proc = subprocess.Popen(["dumpcap", "-q", "-i", "lo", "-f", "udp port %d" % port, "-w", path],
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = emulator.pipe_inbox(proc.stderr)
    if not err.wait_for(lambda d: b"File: " in d, WAIT):
        emulator.end_process(proc)
        raise emulator.Skipped("dumpcap cannot capture on lo: %r" % bytes(err.data))
    return proc, err


def captured(pcap: str, port: int):
    """Every UDP payload in the capture, with its 802.15.4 frame type if any."""
    rows = emulator.tshark_fields(pcap, ["udp.payload", "wpan.frame_type"],
                                  ["-d", "udp.port==%d,zep" % port])
    return [(bytes.fromhex(r[0].replace(":", "")), r[1]) for r in rows]


def kinds_of(rows):
    """The kinds of control datagram among captured rows."""
    return {parse_control(d)["kind"] for d, _ in rows if parse_control(d)}


def captured_kinds(pcap: str, port: int):
    """The kinds of control datagram in the capture."""
    return kinds_of(captured(pcap, port))


def a_live_capture_decodes_as_zep_without_errors(args):
    emulator.require_tshark()
    with Net(args) as net:
        # The air first, on any free port, then the capture on it: a port found
        # free and bound later may be taken meanwhile by a test beside this one.
        # The air sends nothing before a module joins.
        air = net.start_air()
        port = air.port
        pcap = os.path.join(net.path, "live.pcapng")
        capture, capture_err = start_capture(pcap, port)
        try:
            a = net.start_node(1, config_pin="high")
            b = net.start_node(2, config_pin="high", eui64="024B570000000002")
            a.configure([("e", 2)])
            b.configure([("c", 2), ("e", 1)])
            peer = ZepPeer(port)
            peer_port = peer.sock.getsockname()[1]
            try:
                peer.hello()
                a.write(b"one way")
                assert b.expect(b"one way", WAIT) == b"one way"
                b.write(b"other way")
                assert a.expect(b"other way", WAIT) == b"other way"
                settle()
                peer.send(module_frame(b"peer", dst=BROADCAST, src=PEER, seq=7))
                assert a.expect(b"peer", WAIT) == b"peer"
                # A refused module and one that leaves: every kind of control datagram.
                # (The twin would join on until node 2's registration could have
                # lapsed; its refusal is what the capture needs, and how it ends is
                # the membership test's.)
                twin = net.start_node(2, eui64="024B570000000022")
                assert air.err.wait_for(lambda d: b"refused" in d, WAIT), air.stderr()
                emulator.end_process(twin.proc)
                emulator.end_process(b.proc)
                assert air.err.wait_for(lambda d: b"left (ended)" in d, WAIT), air.stderr()
            finally:
                peer.close()
            # The capture holds packets back for a while; an end would lose them.
            deadline = time.time() + WAIT
            while captured_kinds(pcap, port) != {1, 2, 3, 4, 5} and time.time() < deadline:
                time.sleep(0.2)
        finally:
            capture.send_signal(signal.SIGINT)
            capture.wait(timeout=WAIT)
        # Ours: all but what the peer sent (its hello is its own business).
        out = subprocess.run(["tshark", "-n", "-r", pcap, "-d", "udp.port==%d,zep" % port,
                              "-q", "-z", "expert,udp.srcport!=%d" % peer_port],
                             stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, timeout=60).stdout.decode()
        for severity in ("Errors", "Warnings"):
            assert severity not in out, out
        rows = captured(pcap, port)
        datagrams = [d for d, _ in rows]
        kinds = kinds_of(rows)
        # join, welcome, refuse, leave, frame start
        assert kinds == {1, 2, 3, 4, 5}, (kinds, out)
        frames = [r for r in rows if r[1]]
        assert len(frames) >= 5, rows  # two frames, their acks, the peer's frame, its copies
        assert any(d[:4] == b"EX\x02\xff" for d in datagrams), rows  # the peer's hello


def a_frame_the_peer_sends_again_is_written_once(args):
    """A peer whose acknowledgement came too late for it sends its frame again:
    the module acknowledges the repeat, so the peer stops, and its host gets
    the data once. A frame with long addresses, which other stacks send, has
    its fields elsewhere than the module's frames: the radio acknowledges it,
    and the host gets nothing of it (not even a header)."""
    # Frame mode with the text header: every record shows, an empty one too.
    with module_and_peer(args, PEER, [("x", 2), ("p", 2)]) as (air, node, peer):
        frame = module_frame(b"once", dst=1, src=PEER, seq=60)
        for _ in range(2):
            sent, _ = peer.send_acknowledged(frame)
            assert sent == 1, "the peer had to send %d times" % sent
            settle()
        node_eui64 = bytes([0x02, 0x4B, 0x57, 0, 0, 0, 0, 1])  # node 1's default
        peer_eui64 = bytes([0x02, 0x4B, 0x57, 0, 0, 0, 0, 9])
        sent, _ = peer.send_acknowledged(long_address_frame(node_eui64, peer_eui64, 61,
                                                            b"\x00" * 24 + b"long"))
        assert sent == 1, "the peer had to send %d times" % sent
        settle()
        peer.send(module_frame(b"<end>", dst=BROADCAST, src=PEER, seq=62))
        got = node.expect(b"Data=<end>", WAIT)
        records = re.findall(
            rb"Len=[0-9a-f]+ RSSI=-\d+ PAN=[0-9a-f]+ Recive Address=[0-9a-f]+Data=", got)
        assert len(records) == 2, got
        assert re.fullmatch(rb"Len=4 RSSI=-\d+ PAN=1234 Recive Address=09Data=once"
                            rb"Len=5 RSSI=-\d+ PAN=1234 Recive Address=09Data=<end>", got), got


RIOT_DEVICE = 52128  # what every RIOT node of one binary sends as its device ID


def boards_of_one_binary_share_the_air(args):
    """Boards that all send one device ID, from ports of their own, as RIOT's
    do: each is its own sender, the second is not refused, one restarted on a
    new port is heard at once, and a hello on no channel (0) is enough to hear
    frames: other software gets every channel and filters."""
    with Net(args) as net:
        air = net.start_air()
        node = net.start_node(1, config_pin="high")
        node.configure([("e", BROADCAST)])
        boards = [ZepPeer(air.port, device=RIOT_DEVICE) for _ in range(2)]
        try:
            for b in boards:
                b.hello(channel=0, device=RIOT_DEVICE)
            assert air.err.wait_for(lambda d: d.count(b"node %d joined" % RIOT_DEVICE) == 2,
                                    WAIT), air.stderr()
            node.write(b"to both")
            for b in boards:
                b.wait(lambda fs: data_of(fs, b"to both"))
            settle()
            boards[0].send(module_frame(b"from the first", dst=BROADCAST, src=PEER, seq=1))
            assert node.expect(b"from the first", WAIT) == b"from the first"
            boards[1].wait(lambda fs: data_of(fs, b"from the first", RIOT_DEVICE))
            # The first restarts: a new port, the same device ID, heard at once.
            boards[0].close()
            boards[0] = ZepPeer(air.port, device=RIOT_DEVICE)
            boards[0].hello(channel=0, device=RIOT_DEVICE)
            settle()
            node.write(b"<again>")
            boards[0].wait(lambda fs: data_of(fs, b"<again>"))
            settle()
            boards[0].send(module_frame(b"<restarted>", dst=BROADCAST, src=PEER, seq=1))
            assert node.expect(b"<restarted>", WAIT) == b"<restarted>"
            report = air.stats()
            assert report["malformed"] == 0, report
            assert "refused registrations: 0" in air.stderr(), air.stderr()
        finally:
            for b in boards:
                b.close()


if __name__ == "__main__":
    # The capture case waits out a lapse; the others, one after another beside
    # it, take less time than that and keep a loaded host's consoles answering.
    sys.exit(emulator.run_cases([a_live_capture_decodes_as_zep_without_errors,
                                 unicast_with_a_zep_peer_that_says_hello,
                                 our_datagram_comes_when_our_frame_has_ended,
                                 a_frame_the_peer_sends_again_is_written_once,
                                 boards_of_one_binary_share_the_air,
                                 three_modules_behind_a_plain_forwarder], at_once=2))

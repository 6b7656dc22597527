#!/usr/bin/env python3
"""The air process with fake modules on UDP: delivery, the capture that tshark
reads, what it refuses, and its command line."""
import os
import subprocess
import sys

import emulator
from emulator import Net
from kestrelwaves.frames import data_frame, parse_zep, with_fcs, zep_data


def capture_decodes_with_good_fcs(args):
    with Net(args) as net:
        pcap = os.path.join(net.path, "air.pcap")
        air = net.start_air(pcap=pcap)
        a, b, c = net.fake(1), net.fake(2), net.fake(3, channel=12)
        frames = [data_frame(0x1234, 0xFFFF, 1, seq, b"frame %d" % seq) for seq in range(5)]
        frames.append(data_frame(0x1234, 0x0002, 1, 5, bytes(range(116))))  # 127 bytes
        frames.append(with_fcs(bytes([0x02, 0x00, 5])))  # an acknowledgement
        assert len(frames[5]) == 127
        for f in frames:
            a.send_frame(f)
        got = b.frames(1.0)
        assert [g["psdu"] for g in got] == frames, got
        assert all(g["device"] == 1 and g["rssi"] == -40 and g["channel"] == 11 for g in got), got
        assert c.frames(0.2) == [], "a module on another channel heard channel 11"
        report = air.stop()
        assert report["nodes"][1]["sent"] == 7 and report["nodes"][2]["delivered"] == 7, report

        emulator.require_tshark()
        rows = emulator.tshark_fields(pcap, ["frame.protocols", "wpan.fcs_ok", "wpan.seq_no"])
        assert len(rows) == 7, rows
        for i, (protocols, fcs_ok, seq) in enumerate(rows):
            assert "wpan" in protocols, rows[i]
            assert fcs_ok in ("1", "True"), rows[i]
            assert int(seq) == (i if i < 6 else 5), rows[i]

        # What a capture of live traffic shows: ZEP on UDP port 17754.
        live = os.path.join(net.path, "live.pcap")
        emulator.write_pcap_ipv4(live, [(air.port, 17754, raw) for raw in b.received
                                        if (parse_zep(raw) or ("",))[0] == "data"])
        # (Wireshark shows the LQI byte only in LQI mode; our parser read it above.)
        rows = emulator.tshark_fields(live, ["zep.version", "zep.device_id", "zep.lqi_mode",
                                             "zep.channel_id", "wpan.fcs_ok"])
        assert len(rows) == 7, rows
        for row in rows:
            assert row[:4] == ["2", "1", "1", "11"] and row[4] in ("1", "True"), row


def malformed_datagrams_are_counted_and_dropped(args):
    with Net(args) as net:
        air = net.start_air()
        a, b = net.fake(1), net.fake(2)
        good = zep_data(1, 11, data_frame(0x1234, 0xFFFF, 1, 1, b"ok"))
        for junk in (b"", b"hello", good[:20], good[:31] + bytes([200]) + good[32:],
                     b"EX\x02\x02\x00\x00\x00\x01", good.replace(b"EX\x02", b"EX\x01", 1)):
            a.send_raw(junk)
        a.send_raw(zep_data(2, 11, data_frame(0x1234, 0xFFFF, 2, 1, b"spoof")))  # not its number
        # A newcomer whose first frame claims a number that a live module has.
        import socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.sendto(good, ("127.0.0.1", air.port))
        s.close()
        a.send_frame(data_frame(0x1234, 0xFFFF, 1, 2, b"after the junk"))
        got = b.frames(0.5)
        assert [g["psdu"][9:-2] for g in got] == [b"after the junk"], got
        report = air.stats()
        assert report["malformed"] == 6, report
        assert report["unregistered"] == 0, report
        assert report["mismatched"] == 1, report
        assert "refused node 1 from 127.0.0.1:" in air.stderr(), air.stderr()
        assert report["registered"] == 2, report
        assert report["nodes"][2]["delivered"] == 1, report


def one_way_links_and_loss_from_the_topology_file(args):
    with Net(args) as net:
        net.start_air(topology="# hidden terminal\n1 2 -50\n2 3 -60\n1 > 4 -90 1.0\n", seed=3)
        fakes = {n: net.fake(n) for n in (1, 2, 3, 4)}
        fakes[1].send_frame(data_frame(0x1234, 0xFFFF, 1, 1, b"x"))
        fakes[3].send_frame(data_frame(0x1234, 0xFFFF, 3, 1, b"y"), tx_power=-7)
        got = {n: fakes[n].frames(0.3) for n in fakes}
        assert [(g["device"], g["rssi"]) for g in got[2]] == [(1, -50), (3, -70)], got[2]
        assert got[1] == [] and got[3] == [] and got[4] == [], got
        report = net.air.stop()
        assert report["nodes"][4]["lost"] == 1, report


def one_machines_modules_share_one_air(args):
    """More modules from loopback than one address may have elsewhere all
    join, and a frame's copies leave the air in one system call."""
    import re
    import socket
    from kestrelwaves.frames import JOIN, WELCOME, control, parse_control
    with Net(args) as net:
        air = net.start_air()
        count = 300
        socks = []
        try:
            for node in range(1, count + 1):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                socks.append(s)
                s.bind(("127.0.0.1", 0))
                s.connect(("127.0.0.1", air.port))
                s.settimeout(5)
                s.send(control(JOIN, node, 11, seq=node))
            answers = [parse_control(s.recv(64)) for s in socks]
            assert all(a and a["kind"] == WELCOME for a in answers), \
                [a for a in answers if not a or a["kind"] != WELCOME][:3]

            def sent():
                pattern = r"datagrams sent: (\d+) in (\d+) system calls\n"
                seen = len(re.findall(pattern, air.stderr()))
                air.stats()
                air.err.wait_for(lambda d: len(re.findall(pattern.encode(), bytes(d))) > seen, 5)
                return tuple(map(int, re.findall(pattern, air.stderr())[-1]))
            before = sent()
            socks[0].send(zep_data(1, 11, data_frame(0x1234, 0xFFFF, 1, 1, b"to all")))
            got = [parse_zep(s.recv(256)) for s in socks[1:]]
            assert all(g and g[0] == "data" and g[1]["device"] == 1 for g in got), got[:3]
            after = sent()
            assert (after[0] - before[0], after[1] - before[1]) == (count - 1, 1), (before, after)
            assert air.stats()["registered"] == count
        finally:
            for s in socks:
                s.close()


def command_line_errors(args):
    with Net(args) as net:
        bad = os.path.join(net.path, "bad.txt")
        with open(bad, "w") as f:
            f.write("1 2 -40\n1 2 loud\n")
        p = subprocess.run([args.air, "--topology", bad, "--port", "0"], stderr=subprocess.PIPE,
                           timeout=5)
        assert p.returncode == 2 and b"bad.txt: line 2: RSSI" in p.stderr, p.stderr
        p = subprocess.run([args.air, "--port", "70000"], stderr=subprocess.PIPE, timeout=5)
        assert p.returncode != 0, p.stderr


if __name__ == "__main__":
    sys.exit(emulator.run_cases([capture_decodes_with_good_fcs,
                                 malformed_datagrams_are_counted_and_dropped,
                                 one_way_links_and_loss_from_the_topology_file,
                                 one_machines_modules_share_one_air,
                                 command_line_errors], at_once=5))

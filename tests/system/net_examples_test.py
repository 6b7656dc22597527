#!/usr/bin/env python3
"""Every example network runs as the launcher runs it by default (live, in
virtual time paced to the wall clock) and to its end from scripts, and its
modules' hosts get what the example says; the log of a capture names every
frame in it."""
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import LAUNCHER, Launch, local_example, wait_file  # noqa: E402

from kestrelwaves import Module  # noqa: E402
from emulator import run_cases  # noqa: E402
from emulator import write_pcap_ipv4  # noqa: E402
from kestrelwaves.frames import (ZEP_PORT, data_frame, lqi_from_dbm, module_frame,  # noqa: E402
                                 with_fcs, zep_data)

from kestrelwaves.net import capture  # noqa: E402
from virtual_network_test import pcap_records  # noqa: E402


def run_example(args, name: str, output: str, predicate, **air):
    """Runs the example until its output file satisfies predicate; returns
    the output and the launcher's standard output."""
    with tempfile.TemporaryDirectory() as tmp:
        net = Launch(args, tmp, local_example(name, tmp, **air))
        try:
            net.wait_ready()
            got = wait_file(os.path.join(tmp, output), predicate)
            status = net.interrupt()
        finally:
            net.close()
        assert status == 0, (status, net.stderr())
        assert net.left_behind() == []
        return got, net.stdout()


def records_of(data: bytes):
    """The records of a module's output, one a line."""
    return data.split(b"\r\n")[:-1]


def distinct_records(data: bytes) -> int:
    return len(set(records_of(data)))


def check_records(out: bytes, frames, want, reached):
    """out holds the records of want, (record, data) pairs, in order, each
    once, and the capture shows each data carried in a frame that reached the
    module (reached(frame)). A frame sent again (its acknowledgement came
    late, or nobody acknowledges it) is a repeat that the module drops."""
    got = records_of(out)
    pos = 0
    for record, data in want:
        n = 0
        while pos < len(got) and got[pos] == record:
            pos, n = pos + 1, n + 1
        carried = sum(1 for f in frames if f.kind == "data" and reached(f)
                      and f.link_header() and f.link_header()[5] == data)
        assert n == 1 <= carried, ("%r written %d times, carried %d times" % (record, n, carried),
                                   got, [capture.line(f) for f in frames])
    assert pos == len(got), (got, want)


def two_modules(args):
    with tempfile.TemporaryDirectory() as tmp:
        net = Launch(args, tmp, local_example("two-modules.yaml", tmp))
        try:
            net.wait_ready()
            one, two = (Module(os.path.join(tmp, "node%d" % n)) for n in (1, 2))
            one.write(b"hello, two")
            assert two.read(10, timeout=10) == b"hello, two"
            two.write(b"and back")
            assert one.read(8, timeout=10) == b"and back"
            one.close()
            two.close()
            assert net.interrupt() == 0, net.stderr()
        finally:
            net.close()


def chain(args):
    with tempfile.TemporaryDirectory() as keep:
        pcap = os.path.join(keep, "chain.pcap")
        out, _ = run_example(args, "chain.yaml", "chain-node3.out",
                             lambda d: distinct_records(d) >= 2, capture=pcap)
        # 1 cannot hear 3: what reached 3 went through 2, the hop counter one lower.
        frames = capture.read(pcap)
        relayed = [f for f in frames if f.kind == "data" and f.link_header()[3] == 1]
        check_records(out, relayed, [(b"hello", b"hello"), (b"world", b"world")],
                      lambda f: True)
        assert all((f.src, f.dst) == (1, 3) for f in relayed), relayed
        # The air names the transmitter, which the copy's MAC source does not.
        assert {f.device for f in relayed} == {2}, relayed
        sent = [f for f in frames if f.kind == "data" and f.link_header()[3] == 2]
        assert sent and {f.device for f in sent} == {1}, sent


def course(args):
    with tempfile.TemporaryDirectory() as keep:
        pcap = os.path.join(keep, "course.pcap")
        out, _ = run_example(args, "course.yaml", "course-node3.out",
                             lambda d: distinct_records(d) >= 2, capture=pcap)
        # The relay is the source of the copy: node 2 wrote its own address in. The text
        # header gives the RSSI of the 2-3 link (-52 dBm) as its magnitude less one. A
        # retried original is not relayed again.
        header = b"Len=5 RSSI=-51 PAN=1234 Recive Address=02Data="
        check_records(out, capture.read(pcap), [(header + w, w) for w in (b"hello", b"again")],
                      lambda f: (f.src, f.dst) == (2, 3))


def sensor(args):
    eui = bytes.fromhex("024B570000005E45")
    out, table = run_example(args, "sensor.yaml", "sensor-node2.out", lambda d: len(d) >= 16)
    assert len(out) % 8 == 0 and out == eui * (len(out) // 8), out
    assert "1       1        2            discharge, timer 1 ms, sleeps" in table, table


def field(args):
    out, table = run_example(args, "field.yaml", "field-node2.out",
                             lambda d: len(d) >= 12)
    assert out == b"hello, field", out
    rows = [line for line in table.splitlines() if line[:1].isdigit()]
    assert len(rows) == 50 and rows[0].startswith("1       1        everyone"), table


def logged(capture: str, extra=()):
    """What the launcher's log of a capture prints and warns; it must succeed."""
    done = subprocess.run([sys.executable, LAUNCHER, "log", capture] + list(extra),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    assert done.returncode == 0, done.stderr
    return done.stdout.decode(), done.stderr.decode()


def log_of_a_capture(args):
    """A capture with an acknowledged frame, a retried one and a broadcast:
    each frame is one line, with what became of it, by either decoder."""
    link = capture.LINKTYPE_IEEE802_15_4_WITHFCS
    frames = [module_frame(b"hi", dst=2, src=1, seq=7),
              with_fcs(bytes([0x02, 0x00, 7])),  # its acknowledgement
              module_frame(b"once", dst=3, src=1, seq=8),
              module_frame(b"once", dst=3, src=1, seq=8),  # no answer: sent again
              module_frame(b"all of you", dst=0xFFFF, src=2, seq=9, course1=5, course2=6,
                           step=3, hop=4),
              data_frame(0x1234, 2, 1, 10, b"\x00")[:-2] + b"\x00\x00"]  # a damaged FCS
    expected = [
        "  0.000000  ch -     - dBm  data 1 > 2  seq   7  pan 1234  course -/- step 2 hop 1 len 2  "
        "\"hi\"  acked",
        "  0.001000  ch -     - dBm  ack       seq   7",
        "data 1 > 3  seq   8  pan 1234  course -/- step 2 hop 1 len 4  \"once\"  no ack",
        "data 1 > 3  seq   8  pan 1234  course -/- step 2 hop 1 len 4  \"once\"  retry",
        "data 2 > all  seq   9  pan 1234  course 5/6 step 3 hop 4 len 10  \"all of you\"",
        "data 1 > 2  seq  10  pan 1234  \"\\x00\"  no ack  BAD FCS",
    ]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "c.pcap")
        write_pcap(path, link, frames)
        decoders = [["--own"]] + ([[]] if shutil.which("tshark") else [])
        for extra in decoders:
            lines = logged(path, extra)[0].splitlines()
            assert len(lines) == len(expected), lines
            for line, want in zip(lines, expected):
                assert want in line, (extra, line, want)
            assert lines[-1].startswith("  0.005000 "), lines
        # The same traffic as a capture of ZEP on the loopback shows it (tshark -i lo):
        # channel and RSSI come with each datagram; registrations are no frames.
        zep = os.path.join(tmp, "zep.pcap")
        datagrams = [(40000, ZEP_PORT, zep_data(1, 11, b""))]
        datagrams += [(ZEP_PORT, 40001, zep_data(1, 15, fr, lqi_from_dbm(-62))) for fr in frames]
        write_pcap_ipv4(zep, datagrams)
        for extra in decoders:
            lines = logged(zep, extra)[0].splitlines()
            assert len(lines) == len(expected), lines
            for line, want in zip(lines, expected):
                # (one datagram a second: other times)
                want = re.sub(r"^ *\d+\.\d+", "", want)
                want = want.replace("ch -     - dBm", "ch 15   -62 dBm")
                assert want in line and "ch 15   -62 dBm  " in line, (extra, line, want)
        # A frame too short for a MAC header: tshark shows no 802.15.4 frame there, so
        # the log is our decoder's, and says so.
        odd = os.path.join(tmp, "odd.pcap")
        write_pcap(odd, link, [b"abc"])
        out, err = logged(odd)
        assert out == "  0.000000  ch -     - dBm  short frame (3 bytes)  BAD FCS\n", out
        if shutil.which("tshark"):
            assert err == ("kestrelwaves-net: tshark dissects 0 frames, our decoder 1: the log "
                           "is our decoder's\n"), err
        bad = os.path.join(tmp, "bad.pcap")
        with open(bad, "wb") as f:
            f.write(b"not a capture at all....")
        done = subprocess.run([sys.executable, LAUNCHER, "log", bad], stderr=subprocess.PIPE)
        assert done.returncode == 1
        assert done.stderr.decode() == "kestrelwaves-net: %s: not a pcap or pcapng capture\n" % bad
        # Read by one that goes away (| head): the log ends quietly.
        many = os.path.join(tmp, "many.pcap")
        write_pcap(many, link, frames * 2000)
        for extra in decoders:
            log = subprocess.Popen([sys.executable, LAUNCHER, "log", many] + extra,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            log.stdout.readline()
            log.stdout.close()
            err = log.stderr.read()
            assert log.wait(timeout=60) == 0 and err == b"", (extra, err)


def log_of_a_live_network(args):
    """The log of a live run names every frame the capture holds, and tshark
    (where installed) and our decoder agree on each."""
    with tempfile.TemporaryDirectory() as keep:
        pcap = os.path.join(keep, "chain.pcap")
        run_example(args, "chain.yaml", "chain-node3.out", lambda d: distinct_records(d) >= 2,
                    capture=pcap)
        records = sum(1 for _ in capture.records(pcap))
        own = io.StringIO()
        assert capture.log(pcap, own, use_tshark=False) == "own"
        lines = own.getvalue().splitlines()
        assert len(lines) == records >= 4, lines
        assert all(" data 1 > 3 " in t or " ack " in t for t in lines), lines
        if shutil.which("tshark"):
            theirs = io.StringIO()
            assert capture.log(pcap, theirs) == "tshark"
            assert theirs.getvalue() == own.getvalue(), (theirs.getvalue(), own.getvalue())


def run_virtual(args, name: str, run_ms: int):
    """Runs the example in virtual time to its end; (outputs by file name, capture)."""
    with tempfile.TemporaryDirectory() as tmp:
        pcap = os.path.join(tmp, "air.pcap")
        net = Launch(args, tmp, local_example(name, tmp, capture=pcap),
                     extra=("--air-port", "0", "--clock", "virtual", "--run-for", str(run_ms)))
        try:
            status = net.wait_exit(120)
        finally:
            net.close()
        assert status == 0, (status, net.stderr())
        assert "ran %d ms of module time" % run_ms in net.stdout(), net.stdout()
        assert net.left_behind() == []
        outputs = {}
        for f in os.listdir(tmp):
            if f.endswith(".out"):
                with open(os.path.join(tmp, f), "rb") as g:
                    outputs[f] = g.read()
        with open(pcap, "rb") as f:
            return outputs, f.read()


def examples_in_virtual_time(args):
    """Each example to its end in virtual time: exact outputs, and the same
    outputs and capture on a second run."""
    eui = bytes.fromhex("024B570000005E45")
    # As in real time: the text header gives the 2-3 link's -52 dBm as 51.
    header = b"Len=5 RSSI=-51 PAN=1234 Recive Address=02Data="
    cases = [  # example, module time (ms), its outputs
        ("chain.yaml", 2000, {"chain-node3.out": b"hello\r\nworld\r\n"}),
        ("course.yaml", 2000, {"course-node3.out": header + b"hello\r\n" + header
                               + b"again\r\n"}),
        ("sensor.yaml", 4500, {"sensor-node2.out": eui * 3}),
        ("field.yaml", 1500, {"field-node2.out": b"hello, field"}),
    ]
    for name, run_ms, expected in cases:
        first, capture = run_virtual(args, name, run_ms)
        assert first == expected, (name, first)
        if name == "chain.yaml":  # the virtual air names the transmitter too
            hops = {(device, psdu[14]) for _, device, psdu in pcap_records(capture, True)
                    if len(psdu) > 25}
            assert hops == {(1, 2), (2, 1)}, hops  # (transmitter, hop counter)
        second = run_virtual(args, name, run_ms)
        assert second == (first, capture), name
        assert len(capture) > 24 + 16, name  # frames in it


def transmit_power_in_virtual_time(args):
    """A sender 10 dB below full power is received 10 dB weaker, as in real time."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "power.yaml")
        with open(path, "w") as f:
            f.write("air: {links: ['1 2 -52']}\nclock: {mode: virtual, run_for: 1500}\nmodules:\n"
                    "  - node: 1\n"
                    "    settings: {transfer_mode: frame, destination: 2, tx_power: 10}\n"
                    "    input: ['100 @@\\x02\\x00\\x02\\xff\\xffhi']\n"
                    "  - node: 2\n    settings: {transfer_mode: frame, rssi_output: text}\n"
                    "    output: power.out\n")
        net = Launch(args, tmp, path)
        try:
            assert net.wait_exit(60) == 0, net.stderr()
        finally:
            net.close()
        with open(os.path.join(tmp, "power.out"), "rb") as f:
            assert f.read() == b"Len=2 RSSI=-61 PAN=1234 Recive Address=01Data=hi"


def write_pcap(path: str, linktype: int, frames):
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, linktype))
        for i, fr in enumerate(frames):
            f.write(struct.pack("<IIII", 1700000000, i * 1000, len(fr), len(fr)) + fr)


if __name__ == "__main__":
    # Longest first, four at a time.
    sys.exit(run_cases([examples_in_virtual_time, log_of_a_capture, sensor, log_of_a_live_network,
                        field, chain, course, two_modules, transmit_power_in_virtual_time],
                       at_once=4))

#!/usr/bin/env python3
"""Whole networks in virtual time, the air as time master: a run is a function
of the network and the scripts (byte-identical captures and UART outputs),
the PHY's timings are exact, --run-for ends every module with status 0, and a
module that dies ends the run with a message naming it."""
import os
import re
import signal
import struct
import subprocess
import sys
import tempfile
import time

import emulator
from kestrelwaves.net.programs import air_command, air_listening, node_command, write_topology

AIRTIME_US_PER_BYTE = 32
PHY_OVERHEAD_BYTES = 6  # preamble, SFD, length
TURNAROUND_US = 192


# Console lines: the answer to the mode question (1 simple, 0 message mode,
# which reports drops), then settings, then the data phase.
def console(settings, mode=1, start_ms=100):
    # Message mode answers with the help display (130 ms at 115200 bit/s);
    # what arrives before its next prompt is discarded.
    step, answer = (20, 10) if mode else (400, 100)
    lines = [(start_ms, "\\r"), (start_ms + 100, "%d\\r" % mode)]
    t = start_ms + (200 if mode else 500)
    for key, value in settings:
        lines += [(t, key), (t + answer, "%d\\r" % value)]
        t += step
    lines.append((t + 50, "s"))
    return lines


# Texts of at most 11 bytes: the sender takes what has arrived when the UART
# interrupt lets go at the next tick, 11 bytes at most when they start at one.
# 1 and 2 talk both ways; 3 reaches 1 only through 2, which relays (multi-hop,
# one relay allowed) and never acknowledges: 3's only transmission is its
# last, and it reports the drop.
NETWORK = {
    1: console([("c", 1), ("e", 2)]) + [(1000, "one to two")],
    2: console([("c", 2), ("e", 1), ("f", 1)]) + [(1300, "two to one")],
    3: console([("c", 3), ("e", 1), ("d", 2), ("t", 1)], mode=0) + [(2500, "3 via 2")],
}
TOPOLOGY = "1 2 -40\n2 3 -45\n"
RUN_MS = 3500


def start_air(args, work, modules, run_ms, pcap=None, topology=None, speed=None, seed=7):
    cmd = air_command(args.air, 0, "virtual", modules, speed, run_ms, seed=seed, pcap=pcap,
                      topology=write_topology(work, topology) if topology else None)
    air = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    lines = []
    for line in air.stderr:
        lines.append(line)
        port = air_listening(line)
        if port is not None:
            return air, port, lines
    raise AssertionError("the air did not say where it listens: %r" % lines)


def start_node(args, work, node, port, script_lines, host="127.0.0.1"):
    script = os.path.join(work, "node%d.script" % node)
    with open(script, "w") as f:
        for ms, text in script_lines:
            f.write("%s %s\n" % (ms, text))  # fractions of a millisecond too
    # The output goes to a file: a pipe that nobody reads yet would hold the
    # module, and with it the whole network, at its grant.
    with open(os.path.join(work, "node%d.out" % node), "wb") as out:
        p = subprocess.Popen(
            node_command(args.node, node, "stdio", "%s:%d" % (host, port), "high",
                         os.path.join(work, "node%d.flash" % node), "virtual", uart_script=script),
            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
    p.output_path = out.name
    return p


def output_of(p):
    with open(p.output_path, "rb") as f:
        return f.read()


def run_network(args, network=NETWORK, run_ms=RUN_MS, timeout=60, topology=TOPOLOGY, seed=7):
    """Runs the network once; (capture bytes, {node: UART output}, air stderr)."""
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "air.pcap")
        air, port, air_lines = start_air(args, work, len(network), run_ms, pcap, topology,
                                         seed=seed)
        nodes = {n: start_node(args, work, n, port, lines) for n, lines in network.items()}
        outputs = {}
        for n, p in nodes.items():
            _, err = p.communicate(timeout=timeout)
            assert p.returncode == 0, (n, p.returncode, err)
            outputs[n] = output_of(p)
        rest = air.stderr.read()
        assert air.wait(timeout=30) == 0, air_lines + [rest]
        with open(pcap, "rb") as f:
            return f.read(), outputs, "".join(air_lines) + rest


AIR_RECORD = 20 + 8 + 32  # IPv4, UDP and ZEP headers before the PSDU in the air's capture


def pcap_records(data, transmitter=False):
    """[(time in us, PSDU)] of a pcap with microsecond stamps: the air's own
    (ZEP datagrams in raw IPv4) or of bare frames; with transmitter,
    [(time, ZEP device ID, PSDU)]."""
    assert struct.unpack_from("<I", data, 0)[0] == 0xA1B2C3D4
    wrapped = struct.unpack_from("<I", data, 20)[0] == 228
    records, at = [], 24
    while at < len(data):
        sec, usec, incl, _ = struct.unpack_from("<IIII", data, at)
        record = data[at + 16:at + 16 + incl]
        device = struct.unpack_from(">H", record, 20 + 8 + 5)[0] if wrapped else None
        psdu = record[AIR_RECORD:] if wrapped else record
        records.append((sec * 1000000 + usec, device, psdu) if transmitter
                       else (sec * 1000000 + usec, psdu))
        at += 16 + incl
    return records


def data_phase(out):
    # The answer to s: in simple mode after the last setting's answer.
    for marker in (b"@000@>>>@000@>>>", b"System Start!!\r\n\r\n"):
        if marker in out:
            return out[out.index(marker) + len(marker):]
    raise AssertionError(out)


def network_runs_the_same_twice_with_exact_timing(args):
    first = run_network(args)
    second = run_network(args)
    assert first[0] == second[0], "the captures differ"
    assert first[1] == second[1], (first[1], second[1])
    capture, outputs, air_log = first
    assert "the run ended at %d.000 ms" % RUN_MS in air_log, air_log
    # Discharge both ways, and 3's text through the relay.
    assert data_phase(outputs[2]) == b"one to two", outputs[2]
    assert data_phase(outputs[1]) == b"two to one3 via 2", outputs[1]
    assert data_phase(outputs[3]) == b"@003@>>>", outputs[3]
    records = pcap_records(capture)
    from_three = [p for _, p in records if len(p) > 15 and p[7:9] == b"\x03\x00"]
    originals = [p for p in from_three if p[14] == 2]  # hop counter as 3 sent it
    relayed = [p for p in from_three if p[14] == 1]
    assert len(originals) == 1 and len(relayed) == 1, from_three
    acks = [(t, p) for t, p in records if len(p) == 5 and p[0] & 7 == 2]
    data = [(t, p) for t, p in records if len(p) > 5]
    assert acks and data, records
    # Stamps are the frames' ends: each acknowledgement starts a turnaround after
    # the end of the frame it answers.
    for t_ack, ack in acks:
        answered = [t for t, p in data if p[2] == ack[2] and p[0] & 0x20 and t < t_ack]
        assert answered, ack
        ack_start = t_ack - (PHY_OVERHEAD_BYTES + 5) * AIRTIME_US_PER_BYTE
        # Both stamps are cut to the microsecond.
        assert abs(ack_start - answered[-1] - TURNAROUND_US) <= 1, (t_ack, answered)


def an_acknowledged_frame_is_not_sent_again(args):
    # A line-rate stream: transmit completions come while the main loop looks
    # at the transmit queue. A frame whose acknowledgement was on the air in
    # time must never go out again (a completion between the queue's two
    # reads once restarted the slot just freed).
    stream = b"".join(b"%07d\n" % i for i in range(1440))
    network = {1: console([("c", 1), ("e", 2)]) + [(1000, "".join("\\x%02x" % b for b in stream))],
               2: console([("c", 2), ("e", 1)])}
    capture, outputs, _ = run_network(args, network, 2500)
    records = pcap_records(capture)
    last = None  # (end, seq, PSDU) of the latest data frame from 1, and whether acknowledged
    acked = False
    for t, p in records:
        if len(p) == 5 and last and p[2] == last[1]:
            ack_start = t - (PHY_OVERHEAD_BYTES + 5) * AIRTIME_US_PER_BYTE
            acked = acked or ack_start - last[0] <= TURNAROUND_US + 1
        elif len(p) > 25 and p[7:9] == b"\x01\x00":
            assert not (acked and last[2] == p), (t, p[2])
            last, acked = (t, p[2], p), False
    # How much of the stream gets through depends on the CPU cost of the build
    # (the sender's ring recovers when it falls behind); the first records do.
    assert data_phase(outputs[2]).startswith(stream[:800]), data_phase(outputs[2])[:80]


def hidden_senders_acknowledged_within_the_reports(args):
    # 1 and 3 cannot hear each other and both send to 2. With these draws one
    # starts a frame at the very end of the other's at 2: the grant there finds
    # 2's frame waiting for its receive interrupt, and its acknowledgement must
    # lie within what 2 reports (the air ends the run otherwise).
    senders = {1: ("one", 2), 3: ("three", 3)}  # node: (text, transmissions)
    texts = {n: ["%s%02d" % (name, i) for i in range(20)] for n, (name, _) in senders.items()}
    network = {n: console([("c", n), ("e", 2), ("t", tries)])
               + [(1000 + 60 * i, t) for i, t in enumerate(texts[n])]
               for n, (_, tries) in senders.items()}
    network[2] = console([("c", 2), ("e", 1), ("h", 1)])
    for seed in (1, 3):
        capture, outputs, _ = run_network(args, network, 2500, topology="1 2 -50 0.3\n3 2 -60\n",
                                          seed=seed)
        lines = data_phase(outputs[2]).split(b"\r\n")
        for n in texts:
            assert any(line.decode() in texts[n] for line in lines), (seed, n, lines)
        assert any(len(p) == 5 for _, p in pcap_records(capture)), seed  # 2 did acknowledge


def a_module_that_dies_ends_the_run(args):
    with tempfile.TemporaryDirectory() as work:
        air, port, lines = start_air(args, work, 2, 0)
        quiet = [(100, "\\r")]
        one = start_node(args, work, 1, port, quiet)
        two = start_node(args, work, 2, port, quiet)
        # Once the run goes, node 2 is killed; the air names it and the other ends.
        for line in air.stderr:
            lines.append(line)
            if "the run starts" in line:
                break
        two.send_signal(signal.SIGKILL)
        two.wait(timeout=10)
        rest = air.stderr.read()
        assert air.wait(timeout=30) == 1, lines + [rest]
        assert re.search(r"node 2 left the run at [0-9.]+ ms of module time", rest), rest
        _, err = one.communicate(timeout=30)
        assert one.returncode == 1 and b"node 1" in err, err


def an_idle_network_at_full_speed_ends_by_itself(args):
    """Without a run length, as fast as it goes: once nothing is left to happen
    (the scripts played, the console window closed), every module ends with 0."""
    with tempfile.TemporaryDirectory() as work:
        air, port, lines = start_air(args, work, 2, 0)
        nodes = [start_node(args, work, n, port, console([("c", n), ("e", 3 - n)]) +
                            [(1000, "from %d" % n)]) for n in (1, 2)]
        for p in nodes:
            _, err = p.communicate(timeout=60)
            assert p.returncode == 0, err
        rest = air.stderr.read()
        assert air.wait(timeout=10) == 0, lines + [rest]
        assert "nothing is left to happen in the network" in rest, rest
        assert data_phase(output_of(nodes[0])) == b"from 2", output_of(nodes[0])
        assert data_phase(output_of(nodes[1])) == b"from 1", output_of(nodes[1])


def speed_one_keeps_module_time_behind_the_wall_clock(args):
    with tempfile.TemporaryDirectory() as work:
        t0 = time.monotonic()
        air, port, lines = start_air(args, work, 1, 400, speed="1")
        one = start_node(args, work, 1, port, [(100, "\\r")])
        _, err = one.communicate(timeout=30)
        assert one.returncode == 0, err
        assert air.wait(timeout=30) == 0, lines + [air.stderr.read()]
        assert time.monotonic() - t0 >= 0.4


def people_type_into_a_paced_network(args):
    """--speed 1 with a pty and a TCP UART: the host library configures both
    modules and their data crosses exactly once, each frame acknowledged a
    turnaround after its end; a stop signal ends a module waiting at its grant,
    and with it the run."""
    from kestrelwaves import Module
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "air.pcap")
        air, port, lines = start_air(args, work, 2, 0, pcap=pcap, speed="1")
        tcp = emulator.free_tcp_port()
        uarts = {1: "pty:" + os.path.join(work, "n1"), 2: "tcp:%d" % tcp}
        # Each module powers on once its host has opened it: a TCP UART drops what
        # the module writes before then, the configuration window's prompt with it.
        nodes = {n: subprocess.Popen(
            node_command(args.node, n, uart, port, flash=os.path.join(work, "node%d.flash" % n),
                         clock="virtual", wait_for_host=True),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            for n, uart in uarts.items()}
        try:
            # Both UARTs are up once their nodes say so: the pty link and the
            # TCP listener come each in its own time.
            for n in nodes:
                line = b""
                while b" UART on " not in line:
                    line = nodes[n].stderr.readline()
                    assert line, "node %d ended before its UART was up" % n
            # Module time may fall behind the wall clock on a loaded machine.
            one = Module(os.path.join(work, "n1"), timeout=15)
            two = Module("socket://127.0.0.1:%d" % tcp, timeout=15)
            one.configure(address=1, destination=2)
            two.configure(address=2, destination=1)
            for sender, receiver, text in ((one, two, b"typed into one"),
                                           (two, one, b"and back from two")):
                sender.write(text)
                assert receiver.read(len(text), timeout=10) == text
            assert one.read(1, timeout=0.5) == b"" and two.read(1, timeout=0.1) == b""
            one.close()
            two.close()
            # One module stopped ends the run: the air names it, the other is let
            # go, and takes its pty link with it.
            started = time.monotonic()
            nodes[2].send_signal(signal.SIGTERM)
            assert nodes[2].wait(timeout=5) == 0, nodes[2].stderr.read()
            assert time.monotonic() - started < 2
            assert nodes[1].wait(timeout=5) == 1
            assert b"node 1: was let go by the time master" in nodes[1].stderr.read()
            assert not os.path.lexists(os.path.join(work, "n1"))
        finally:
            for p in nodes.values():
                if p.poll() is None:
                    p.kill()
        assert air.wait(timeout=10) == 1
        rest = air.stderr.read()
        assert re.search(r"node 2 left the run at [0-9.]+ ms of module time", rest), rest
        with open(pcap, "rb") as f:
            records = pcap_records(f.read())
        data = [(t, p) for t, p in records if len(p) > 5]
        acks = [(t, p) for t, p in records if len(p) == 5 and p[0] & 7 == 2]
        assert data and len(acks) == len(data), records  # no retries
        for (t_data, frame), (t_ack, ack) in zip(data, acks):
            assert ack[2] == frame[2]
            ack_start = t_ack - (PHY_OVERHEAD_BYTES + 5) * AIRTIME_US_PER_BYTE
            assert abs(ack_start - t_data - TURNAROUND_US) <= 1, (t_data, t_ack)


def a_virtual_module_needs_its_time_master(args):
    with tempfile.TemporaryDirectory() as work:
        # A port where nothing listens.
        import socket
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        p = subprocess.run([args.node, "--clock", "virtual", "--air", str(port), "--uart", "stdio",
                            "--flash", os.path.join(work, "n.flash")],
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=10)
        assert p.returncode == 1 and b"no time master at 127.0.0.1:%d" % port in p.stderr, p.stderr


if __name__ == "__main__":
    sys.exit(emulator.run_cases([network_runs_the_same_twice_with_exact_timing,
                                 an_acknowledged_frame_is_not_sent_again,
                                 hidden_senders_acknowledged_within_the_reports,
                                 a_module_that_dies_ends_the_run,
                                 an_idle_network_at_full_speed_ends_by_itself,
                                 speed_one_keeps_module_time_behind_the_wall_clock,
                                 people_type_into_a_paced_network,
                                 a_virtual_module_needs_its_time_master]))

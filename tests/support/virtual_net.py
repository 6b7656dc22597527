"""Networks in virtual time for tests: the air the time master, each module
run from a UART script with its UART output in a file. A run is a function
of the network, the seed and the scripts, whatever the machine's load, so a
test asserts exact values.

    run = virtual_net.run(args, {1: Script(console([("e", 2)]) + [(1000, b"hi")]),
                                 2: Script(console([("c", 2)]))}, run_ms=2000)
    assert virtual_net.data_phase(run.outputs[2]) == b"hi"
    data = [f for f in run.frames if f.kind == "data"]
"""
import os
import struct
import subprocess
import tempfile
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from kestrelwaves.console import AUTO_START
from kestrelwaves.net.programs import (air_command, air_listening, node_command, parse_report,
                                       write_topology)

AIRTIME_US_PER_BYTE = 32
PHY_OVERHEAD_BYTES = 6  # preamble, SFD, length
TURNAROUND_US = 192
ACK_AIRTIME_US = (PHY_OVERHEAD_BYTES + 5) * AIRTIME_US_PER_BYTE


def console(settings, mode: int = 1, start_ms: float = 100) -> List[Tuple[float, bytes]]:
    """The console dialogue, in module time (ms), that opens the window,
    answers the mode question (1 simple, 0 message mode), applies (letter,
    value) settings and starts the data phase with s, some 400 ms after
    start_ms in simple mode."""
    # Message mode answers with the help display (130 ms at 115200 bit/s).
    step, answer = (20, 10) if mode else (400, 100)
    lines = [(start_ms, b"\r"), (start_ms + 100, b"%d\r" % mode)]
    t = start_ms + (200 if mode else 500)
    for key, value in settings:
        lines += [(t, key.encode()), (t + answer, b"%d\r" % value)]
        t += step
    lines.append((t + 50, b"s"))
    return lines


@dataclass
class Script:
    """One module of a run: its timed UART input and its command line."""
    lines: List[Tuple[float, bytes]] = field(default_factory=list)
    config_pin: str = "high"
    eui64: Optional[str] = None
    address_filter: Optional[str] = None
    extra: Tuple[str, ...] = ()


@dataclass
class Frame:
    end_us: int  # the air stamps a frame at its end
    device: int  # its transmitter
    psdu: bytes

    @property
    def kind(self) -> str:
        return {1: "data", 2: "ack"}.get(self.psdu[0] & 7, "other")

    @property
    def seq(self) -> int:
        return self.psdu[2]

    @property
    def dst(self) -> int:
        return self.psdu[5] | self.psdu[6] << 8 if len(self.psdu) >= 7 else None

    @property
    def src(self) -> int:
        return self.psdu[7] | self.psdu[8] << 8 if len(self.psdu) >= 9 else None

    @property
    def hop(self) -> int:
        return self.psdu[14]

    @property
    def data(self) -> bytes:
        """What the link header's length field says the frame carries."""
        p = self.psdu
        return p[23:23 + p[15]] if len(p) >= 24 else b""


@dataclass
class Run:
    frames: List[Frame]
    outputs: Dict[int, bytes]  # each module's whole UART output
    air_log: str
    report: dict  # the air's statistics at the end (parse_report)
    capture: str  # the capture file's path, while the caller's folder lasts

    def data(self, device: int = None) -> List[Frame]:
        return [f for f in self.frames if f.kind == "data" and device in (None, f.device)]

    def acks(self) -> List[Frame]:
        return [f for f in self.frames if f.kind == "ack"]


AIR_RECORD = 20 + 8 + 32  # IPv4, UDP and ZEP headers before the PSDU in the air's capture


def frames_of(capture: bytes) -> List[Frame]:
    """The air's own capture (--pcap-form zep): each transmission with its
    transmitter."""
    assert struct.unpack_from("<I", capture, 0)[0] == 0xA1B2C3D4
    assert struct.unpack_from("<I", capture, 20)[0] == 228, "not the air's ZEP form"
    out, at = [], 24
    while at < len(capture):
        sec, usec, incl, _ = struct.unpack_from("<IIII", capture, at)
        record = capture[at + 16:at + 16 + incl]
        device = struct.unpack_from(">H", record, 20 + 8 + 5)[0]
        out.append(Frame(sec * 1000000 + usec, device, record[AIR_RECORD:]))
        at += 16 + incl
    return out


def data_phase(out: bytes) -> bytes:
    """What a module wrote once its data phase began: after the answer to s in
    simple mode, or after the start without a console."""
    for marker in (b"@000@>>>@000@>>>", b"System Start!!\r\n\r\n", AUTO_START):
        if marker in out:
            return out[out.index(marker) + len(marker):]
    raise AssertionError("no data phase in %r" % out[-300:])


def script_text(lines) -> str:
    return "".join("%g %s\n" % (ms, "".join("\\x%02x" % b for b in data)) for ms, data in lines)


def run(args, network: Dict[int, Script], run_ms: int, topology: str = None, seed: int = 7,
        folder: str = None, timeout: float = 60) -> Run:
    """Runs the network once, to run_ms of module time. folder: where the
    capture and flash files stay (default: a temporary one, removed)."""
    if folder is None:
        with tempfile.TemporaryDirectory() as work:
            return run(args, network, run_ms, topology, seed, work, timeout)
    pcap = os.path.join(folder, "air.pcap")
    cmd = air_command(args.air, 0, "virtual", len(network), "max", run_ms, seed=seed, pcap=pcap,
                      pcap_form="zep",
                      topology=write_topology(folder, topology) if topology else None)
    air = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
    lines, port = [], None
    for line in air.stderr:
        lines.append(line)
        port = air_listening(line)
        if port is not None:
            break
    assert port is not None, "the air did not say where it listens: %r" % lines
    nodes = {}
    try:
        for n, s in network.items():
            script = os.path.join(folder, "node%d.script" % n)
            with open(script, "w") as f:
                f.write(script_text(s.lines))
            # To a file: a pipe that nobody reads would hold the module, and
            # with it the network, at its grant.
            with open(os.path.join(folder, "node%d.out" % n), "wb") as out:
                nodes[n] = subprocess.Popen(
                    node_command(args.node, n, "stdio", port, s.config_pin,
                                 os.path.join(folder, "node%d.flash" % n), "virtual",
                                 eui64=s.eui64, uart_script=script,
                                 address_filter=s.address_filter, extra=s.extra),
                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE)
        outputs = {}
        for n, p in nodes.items():
            _, err = p.communicate(timeout=timeout)
            assert p.returncode == 0, (n, p.returncode, err)
            with open(os.path.join(folder, "node%d.out" % n), "rb") as f:
                outputs[n] = f.read()
        rest = air.stderr.read()
        assert air.wait(timeout=30) == 0, lines + [rest]
    finally:
        for p in list(nodes.values()) + [air]:
            if p.poll() is None:
                p.kill()
                p.wait()
    log = "".join(lines) + rest
    with open(pcap, "rb") as f:
        frames = frames_of(f.read())
    return Run(frames, outputs, log, parse_report(log), pcap)

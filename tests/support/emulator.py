"""Emulated networks on this machine: the air medium and node programs in
real time, each node's UART on its standard input and output, plus fake
modules that speak ZEP to the air directly. Tests and benches start them here;
the command lines come from kestrelwaves.net.programs.

    with Net(args) as net:
        air = net.start_air(topology="1 2 -40\\n")
        a = net.start_node(1)
        b = net.start_node(2, eui64="0000000000000002")
        a.wait_started(); b.wait_started()
        a.write(b"hello")
        b.expect(b"hello")

Nodes start with the configuration pin low (the default record) unless told
otherwise. With the pin high, `Node.configure` runs the console dialogue
first, and `Node.dialogue` sends console input step by step, waiting for each
answer.
"""
import argparse
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

from kestrelwaves import frames
from kestrelwaves.console import AUTO_START, Console, ConsoleError
from kestrelwaves.frames import JOIN, WELCOME, control, parse_control, parse_zep, zep_data
from kestrelwaves.net.programs import (air_command, air_listening, node_command, node_uart_up,
                                       parse_report, write_topology)
from kestrelwaves.stream import Inbox, NoAnswer, Stream  # noqa: F401 (NoAnswer: for callers)


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def control_path(tmp: str, node: int) -> str:
    """Where Net's tests put node's pin control channel."""
    return os.path.join(tmp, "node%d.pins" % node)


def end_process(proc) -> int:
    """Terminates proc (killed when it does not end); returns its status."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def pipe_inbox(pipe) -> Inbox:
    """Everything the pipe carries, kept: tests look at all of it."""
    fd = pipe.fileno()
    return Inbox(lambda: os.read(fd, 65536), limit=None, history=None)


class FakeModule:
    """A module made of a UDP socket: registers with the air, sends and
    receives raw frames."""

    def __init__(self, air_port: int, device: int, channel: int = 11):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.connect(("127.0.0.1", air_port))
        self.device = device
        self.channel = channel
        self.seq = 0
        self.registered_at = 0.0
        self.received = []  # every datagram the air sent us, raw
        self.times = []  # when each came
        self.lock = threading.Lock()
        self.closed = False
        self.register()
        # As a module does every second, also while the test reads nothing:
        # the air forgets a module that it has not heard from for 5 s.
        threading.Thread(target=self._keep_alive_loop, daemon=True).start()

    def _keep_alive_loop(self):
        while not self.closed:
            time.sleep(0.25)
            try:
                self.keep_alive()
            except OSError:
                return

    def keep_alive(self):
        with self.lock:
            if not self.closed and time.time() - self.registered_at >= 1.0:
                self.seq += 1
                self.sock.send(control(JOIN, self.device, self.channel, seq=self.seq))
                self.registered_at = time.time()

    def register(self, timeout: float = 2.0):
        self.registered_at = 0.0
        self.keep_alive()
        deadline = time.time() + timeout
        while time.time() < deadline:
            got = self.recv(deadline - time.time(), kinds=("welcome", "data"))
            if got and got[0] == "welcome" and got[1]["seq"] == self.seq:
                return
        raise AssertionError("the air did not answer the registration of %d" % self.device)

    def send_frame(self, psdu: bytes, tx_power: int = 3):
        with self.lock:
            self.seq += 1
            self.sock.send(zep_data(self.device, self.channel, psdu, seq=self.seq,
                                    power_reduction=3 - tx_power))

    def send_raw(self, datagram: bytes):
        self.sock.send(datagram)

    def take(self, timeout: float):
        """Waits at most timeout (0: not at all) for one datagram and keeps it
        with the time it came; returns it, or None when none came."""
        self.sock.settimeout(timeout)
        try:
            raw = self.sock.recv(2048)
        except (socket.timeout, BlockingIOError, ConnectionRefusedError):
            return None
        self.received.append(raw)
        self.times.append(time.time())
        return raw

    def recv(self, timeout: float, kinds=("data",)):
        deadline = time.time() + timeout
        while True:
            self.keep_alive()  # as a module does every second
            left = min(deadline - time.time(), 0.5)
            if deadline - time.time() <= 0:
                return None
            raw = self.take(left)
            if raw is None:
                continue
            answer = parse_control(raw)
            if answer and answer["kind"] == WELCOME and "welcome" in kinds:
                return ("welcome", answer)
            got = parse_zep(raw)
            if got and got[0] in kinds:
                return got

    def frames(self, timeout: float):
        """Every frame (dict) that arrives within timeout."""
        out = []
        deadline = time.time() + timeout
        while True:
            got = self.recv(deadline - time.time())
            if got is None:
                return out
            out.append(got[1])

    def log(self) -> str:
        """What came so far, one line a frame: time, sender, PSDU."""
        lines = []
        for t, raw in zip(self.times, self.received):
            got = parse_zep(raw)
            if got and got[0] == "data":
                lines.append("%.4f %5d %4d dBm %s" % (t, got[1]["device"], got[1]["rssi"],
                                                      got[1]["psdu"].hex()))
        return "\n".join(lines)

    def close(self):
        with self.lock:
            self.closed = True
            self.sock.close()


# ---- Captures ---------------------------------------------------------------------


def write_pcap_ipv4(path: str, datagrams):
    """Writes (src_port, dst_port, payload) UDP datagrams on loopback as a
    raw-IPv4 capture (link type 228), as a capture of live traffic shows them."""
    with open(path, "wb") as f:
        f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 228))
        for i, (sport, dport, payload) in enumerate(datagrams):
            udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
            ip = struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), i & 0xFFFF, 0, 64, 17, 0,
                             bytes([127, 0, 0, 1]), bytes([127, 0, 0, 1]))
            checksum = 0
            for j in range(0, 20, 2):
                checksum += (ip[j] << 8) | ip[j + 1]
            while checksum >> 16:
                checksum = (checksum & 0xFFFF) + (checksum >> 16)
            ip = ip[:10] + struct.pack(">H", ~checksum & 0xFFFF) + ip[12:]
            packet = ip + udp
            f.write(struct.pack("<IIII", 1700000000 + i, 0, len(packet), len(packet)) + packet)


def relayed_chain_capture(path: str):
    """The air's capture (its own records: from UDP port 0, the ZEP device ID
    the transmitter) of a chain 1 - 2 - 3 in multi-hop mode, addresses the
    node numbers: node 1 sends "hello" to 3 once (3 cannot hear it); node 2
    relays it (same sequence number, MAC source and destination, hop counter
    one lower), sends its copy again as 3's acknowledgement was lost, and 3
    acknowledges that one."""
    original = frames.module_frame(b"hello", 3, 1, seq=7, hop=2)
    copy = frames.module_frame(b"hello", 3, 1, seq=7, hop=1)
    ack = frames.with_fcs(struct.pack("<HB", 0x0002, 7))
    write_pcap_ipv4(path, [(0, 17754, frames.zep_data(device, 11, psdu, lqi=0))
                           for device, psdu in ((1, original), (2, copy), (2, copy), (3, ack))])


def tshark_fields(pcap: str, fields, extra=()):
    """Rows of the given fields, one per frame, as tshark decodes the capture."""
    cmd = ["tshark", "-n", "-r", pcap, "-T", "fields", "-E", "separator=\t", "-E", "occurrence=f"]
    cmd += list(extra)
    for field in fields:
        cmd += ["-e", field]
    out = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60,
                         check=True).stdout.decode()
    return [line.split("\t") for line in out.splitlines()]


def have_tshark() -> bool:
    found = subprocess.run(["sh", "-c", "command -v tshark"], stdout=subprocess.DEVNULL)
    return found.returncode == 0


class Skipped(Exception):
    """A case, or its last part, that cannot run here: run_cases reports it, and
    the script exits with SKIP_STATUS unless another case failed."""


SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE for these scripts


def require_tshark():
    if not have_tshark():
        raise Skipped("tshark missing (tools/setup.sh installs it)")


# ---- Processes ------------------------------------------------------------------

class Air:
    """The air medium program, on a free UDP port unless told one."""

    def __init__(self, binary: str, tmp: str, topology: str = None, pcap: str = None,
                 seed: int = 1, port: int = 0, extra=()):
        cmd = air_command(binary, port, seed=seed, pcap=pcap, extra=extra,
                          topology=None if topology is None else write_topology(tmp, topology))
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE)
        self.err = pipe_inbox(self.proc.stderr)
        if not self.err.wait_for(lambda d: self._port(d) is not None, 5):
            raise AssertionError("the air did not start: %r" % bytes(self.err.data))
        self.port = self._port(self.err.data)

    @staticmethod
    def _port(data):
        lines = bytes(data).decode(errors="replace").split("\n")[:-1]  # whole lines only
        return next((p for p in map(air_listening, lines) if p is not None), None)

    def stderr(self) -> str:
        return bytes(self.err.data).decode(errors="replace")

    def stats(self):
        """Asks for the statistics (SIGUSR1) and returns them parsed."""
        count = self.stderr().count("dropped datagrams:")
        self.proc.send_signal(signal.SIGUSR1)
        self.err.wait_for(lambda d: d.count(b"dropped datagrams:") > count and d.endswith(b"\n"), 5)
        return parse_report(self.stderr())

    def stop(self):
        """Ends the air; returns its final statistics."""
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(timeout=5)
        self.err.wait_for(lambda d: False, 0.2)
        return parse_report(self.stderr())


class Node(Stream):
    def __init__(self, binary: str, tmp: str, node: int, air_port, eui64: str = None,
                 config_pin: str = "low", address_filter: str = None, extra=()):
        self.node = node
        self.name = "node %d" % node
        flash = os.path.join(tmp, "node%d-%s.flash" % (node, eui64 or "default"))
        cmd = node_command(binary, node, "stdio", air_port, config_pin, flash, eui64=eui64,
                           address_filter=address_filter, extra=extra)
        self.flash = flash
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, cwd=tmp)
        self.inbox = pipe_inbox(self.proc.stdout)
        self.err = pipe_inbox(self.proc.stderr)

    def write(self, data: bytes):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def wait_quiet(self, seconds: float) -> float:
        """Waits until the module has written nothing for seconds; returns the
        time (time.time()) of its last output."""
        last_len, last_change = -1, time.time()
        while time.time() - last_change < seconds:
            n = len(self.output())
            if n != last_len:
                last_len, last_change = n, time.time()
            time.sleep(0.05)
        return last_change

    def stderr(self) -> str:
        return bytes(self.err.data).decode(errors="replace")

    def wait_started(self, timeout: float = 5.0):
        self.expect(AUTO_START, timeout)

    def dialogue(self, steps, timeout: float = 5.0):
        """Console input: each step is (input bytes, expected answer bytes)."""
        for send, answer in steps:
            self.write(send)
            if answer:
                self.expect(answer, timeout)

    def configure(self, settings, timeout: float = 5.0):
        """Opens the console (the node runs with the configuration pin high),
        chooses simple mode, applies (command letter, value) pairs, each of
        which must be accepted, and starts the data phase with s."""
        console = Console(self, timeout)
        console.open(timeout)
        for letter, value in settings:
            if console.command(letter, value) != 0:
                raise ConsoleError("node %d: %s %s was refused" % (self.node, letter, value))
            if letter == "o":
                console.follow_speed()
        console.start()

    def cpu_seconds(self) -> float:
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = os.sysconf("SC_CLK_TCK")
        return (int(fields[11]) + int(fields[12])) / ticks  # utime + stime

    def stop(self):
        return end_process(self.proc)


PARAMETER_PAGE = 0x1FF00  # where the parameter record lies in a flash file
PARAMETER_WORDS = 50


def parameter_record(flash: str):
    """The 50 words of the parameter page in a module's flash file."""
    with open(flash, "rb") as f:
        f.seek(PARAMETER_PAGE)
        raw = f.read(2 * PARAMETER_WORDS)
    return list(struct.unpack("<%dH" % PARAMETER_WORDS, raw))


def free_tcp_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class SerialNode:
    """A node program with its UART on a pseudo-terminal or a TCP port, as a
    host program meets a module: url is what Module() opens. The module
    powers on when the host opens it (--wait-for-host)."""

    def __init__(self, binary: str, tmp: str, node: int, air_port, uart: str = "pty",
                 eui64: str = None, config_pin: str = "high", extra=(), preexec_fn=None):
        self.node = node
        self.flash = os.path.join(tmp, "node%d.flash" % node)
        # A free TCP port may be taken before the node binds it: then another.
        for attempt in range(1 if uart == "pty" else 3):
            if uart == "pty":
                self.url = os.path.join(tmp, "node%d.tty" % node)
                where = "pty:" + self.url
            else:
                port = free_tcp_port()
                self.url = "socket://127.0.0.1:%d" % port
                where = "tcp:%d" % port
            cmd = node_command(binary, node, where, air_port, config_pin, self.flash,
                               eui64=eui64, wait_for_host=True, extra=extra)
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                         stderr=subprocess.PIPE, cwd=tmp, preexec_fn=preexec_fn)
            self.err = pipe_inbox(self.proc.stderr)
            if self.err.wait_for(self._up, 10):
                return
            self.stop()
        raise RuntimeError("node %d did not open its UART: %r" % (node, bytes(self.err.data)))

    @staticmethod
    def _up(data) -> bool:
        lines = bytes(data).decode(errors="replace").split("\n")[:-1]
        return any(map(node_uart_up, lines))

    def stderr(self) -> str:
        return bytes(self.err.data).decode(errors="replace")

    def parameter_record(self):
        return parameter_record(self.flash)

    def stop(self):
        return end_process(self.proc)


class Net:
    """Owns a temporary folder and every process started in it."""

    def __init__(self, args):
        self.args = args
        self.tmp = None
        self.air = None
        self.nodes = []
        self.fakes = []

    def __enter__(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="kwnet-")
        return self

    def __exit__(self, *exc):
        for n in self.nodes:
            n.stop()
        for f in self.fakes:
            f.close()
        if self.air:
            self.air.stop()
        self.tmp.cleanup()
        return False

    @property
    def path(self) -> str:
        return self.tmp.name

    def start_air(self, **kw) -> Air:
        self.air = Air(self.args.air, self.path, **kw)
        return self.air

    def start_node(self, node: int, air: bool = True, **kw) -> Node:
        n = Node(self.args.node, self.path, node, self.air.port if air and self.air else None, **kw)
        self.nodes.append(n)
        return n

    def start_serial_node(self, node: int, air: bool = True, **kw) -> SerialNode:
        n = SerialNode(self.args.node, self.path, node,
                       self.air.port if air and self.air else None, **kw)
        self.nodes.append(n)
        return n

    def fake(self, device: int, channel: int = 11) -> FakeModule:
        f = FakeModule(self.air.port, device, channel)
        self.fakes.append(f)
        return f


def arguments():
    p = argparse.ArgumentParser()
    p.add_argument("--node", required=True, help="the kestrelwaves program")
    p.add_argument("--air", required=True, help="the kestrelwaves-air program")
    p.add_argument("cases", nargs="*", help="run only these cases")
    args = p.parse_args()
    args.node, args.air = os.path.abspath(args.node), os.path.abspath(args.air)
    return args


def run_checks(checks) -> int:
    """Runs check(binary, tmp, failures) for each check, each in a fresh
    temporary folder, with the node program from the command line; prints
    every failure; exit status 0 when there is none."""
    binary = os.path.abspath(sys.argv[1])
    failures = []
    for check in checks:
        with tempfile.TemporaryDirectory() as tmp:
            check(binary, tmp, failures)
    for f in failures:
        print(f)
    return 1 if failures else 0


def alone(case):
    """Marks a case that runs with no other case of its script beside it (it
    measures the host's own pace, or holds something the others use)."""
    case.alone = True
    return case


def _run_case(case) -> int:
    """Runs one case, prints its result line; returns its status."""
    t0 = time.time()
    try:
        case(_run_case.args)
        print("ok   %s (%.1f s)" % (case.__name__, time.time() - t0), flush=True)
        return 0
    except Skipped as e:
        print("skip %s: %s" % (case.__name__, e), flush=True)
        return SKIP_STATUS
    except Exception as e:  # report every case, then fail
        print("FAIL %s: %s: %s" % (case.__name__, type(e).__name__, e), flush=True)
        return 1


def _start_case(case):
    """Forks a process for the case, its output in a file of its own; returns
    (pid, file)."""
    out = tempfile.TemporaryFile()
    sys.stdout.flush()
    sys.stderr.flush()
    pid = os.fork()
    if pid == 0:
        status = 1
        try:
            os.dup2(out.fileno(), 1)
            os.dup2(out.fileno(), 2)
            status = _run_case(case)
        finally:
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(status)
    return pid, out


def _side_by_side(cases, at_once: int):
    """Runs the cases, at most at_once of them at a time (a case marked alone
    by itself), each in a process of its own; prints each case's output in
    the order of the cases as soon as it and those before it have ended;
    returns their statuses."""
    waiting = list(cases)
    running = {}  # pid: index
    results = {}  # index: (status, output file)
    started = {}
    shown = 0
    statuses = []
    while shown < len(cases):
        while waiting and len(running) < at_once:
            alone = getattr(waiting[0], "alone", False)
            if running and (alone or any(getattr(cases[i], "alone", False)
                                         for i in running.values())):
                break
            index = len(cases) - len(waiting)
            pid, out = _start_case(waiting.pop(0))
            running[pid] = index
            started[index] = out
        pid, status = os.wait()
        if pid not in running:
            continue
        index = running.pop(pid)
        results[index] = (os.waitstatus_to_exitcode(status), started.pop(index))
        while shown in results:
            code, out = results.pop(shown)
            out.seek(0)
            text = out.read()
            out.close()
            name = cases[shown].__name__.encode()
            if code not in (0, SKIP_STATUS) and b"FAIL %s:" % name not in text:
                text += b"FAIL %s: its process ended with status %d\n" % (name, code)
            sys.stdout.buffer.write(text)
            sys.stdout.flush()
            statuses.append(code if code in (0, SKIP_STATUS) else 1)
            shown += 1
    return statuses


def run_cases(cases, at_once: int = 1):
    """Runs test functions f(args); prints each result; exit status 0 when all
    pass, SKIP_STATUS when none failed but some could not run whole. With
    at_once above 1, cases that wait on the wall clock run side by side, each
    in its own process (its own signal handlers, environment and working
    folder), their output shown in the order of the cases."""
    args = arguments()
    _run_case.args = args
    cases = [c for c in cases if not args.cases or c.__name__ in args.cases]
    if at_once > 1 and len(cases) > 1:
        statuses = _side_by_side(cases, at_once)
    else:
        statuses = [_run_case(c) for c in cases]
    if any(s == 1 for s in statuses):
        return 1
    return SKIP_STATUS if SKIP_STATUS in statuses else 0

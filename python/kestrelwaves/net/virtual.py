"""A network in virtual time: the air medium is the time master, every module
runs from a UART script (the console dialogue of its settings, then its
input) with its UART output in a file, and a run is a function of the
network file: the same captures and outputs every time."""
import os
import subprocess
import threading
import time

from .. import settings as table
from ..console import READY

from .parts import START_TIMEOUT, LaunchError, Part, checkpoint
from .overview import table_text
from .capture import CaptureError
from . import deliveries
from .programs import AIR, NODE, air_command, air_listening, air_progress, node_command
from .view import Traffic

# Simple-mode dialogue in module time (ms): the window is open by CONSOLE_AT;
# each value follows its letter once the console has asked for it.
CONSOLE_AT = 100
MODE_AFTER = 100
FIRST_SETTING_AFTER = 200
VALUE_AFTER = 10
SETTING_STEP = 20
START_AFTER = 50
DATA_AFTER = 250  # the module empties its receive ring as the data phase begins
AIR_NAMES_IT_WITHIN = 2.0  # s


def dialogue(module):
    """(ms, bytes) of the console dialogue that applies the module's settings,
    the time its data phase begins, and how many ready marks the console
    prints up to then (simple mode: one, two a setting, one for s)."""
    numbers = dict(module.numbers)
    numbers.setdefault("address", module.node)
    steps = sorted(table.resolve(numbers), key=lambda step: step[0].letter == "o")
    lines = [(CONSOLE_AT, b"\r"), (CONSOLE_AT + MODE_AFTER, b"1\r")]
    t = CONSOLE_AT + FIRST_SETTING_AFTER
    for setting, value in steps:
        lines.append((t, setting.letter.encode()))
        lines.append((t + VALUE_AFTER, b"%d\r" % table.console_value(setting, value)))
        t += SETTING_STEP
    lines.append((t + START_AFTER, b"s"))
    return lines, t + START_AFTER + DATA_AFTER, 2 * len(steps) + 2


def script_text(lines) -> str:
    """A node's --uart-script: every byte as \\xHH, so nothing needs quoting."""
    return "".join("%g %s\n" % (ms, "".join("\\x%02x" % b for b in data)) for ms, data in lines)


def data_phase(raw: bytes, marks: int) -> bytes:
    """What the module wrote after its console's last ready mark."""
    at = 0
    for _ in range(marks):
        found = raw.find(READY, at)
        if found < 0:
            return b""
        at = found + len(READY)
    return raw[at:]


class Progress:
    """A line on a terminal, redrawn each second: module time so far (of the
    run length), speed against the wall clock, time left. The air tells its
    module time when asked (SIGUSR1)."""

    def __init__(self, launcher, started: float):
        self.l = launcher
        self.started = started
        self.asked = started  # the first after a second
        self.drawn = None

    def show(self):
        now = time.monotonic()
        if now - self.asked >= 1.0:
            self.l.stats.ask()
            self.asked = now
        report = self.l.stats.latest()
        if report is None or report is self.drawn:
            return
        self.drawn = report
        done = report["seconds"] * 1000
        speed = done / 1000 / max(now - self.started, 1e-3)
        text = "module time %.0f ms" % done
        if self.l.run_for:
            text += " of %d (%.0f %%)" % (self.l.run_for, 100 * done / self.l.run_for)
        text += ", %.1f times the wall clock" % speed
        if self.l.run_for and speed > 0:
            text += ", about %.0f s left" % ((self.l.run_for - done) / 1000 / speed)
        self.l.say("\r\x1b[K" + text)

    def clear(self):
        if self.drawn is not None:
            self.l.say("\r\x1b[K")


class VirtualRun:
    def __init__(self, launcher):
        self.l = launcher  # the Launcher this run belongs to
        self.net = launcher.net
        self.nodes = {}
        self.marks = {}
        self.raw = {}
        self.begins = {}  # node -> module time (ms) at which its data phase begins
        self.running = threading.Event()

    def run(self) -> int:
        l, net = self.l, self.net
        air = air_command(os.path.join(l.bindir, AIR), net.air.port or 0, "virtual",
                          len(net.modules), "max" if net.clock.speed is None else net.clock.speed,
                          l.run_for, pcap=l.capture, pcap_form="zep", **l.air_options())

        def show(text):
            if air_listening(text) is not None:
                return False
            if text.endswith("the run starts"):
                self.running.set()  # from here on the air takes SIGUSR1
            # The statistics at the end make the results; progress is news.
            return True if l.stats.take(text) or air_progress(text) else None

        l.air = Part("the air medium", air, l.tmp, show, l.err, env=l.env)
        l.stats.proc = l.air.proc
        port = air_listening(l.air.wait_line(lambda t: air_listening(t) is not None,
                                             START_TIMEOUT))
        for m in net.modules:
            checkpoint()
            self.start(m, port)
        l.say(table_text(net, "virtual time, %s" % (
            "until %d ms of module time" % l.run_for if l.run_for else "until a module leaves"),
            ports="script"))
        started = time.monotonic()
        parts = [l.air] + list(self.nodes.values())
        failed_at = None
        progress = Progress(l, started) if l.out.isatty() else None
        while any(p.proc.poll() is None for p in parts):
            checkpoint()
            if progress and self.running.is_set():
                progress.show()
            failed = [n for n in self.nodes.values() if n.proc.poll() not in (None, 0)]
            if failed and l.air.proc.poll() is None:
                # The air names a module that left the run; one that died
                # before it joined, the air cannot know of.
                failed_at = failed_at or time.monotonic()
                if time.monotonic() - failed_at > AIR_NAMES_IT_WITHIN:
                    raise LaunchError(failed[0].failure())
            time.sleep(0.05)
        if progress:
            progress.clear()
        for part in [l.air] + list(self.nodes.values()):
            part.reader.join(2.0)
            if part.proc.returncode != 0:
                raise LaunchError(part.failure())
        outputs = {}
        for m in net.modules:
            if m.output:
                with open(self.raw[m.node], "rb") as f:
                    raw = f.read()
                data = data_phase(raw, self.marks[m.node])
                outputs[m.node] = deliveries.Output(data, self.times(m.node, len(raw) - len(data)))
                try:
                    with open(m.output, "wb") as f:
                        f.write(outputs[m.node].data)
                except OSError as e:
                    raise LaunchError("node %d: the output %s: %s"
                                      % (m.node, m.output, e.strerror))
        wall = time.monotonic() - started
        l.say("ran %s in %.1f s\n" % ("%d ms of module time" % l.run_for if l.run_for else "",
                                      wall))
        report = l.stats.latest()
        traffic = Traffic(l.capture, net)
        try:
            traffic.take(traffic.tail.every())
        except CaptureError as e:
            raise LaunchError("the capture %s: %s" % (l.capture, e))
        l.take_links()
        sent = {m.node: [(self.begins[m.node] + ms, data) for ms, data in m.input]
                for m in net.modules if m.input}
        state = traffic.state()
        l.finish(report, state["retries"], report["seconds"] * 1000 if report else 0,
                 wall, deliveries.streams(net, sent, outputs), state)
        return 0

    def times(self, node: int, skipped: int):
        """[(end offset, module time in ms)] of the module's output after its
        first skipped bytes (the console's), from its --uart-times file."""
        pieces = []
        with open(os.path.join(self.l.tmp, "node%d.times" % node)) as f:
            for line in f:
                end, ms = line.split()
                if int(end) > skipped:
                    pieces.append((int(end) - skipped, float(ms)))
        return pieces

    def start(self, m, port: int):
        l = self.l
        lines, begins, marks = dialogue(m) if m.config_pin == "high" else ([], 0, 0)
        self.begins[m.node] = begins
        lines += [(begins + ms, data) for ms, data in (m.input or [])]
        script = os.path.join(l.tmp, "node%d.script" % m.node)
        with open(script, "w") as f:
            f.write(script_text(lines))
        self.marks[m.node] = marks
        cmd = node_command(os.path.join(l.bindir, NODE), m.node, "stdio", port, m.config_pin,
                           os.path.join(l.tmp, "node%d.flash" % m.node), clock="virtual",
                           eui64=m.eui64, uart_script=script,
                           uart_times=os.path.join(l.tmp, "node%d.times" % m.node)
                           if m.output else None)
        out = subprocess.DEVNULL
        if m.output:
            self.raw[m.node] = os.path.join(l.tmp, "node%d.out" % m.node)
            out = open(self.raw[m.node], "wb")
        try:
            self.nodes[m.node] = Part("node %d" % m.node, cmd, l.tmp, lambda t: True, l.err,
                                      stdout=out, env=l.env)
        finally:
            if out is not subprocess.DEVNULL:
                out.close()
        l.nodes[m.node] = self.nodes[m.node]

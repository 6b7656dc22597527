"""Runs a network file: the air medium and the modules as processes, each
module configured through its console by the host library, all at once; then
a status line per module until Ctrl-C (or the run length), and everything it
made removed at the end."""
import concurrent.futures
import fcntl
import os
import shutil
import signal
import socket
import stat
import sys
import tempfile
import threading
import time

from .. import KestrelwavesError
from ..module import Module

from .netfile import DEFAULT_AIR_PORT
from .programs import (AIR, NODE, air_command, air_listening, air_progress, node_command,
                       node_uart_up, parse_report, run_environment, write_topology)
from .parts import START_TIMEOUT, STOPPING, LaunchError, Part, Stopped, checkpoint
from .overview import port_text, table_text
from . import capture, deliveries, results
from .view import Traffic, View, picture, state_of, static_of
from .virtual import VirtualRun

WINDOW_TIMEOUT = 20.0


class Noted:
    """A stream that remembers it was written to."""

    def __init__(self, stream):
        self.stream = stream
        self.wrote = False

    def write(self, text: str):
        self.wrote = True
        self.stream.write(text)

    def flush(self):
        self.stream.flush()


def link_in_use(path: str) -> bool:
    """As a module judges it: a link to a pseudo-terminal that exists belongs
    to a running module or another program, unless its lock (PATH.lock, held
    by the module that made it) is there and free: that module is gone, and
    another program has its pseudo-terminal's number now."""
    try:
        if not (os.path.islink(path) and stat.S_ISCHR(os.stat(path).st_mode)):
            return False
    except OSError:  # a stale link: the module replaces it
        return False
    try:
        fd = os.open(path + ".lock", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return True  # no lock: whose it is cannot be told
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        return True  # its module runs
    finally:
        os.close(fd)  # (which lets go of the lock)
    return False


def remove_left_link(path: str):
    """What a module killed before it could end leaves behind: its link,
    unless another module or program holds that now, and its lock, if free."""
    if link_in_use(path):
        return
    try:
        if os.path.islink(path):
            os.unlink(path)
        fd = os.open(path + ".lock", os.O_RDONLY | os.O_NOFOLLOW | os.O_CLOEXEC)
    except OSError:
        return
    try:
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.unlink(path + ".lock")  # while held, as a module removes its own
    except OSError:
        pass  # a module that has just started holds it
    finally:
        os.close(fd)


def air_port(wanted):
    """The port for the air: the one asked for (0: any), else 17754 when free, else any."""
    if wanted is not None:
        return wanted
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        try:
            s.bind(("127.0.0.1", DEFAULT_AIR_PORT))
        except OSError:
            return 0
    return DEFAULT_AIR_PORT


class AirStats:
    """Takes the statistics the air prints on SIGUSR1 out of the air's
    standard error as it comes."""

    def __init__(self):
        self.proc = None
        self.report = None
        self.block = None  # the lines of a report still coming

    def take(self, text: str):
        """True when the line is the air's news for the user, None when it
        was the statistics or a module joining (the status lines show them)."""
        if text.startswith("kestrelwaves-air: after "):
            self.block = [text]
            return None
        if self.block is not None and text.startswith(" "):
            self.block.append(text)
            if "dropped datagrams:" in text or text.startswith("  rounds: "):
                self.report = parse_report("\n".join(self.block) + "\n") or self.report
            return None
        self.block = None
        if air_progress(text):
            return None
        return True

    def ask(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGUSR1)

    def last(self, timeout: float = 3.0):
        """Asks for the statistics and the per-link ones (SIGUSR2, which the
        air answers with its file, then its report) and waits for the report:
        the results are the run's last moment, not the last status line's."""
        if not self.proc or self.proc.poll() is not None:
            return
        before = self.report
        self.proc.send_signal(signal.SIGUSR2)
        deadline = time.monotonic() + timeout
        while self.report is before and time.monotonic() < deadline \
                and self.proc.poll() is None:
            time.sleep(0.02)

    def latest(self):
        return self.report


class Holder(threading.Thread):
    """Keeps a module's UART for the network: plays its input (ms after the
    network is ready) and saves what it writes."""

    PIECE_S = 0.0005

    def __init__(self, module, host: Module, start: float):
        super().__init__(daemon=True)
        self.module = module
        self.host = host
        self.start_at = start
        self.done = threading.Event()
        self.error = None
        self.sent = []  # (monotonic s, bytes) of each input line, as written
        self.written = 0  # bytes of output so far
        # (end offset, monotonic s) of the output's pieces, for the delivery
        # figures; pieces within PIECE_S of the last one kept join it, so
        # that a long run's list stays small.
        self.pieces = []
        try:
            self.out = open(module.output, "wb") if module.output else None
        except OSError as e:
            raise LaunchError("node %d: the output %s: %s"
                              % (module.node, module.output, e.strerror))

    def run(self):
        port = self.host.port
        try:
            # The data phase starts after the console's last answer, which
            # configure() consumed: what is unread is the module's output.
            script = list(self.module.input or [])
            while not self.done.is_set():
                if script:
                    at = self.start_at + script[0][0] / 1000.0
                    if time.monotonic() >= at:
                        data = script.pop(0)[1]
                        port.write(data)
                        self.sent.append((time.monotonic(), data))
                        continue
                    wait = min(0.2, max(0.0, at - time.monotonic()))
                else:
                    wait = 0.2
                port.wait_for(bool, wait)
                data = port.take()
                if data and self.module.output:
                    self.written += len(data)
                    now = time.monotonic()
                    if self.pieces and now - self.pieces[-1][1] < self.PIECE_S:
                        self.pieces[-1] = (self.written, self.pieces[-1][1])
                    else:
                        self.pieces.append((self.written, now))
                if self.out and data:
                    try:
                        self.out.write(data)
                        self.out.flush()
                    except OSError as e:
                        self.error = "%d: the output %s: %s" % (self.module.node,
                                                                self.module.output, e.strerror)
                        return
                if port.inbox.closed:
                    self.error = "%d: its UART closed" % self.module.node
                    return
        except Exception as e:  # a port that broke: the monitor reports it
            self.error = "%s: %s" % (self.module.node, e)

    def stop(self):
        self.done.set()
        self.join(2.0)
        if self.out:
            try:
                self.out.close()
            except OSError:  # what it could not write, the monitor has reported
                pass
        self.host.close()


def status_line(m, report, traffic) -> str:
    s = (report or {}).get("nodes", {}).get(m.node)
    if s is None:
        return "node %-5d not on the air yet" % m.node
    retried = traffic.state()["retries"].get(m.node, 0) if traffic else 0
    return "node %-5d sent %6d  retried %5d  received %6d  lost %5d  collided %5d" % (
        m.node, s["sent"], retried, s["delivered"], s["lost"], s["collided"])


class Launcher:
    def __init__(self, net, bindir: str, out=sys.stdout, err=sys.stderr, run_for=None,
                 configure: bool = True, view=None, results=None, picture=None):
        if not configure:
            for m in net.modules:  # the host program decides
                m.settings, m.numbers, m.input, m.output = {}, {}, None, None
        self.configuring = configure
        self.view_port = view
        self.view = None
        self.traffic = None
        self.quiet = False  # once the network ends
        self.net = net
        self.bindir = bindir
        self.out = out
        self.err = Noted(err)
        self.run_for = run_for if run_for is not None else net.clock.run_for
        self.tmp = None
        self.env = run_environment()  # the air's and the modules': the run's token
        self.air = None
        self.nodes = {}
        self.holders = []
        self.links_note = ""
        self.results_path = results
        self.picture_path = picture  # an SVG of the last state, at the end
        self.results = None  # the run's, once it has ended
        self.links = []  # what the air counted per link, once it has ended
        self.ended = False  # the run's length is over and the view shows its last state
        self.ready_at = None  # when the network was ready (its run began)
        self.stats = AirStats()

    def say(self, text: str):
        self.out.write(text)
        self.out.flush()

    def run(self) -> int:
        STOPPING.clear()
        completed = False  # the run came to its end or to a stop signal, not to a failure
        old = {s: signal.signal(s, self._stop_signal) for s in (signal.SIGINT, signal.SIGTERM)}
        try:
            started = time.monotonic()
            self.tmp = tempfile.mkdtemp(prefix="kestrelwaves-net-")
            if self.net.clock.mode == "virtual" and not self.net.clock.live():
                self.capture = self.net.air.capture or os.path.join(self.tmp, "air.pcap")
                return VirtualRun(self).run()
            self.start_air()
            self.start_modules()
            self.configure()
            self.ready_at = time.monotonic()
            ready = self.ready_at - started
            self.say(table_text(self.net, self.air_at, self.configuring) + self.links_note)
            self.say("ready in %.1f s. Open a module with e.g. 'picocom -b 115200 %s' and type; "
                     "Ctrl-C ends the network.\n" % (ready, port_text(self._free_module())))
            if self.view_port is not None:
                try:
                    self.view = View(self.view_port, self.net, self)
                except OSError as e:
                    raise LaunchError("the view cannot serve on 127.0.0.1:%d: %s"
                                      % (self.view_port, e.strerror))
                self.say("view: %s\n" % self.view.url)
            self.start_holders()
            status = self.watch()
            self.stats.last()
            # The run's length is over: the view keeps its last state until Ctrl-C.
            self.ended = self.view is not None
            completed = True
        except Stopped:
            status = 0
            if self.ready_at is not None:
                self.stats.last()
            completed = True
        finally:
            ended = time.monotonic()
            self.stop()  # a second Ctrl-C only sets the flag again
            try:
                if completed and self.ready_at is not None:
                    wall = ended - self.ready_at
                    speed = self.net.clock.speed if self.net.clock.live() else 1.0
                    traffic = self.traffic.state() if self.traffic else {}
                    self.finish(self.stats.latest(), traffic.get("retries", {}),
                                wall * speed * 1000, wall, self.streams(1000.0 * speed), traffic)
                if completed and self.ended:
                    self.say("the run has ended; the view shows its last state at %s until "
                             "Ctrl-C\n" % self.view.url)
                    while not STOPPING.wait(0.2):
                        pass
            finally:
                if self.view:
                    self.view.close()
                for s, handler in old.items():
                    signal.signal(s, handler)
        return status

    def streams(self, scale: float):
        """The delivery figures of the held modules' hosts; times in monotonic s,
        scale ms of module time per s."""
        sent = {h.module.node: h.sent for h in self.holders if h.module.input}
        if not sent:
            return []
        outputs = {}
        for h in self.holders:
            if h.module.output:
                try:
                    with open(h.module.output, "rb") as f:
                        data = f.read(h.written)
                except OSError as e:
                    raise LaunchError("node %d: the output %s: %s"
                                      % (h.module.node, h.module.output, e.strerror))
                # An output that keeps nothing (/dev/null) has no figures.
                if len(data) == h.written:
                    outputs[h.module.node] = deliveries.Output(data, h.pieces)
        return deliveries.streams(self.net, sent, outputs, scale)

    def finish(self, report, retries, module_ms: float, wall_s: float, streams=(),
               traffic=None):
        """Prints the results of the run, and writes them where --results says,
        and its picture where --picture says (traffic: Traffic.state())."""
        got = results.collect(self.net, report, retries, module_ms, wall_s, self.links, streams)
        self.results = got
        self.say(results.table(got))
        if self.results_path:
            try:
                results.write(self.results_path, got)
            except OSError as e:
                raise LaunchError("--results %s: %s" % (self.results_path, e.strerror))
        if self.picture_path:
            drawn = picture(state_of(static_of(self.net), report, traffic or {}, ended=True))
            try:
                if self.picture_path.endswith(".png"):
                    import cairosvg  # Debian python3-cairosvg: SVG to PNG as it is drawn
                    cairosvg.svg2png(bytestring=drawn.encode(), write_to=self.picture_path)
                else:
                    with open(self.picture_path, "w") as f:
                        f.write(drawn)
            except OSError as e:
                raise LaunchError("--picture %s: %s" % (self.picture_path, e.strerror))

    def _free_module(self):
        free = [m for m in self.net.modules if not m.held]
        return (free or self.net.modules)[0]

    @staticmethod
    def _stop_signal(*_):
        # Raising here could cut a start or a clean-up in half: the launcher
        # looks at the flag where it can stop.
        STOPPING.set()

    # ---- Start -------------------------------------------------------------------

    def air_options(self):
        """The air's seed and topology (a file in the run's directory), in real
        and in virtual time: keywords of air_command."""
        topology = self.net.topology()
        return {"seed": self.net.air.seed, "link_stats": self.links_file(),
                "topology": None if topology is None else write_topology(self.tmp, topology)}

    def links_file(self) -> str:
        return os.path.join(self.tmp, "links.tsv")

    def take_links(self):
        """What the air counted per link, from the file it writes as it ends."""
        self.links = results.read_links(self.links_file())

    def start_air(self):
        net = self.net
        live = net.clock.live()
        # In virtual time the port is the time master's (TCP), not ZEP's.
        port = (net.air.port or 0) if live else air_port(net.air.port)
        # Always a capture: the launcher follows it for retries and the view.
        self.capture = net.air.capture or os.path.join(self.tmp, "air.pcap")
        paced = {"clock": "virtual", "modules": len(net.modules), "speed": net.clock.speed}
        # Its records name each transmission's transmitter, which a relayed
        # copy's MAC source does not.
        cmd = air_command(os.path.join(self.bindir, AIR), port, pcap=self.capture, pcap_form="zep",
                          **(paced if live else {}), **self.air_options())

        def show(text):
            if air_listening(text) is not None:
                return False  # the table says where
            fate = self.stats.take(text)
            return fate and not self.quiet  # modules leave as the network ends

        self.air = Part("the air medium", cmd, self.tmp, show, self.err, env=self.env)
        self.stats.proc = self.air.proc
        line = self.air.wait_line(lambda t: air_listening(t) is not None, START_TIMEOUT)
        self.air_port = air_listening(line)
        self.air_at = "udp 127.0.0.1:%d" % self.air_port
        if live:
            self.air_at = "virtual time at %g times the wall clock, time master on tcp " \
                          "127.0.0.1:%d" % (net.clock.speed, self.air_port)
        elif port == 0 and net.air.port is None:  # the default was taken
            self.air_at += " (%d is in use)" % DEFAULT_AIR_PORT
        if net.air.capture:
            self.air_at += ", capture %s" % net.air.capture
        self.traffic = Traffic(self.capture, net)
        self.traffic.start()

    def place_links(self):
        """Default links where another network (or program) holds one of them
        go, all of them, into the run's own folder: two networks run side by
        side. A link the file names stays where it says."""
        taken = [m.link for m in self.net.modules if m.default_link and link_in_use(m.link)]
        if not taken:
            return None
        for m in self.net.modules:
            if m.default_link:
                m.link = os.path.join(self.tmp, "node%d" % m.node)
        return taken[0]

    def start_modules(self):
        taken = self.place_links()
        if taken:
            self.links_note = "links: in %s, as %s is in use\n" % (self.tmp, taken)

        def warning(text):
            # Where the UART is and that it waits for its host: the table says so.
            return (not node_uart_up(text) and not self.quiet
                    and not (" waits for " in text and text.endswith(" before it powers on")))

        for m in self.net.modules:
            checkpoint()
            uart = "pty:" + m.link if m.link else "tcp:%d" % m.tcp
            # --wait-for-host: so that the launcher (or the host program) sees the
            # whole window; in virtual time the run starts once every module's
            # port has been opened.
            cmd = node_command(os.path.join(self.bindir, NODE), m.node, uart, self.air_port,
                               m.config_pin, os.path.join(self.tmp, "node%d.flash" % m.node),
                               clock="virtual" if self.net.clock.live() else None,
                               eui64=m.eui64, wait_for_host=m.config_pin == "high")
            self.nodes[m.node] = Part("node %d" % m.node, cmd, self.tmp, warning, self.err,
                                      env=self.env)
        for m in self.net.modules:
            self.nodes[m.node].wait_line(node_uart_up, START_TIMEOUT)

    def configure(self):
        """Every module with its configuration pin high, through its console, all at once."""
        self.hosts = {}
        if not self.configuring:
            return
        todo = [m for m in self.net.modules if m.config_pin == "high"]

        def one(m):
            host = Module(m.port, timeout=10.0)
            try:
                settings = dict(m.settings)
                settings.setdefault("address", m.node)
                host.configure(window_timeout=WINDOW_TIMEOUT, **settings)
            except BaseException:
                host.close()
                raise
            return host

        if not todo:
            return
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=len(todo))
        try:
            futures = {pool.submit(one, m): m for m in todo}
            failures = []
            pending = set(futures)
            while pending:
                done, pending = concurrent.futures.wait(pending, timeout=0.1)
                for fut in done:
                    m = futures[fut]
                    try:
                        self.hosts[m.node] = fut.result()
                    except (KestrelwavesError, OSError) as e:
                        failures.append((m, e))
                checkpoint()
        finally:
            pool.shutdown(wait=False)  # on Ctrl-C, stopping the modules ends the rest
        if failures:
            for host in self.hosts.values():
                host.close()
            m, e = min(failures, key=lambda f: f[0].node)
            part = self.nodes[m.node]
            if part.proc.poll() is not None:
                raise LaunchError(part.failure())
            raise LaunchError("node %d: configuring failed: %s" % (m.node, e))
        for m in todo:
            if not m.held:
                self.hosts.pop(m.node).close()

    def start_holders(self):
        now = time.monotonic()
        for m in self.net.modules:
            if m.held:
                h = Holder(m, self.hosts.pop(m.node), now)
                h.start()
                self.holders.append(h)

    # ---- Run ---------------------------------------------------------------------

    def watch(self) -> int:
        tty = self.out.isatty()
        shown = {}
        drawn = 0
        end = time.monotonic() + self.run_for / 1000.0 if self.run_for else None
        self.stats.ask()
        while True:
            self.check()
            report = self.stats.latest()
            lines = [status_line(m, report, self.traffic) for m in self.net.modules]
            if tty:
                if self.err.wrote:  # a warning went below the status lines: draw them anew
                    self.err.wrote = False
                    drawn = 0
                if drawn:
                    self.out.write("\x1b[%dA" % drawn)
                self.out.write("".join("\x1b[K" + t + "\n" for t in lines))
                drawn = len(lines)
            else:
                for m, text in zip(self.net.modules, lines):
                    if report and shown.get(m.node) != text and m.node in report["nodes"]:
                        self.out.write(text + "\n")
                        shown[m.node] = text
            self.out.flush()
            if end is not None and time.monotonic() >= end:
                self.say("ran for %d ms\n" % self.run_for)
                return 0
            self.stats.ask()
            wait = 1.0 if end is None else max(0.0, min(1.0, end - time.monotonic()))
            self._sleep_watching(wait)

    def _sleep_watching(self, seconds: float):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            self.check()
            STOPPING.wait(min(0.1, max(0.0, deadline - time.monotonic())))
            checkpoint()

    def check(self):
        ended = [p for p in [self.air] + list(self.nodes.values()) if p.proc.poll() is not None]
        if ended:
            # In virtual time the air ends the run a killed module left: the
            # module's end is the news.
            killed = [p for p in ended if p.proc.returncode < 0 and p is not self.air]
            part = (killed or ended)[0]
            part.reader.join(2.0)
            raise LaunchError(part.failure())
        for h in self.holders:
            if h.error:
                raise LaunchError("node %s" % h.error)
        if self.traffic and self.traffic.error:
            raise LaunchError(self.traffic.error)

    # ---- Stop --------------------------------------------------------------------

    def stop(self):
        """Ends every part and removes the run's folder; the view goes on
        serving what it last had until run() closes it."""
        self.quiet = True
        if self.traffic:
            self.traffic.stop()
            if self.traffic.is_alive():
                self.traffic.join(2.0)
        for h in self.holders:
            h.stop()
        for host in getattr(self, "hosts", {}).values():
            host.close()
        for part in self.nodes.values():
            part.stop()
        for part in self.nodes.values():
            part.join()
        # A module that did not end in time was killed and could not tidy up.
        for m in self.net.modules:
            part = self.nodes.get(m.node)
            if part and part.proc.returncode == -signal.SIGKILL:
                self.err.write("kestrelwaves-net: %s did not end when asked; killed it\n"
                               % part.name)
                if m.link:
                    remove_left_link(m.link)
        if self.air:
            self.air.stop()
            self.air.join()
            self.take_links()
        if self.traffic:
            try:
                self.traffic.take(self.traffic.tail.every())  # the last moments
            except capture.CaptureError:
                pass
        if self.tmp:
            shutil.rmtree(self.tmp, ignore_errors=True)

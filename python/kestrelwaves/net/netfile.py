"""Network files: the air medium, the clock and the modules of an emulated
network, in YAML. Everything is checked before anything starts; a problem is
reported with the file, the line and what is wrong.

    air:
      port: 17754              # default: 17754 when free, else any free port; 0: any
      capture: run.pcap        # every frame on the air
      seed: 1                  # of the loss draws
      links:                   # who hears whom: "A B RSSI [LOSS]", "A > B RSSI [LOSS]"
        - 1 2 -45
        - 1 127.0.0.1:17900 -50  # real time: other software by the UDP address and
        - 1 > 52128 -70          # port it sends from, or by its device ID; a line that
                                 # starts with "[" (IPv6) goes in quotes
      path_loss: {rssi_at_1m: -37, exponent: 3}   # with module positions
    clock: {mode: virtual, speed: 1}   # the default: the air is the time master, the
                               # modules on their ports to type into; with run_for: 20000
                               # they run from scripts (as fast as they go unless a speed
                               # says otherwise), outputs in files. clock: real for other
                               # ZEP software on the air (other stacks, dispatchers)
    modules:
      - node: 1
        position: [0, 0]       # metres; RSSI follows from the path loss
        eui64: 024B570000000001
        config_pin: high
        uart: /tmp/kestrelwaves-node1     # a pty link, or tcp:PORT
        settings: {destination: 2, transfer_mode: discharge}
        input: ["0 hello\\r"]   # or a file; lines "<ms> <bytes>", ms after the network is ready
        output: node1.out      # the module's UART output, saved

Links name modules by node number. In real time they may also name other
ZEP software: by the UDP address and port it sends from (HOST:PORT, a numeric
address, IPv6 in brackets), or by its device ID, a number that is no module's.
Relative paths are taken from the caller's directory.
"""
import ipaddress
import math
import os
import re
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple, Union

import yaml  # Debian python3-yaml

from kestrelwaves import settings as table

DEFAULT_AIR_PORT = 17754
DEFAULT_LINK = "/tmp/kestrelwaves-node%d"
SENSITIVITY_DBM = -100  # the air delivers nothing weaker
AIR_DEFAULT_RSSI = -40  # without a topology, everyone hears everyone at this
# Free space at 2.4 GHz loses 40 dB in the first metre; a module sends at +3 dBm.
DEFAULT_RSSI_AT_1M = -37
DEFAULT_EXPONENT = 3.0


class NetFileError(Exception):
    """A network file that cannot be run, with where and why."""


# One end of a link: a node number, or other software's "HOST:PORT" (numeric,
# as the air writes it: IPv4, or IPv6 in brackets).
Party = Union[int, str]


@dataclass
class Link:
    a: Party
    b: Party
    one_way: bool
    rssi: int
    loss: float
    line: Optional[int]
    metres: Optional[float] = None  # of a link that follows from positions
    written: Optional[str] = None  # the line as the file has it

    def text(self) -> str:
        loss = " %g" % self.loss if self.loss else ""
        where = "  # %.1f m" % self.metres if self.metres is not None else ""
        return "%s %s%s %d%s%s" % (self.a, "> " if self.one_way else "", self.b, self.rssi, loss,
                                   where)


@dataclass
class Air:
    port: Optional[int] = None
    capture: Optional[str] = None
    seed: Optional[int] = None
    links: Optional[List[Link]] = None  # None: everyone hears everyone
    rssi_at_1m: float = DEFAULT_RSSI_AT_1M
    exponent: float = DEFAULT_EXPONENT


LIVE_SPEED = 1.0  # virtual time without a speed or a run length: as a person sees it


@dataclass
class Clock:
    mode: str = "virtual"
    speed: Optional[float] = None  # virtual time: None runs as fast as it can
    run_for: Optional[int] = None  # ms

    def live(self) -> bool:
        """Virtual time paced to the wall clock without an end: the modules on
        their pty and TCP ports, to type into, as in real time."""
        return self.mode == "virtual" and self.speed is not None and not self.run_for


@dataclass
class Module:
    node: int
    line: int
    eui64: Optional[str] = None
    config_pin: str = "high"
    link: Optional[str] = None  # pty link path
    default_link: bool = False  # the file named none: DEFAULT_LINK, or the run's own when in use
    tcp: Optional[int] = None  # or TCP port
    settings: Dict[str, object] = field(default_factory=dict)  # by name, as written
    numbers: Dict[str, int] = field(default_factory=dict)  # the same, as the module's numbers
    position: Optional[Tuple[float, float]] = None
    input: Optional[List[Tuple[float, bytes]]] = None  # (ms, bytes)
    output: Optional[str] = None

    @property
    def port(self) -> str:
        """What a host opens: the pty link or socket://127.0.0.1:PORT."""
        return self.link if self.link else "socket://127.0.0.1:%d" % self.tcp

    @property
    def held(self) -> bool:
        """The launcher keeps the UART open: it plays input or saves output."""
        return self.input is not None or self.output is not None

    def value(self, name: str) -> int:
        """The setting as the module runs with it."""
        if name in self.numbers:
            return self.numbers[name]
        if name == "address":
            return self.node
        return table.DEFAULTS[name]


@dataclass
class Network:
    path: str
    air: Air
    clock: Clock
    modules: List[Module]

    def topology(self) -> Optional[str]:
        """The air's topology file text, or None for everyone hears everyone."""
        if self.air.links is None and not self.placed():
            return None
        return "".join(link.text() + "\n" for link in self.links())

    def placed(self) -> bool:
        return any(m.position is not None for m in self.modules)

    def links(self) -> List[Link]:
        """Every link the air knows: from the positions, then the file's own
        lines (a later one replaces what an earlier one said), or everyone
        hearing everyone as the air has it without a topology."""
        out = []
        if self.placed():
            for i, m in enumerate(self.modules):
                for n in self.modules[i + 1:]:
                    metres = distance(m.position, n.position)
                    rssi = rssi_at(self.air, metres)
                    if rssi >= SENSITIVITY_DBM:
                        out.append(Link(m.node, n.node, False, rssi, 0.0, None, metres))
        if self.air.links is not None:
            out += self.air.links
        elif not self.placed():
            out = [Link(m.node, n.node, False, AIR_DEFAULT_RSSI, 0.0, None)
                   for i, m in enumerate(self.modules) for n in self.modules[i + 1:]]
        return out

    def module(self, node: int) -> Module:
        return next(m for m in self.modules if m.node == node)

    def others(self) -> List[Party]:
        """The ends of links that are not modules, in the file's order: other
        software, by its address and port or by its device ID."""
        nodes = {m.node for m in self.modules}
        out = []
        for link in self.air.links or ():
            for end in (link.a, link.b):
                if end not in nodes and end not in out:
                    out.append(end)
        return out

    def check_clock(self, real_time: str = "clock: real, or --clock real"):
        """Refuses, with the line, links that only real time has: virtual time
        has no other software on the air. real_time: how to ask for it."""
        if self.clock.mode != "virtual":
            return
        nodes = {m.node for m in self.modules}
        for link in self.air.links or ():
            for end in (link.a, link.b):
                if isinstance(end, str):
                    what = "other software by address and port (%s)" % end
                elif end not in nodes:
                    what = "node %d, which is not among the modules" % end
                else:
                    continue
                raise NetFileError("%s:%d: the link %r names %s; virtual time has no other "
                                   "software: ask for real time (%s), or link the modules only"
                                   % (self.path, link.line, link.written, what, real_time))


def distance(p, q) -> float:
    return math.hypot(p[0] - q[0], p[1] - q[1])


def rssi_at(air: Air, metres: float) -> int:
    """Log-distance path loss: RSSI falls by 10 x exponent dB a decade of distance."""
    return round(air.rssi_at_1m - 10 * air.exponent * math.log10(max(metres, 0.1)))


# ---- Reading ----------------------------------------------------------------------


class _Loader(yaml.SafeLoader):
    """Refuses nesting deeper than a network file needs, with its line, before
    the composer's recursion runs out."""

    DEPTH = 64

    def __init__(self, stream):
        super().__init__(stream)
        self.depth = 0

    def compose_node(self, parent, index):
        self.depth += 1
        try:
            if self.depth > self.DEPTH:
                raise yaml.composer.ComposerError(
                    None, None, "nested deeper than %d levels" % self.DEPTH,
                    self.peek_event().start_mark)
            return super().compose_node(parent, index)
        finally:
            self.depth -= 1


class _Reader:
    def __init__(self, path: str):
        self.path = path

    def fail(self, node, problem: str):
        line = node.start_mark.line + 1 if node is not None else 1
        raise NetFileError("%s:%d: %s" % (self.path, line, problem))

    def mapping(self, node, keys, what: str) -> Dict[str, object]:
        if not isinstance(node, yaml.MappingNode):
            self.fail(node, "%s must be a mapping of %s" % (what, ", ".join(keys)))
        out = {}
        for k, v in node.value:
            name = self.scalar(k)
            if name not in keys:
                self.fail(k, "%s has no %r; it takes %s" % (what, name, ", ".join(keys)))
            if name in out:
                self.fail(k, "%s says %r twice" % (what, name))
            out[name] = v
        return out

    def scalar(self, node):
        if not isinstance(node, yaml.ScalarNode):
            self.fail(node, "expected a single value here")
        if node.tag == "tag:yaml.org,2002:merge":
            self.fail(node, "a merge key (<<) is not taken here: write the keys out")
        try:
            return yaml.constructor.SafeConstructor().construct_object(node)
        except yaml.constructor.ConstructorError:
            self.fail(node, "the tag %s is not taken here" % node.tag)

    def integer(self, node, low: int, high: int, what: str) -> int:
        v = self.scalar(node)
        if isinstance(v, bool) or not isinstance(v, int) or not low <= v <= high:
            self.fail(node, "%s must be a whole number from %d to %d, not %r"
                      % (what, low, high, v))
        return v

    def number(self, node, what: str, low: float = None) -> float:
        v = self.scalar(node)
        if isinstance(v, bool) or not isinstance(v, (int, float)) or not math.isfinite(v) or (
                low is not None and v < low):
            self.fail(node, "%s must be a finite number%s, not %r"
                      % (what, "" if low is None else " of at least %g" % low, v))
        return float(v)

    def text(self, node, what: str) -> str:
        v = self.scalar(node)
        if not isinstance(v, str) or not v:
            self.fail(node, "%s must be text, not %r" % (what, v))
        return v

    def path_of(self, node, what: str) -> str:
        return os.path.abspath(self.text(node, what))

    def output_path(self, node, what: str) -> str:
        path = self.path_of(node, what)
        folder = os.path.dirname(path)
        if not os.path.isdir(folder):
            self.fail(node, "%s %s: the folder %s does not exist" % (what, path, folder))
        if os.path.isdir(path):
            self.fail(node, "%s %s is a folder" % (what, path))
        return path


def load(path: str) -> Network:
    """Reads and checks a network file; raises NetFileError."""
    try:
        with open(path, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        raise NetFileError("%s: %s" % (path, e.strerror))
    except UnicodeDecodeError:
        raise NetFileError("%s: not a text file" % path)
    return parse(text, path)


# A list item that YAML takes for a list: an IPv6 address at the start of a link.
BRACKETED_LINK = re.compile(r"\s*-\s*\[[0-9A-Fa-f:.]*\]:")


def parse(text: str, path: str = "<network>") -> Network:
    r = _Reader(path)
    try:
        root = yaml.compose(text, Loader=_Loader)
    except yaml.MarkedYAMLError as e:
        mark = e.problem_mark or e.context_mark
        where = "%s:%d" % (path, mark.line + 1) if mark else path
        lines = text.splitlines()
        hint = ""
        if mark and mark.line < len(lines) and BRACKETED_LINK.match(lines[mark.line]):
            hint = " (YAML reads a '[' that starts a value as a list: a link that starts " \
                   "with an IPv6 address goes in quotes, as '[::1]:17900 1 -50')"
        raise NetFileError("%s: %s%s" % (where, e.problem or e.context, hint))
    except yaml.YAMLError as e:
        raise NetFileError("%s: %s" % (path, e))
    if root is None:
        raise NetFileError("%s: empty; a network file lists at least its modules" % path)
    top = r.mapping(root, ("air", "clock", "modules"), "the network file")
    if "modules" not in top:
        r.fail(root, "the network file lists no modules")
    modules = _modules(r, top["modules"])
    unplaced = [m for m in modules if m.position is None]
    if unplaced and len(unplaced) != len(modules):
        r.fail(_Line(unplaced[0].line), "node %d has no position, but others do: give every "
               "module one" % unplaced[0].node)
    air = _air(r, top.get("air"), modules)
    clock = _clock(r, top.get("clock"))
    return Network(path, air, clock, modules)


def _clock(r: _Reader, node) -> Clock:
    clock = Clock()
    if node is None:
        return clock
    if isinstance(node, yaml.ScalarNode):
        fields = {"mode": node}
    else:
        fields = r.mapping(node, ("mode", "speed", "run_for"), "clock")
    if "mode" in fields:
        clock.mode = r.scalar(fields["mode"])
        if clock.mode not in ("real", "virtual"):
            r.fail(fields["mode"], "the clock is real or virtual, not %r" % clock.mode)
    if "speed" in fields:
        clock.speed = r.number(fields["speed"], "the clock speed", 0)
        if clock.speed <= 0:
            r.fail(fields["speed"], "the clock speed must be above 0")
    if "run_for" in fields:
        clock.run_for = r.integer(fields["run_for"], 1, 10 ** 9, "run_for (ms)")
    return clock


def _air(r: _Reader, node, modules: List[Module]) -> Air:
    air = Air()
    if node is None:
        return air
    fields = r.mapping(node, ("port", "capture", "seed", "links", "path_loss"), "air")
    if "port" in fields:
        air.port = r.integer(fields["port"], 0, 65535, "the air port")
    if "capture" in fields:
        air.capture = r.output_path(fields["capture"], "the capture")
    if "seed" in fields:
        air.seed = r.integer(fields["seed"], 0, 2 ** 64 - 1, "the seed")
    if "links" in fields:
        air.links = []
        links = fields["links"]
        if not isinstance(links, yaml.SequenceNode):
            r.fail(links, "links is a list of %s" % LINK_FORMS)
        for item in links.value:
            air.links.append(_link(r, item))
    placed = [m for m in modules if m.position is not None]
    if "path_loss" in fields:
        if not placed:
            r.fail(fields["path_loss"], "path_loss needs module positions")
        pl = r.mapping(fields["path_loss"], ("rssi_at_1m", "exponent"), "path_loss")
        if "rssi_at_1m" in pl:
            air.rssi_at_1m = r.number(pl["rssi_at_1m"], "rssi_at_1m (dBm)")
        if "exponent" in pl:
            air.exponent = r.number(pl["exponent"], "the path-loss exponent", 1)
    return air


class _Line:
    """A stand-in node for a line number."""

    def __init__(self, line: int):
        self.start_mark = yaml.Mark("", 0, line - 1, 0, None, None)


LINK_FORMS = "'A B RSSI [LOSS]' or 'A > B RSSI [LOSS]'"


def party(word: str) -> Party:
    """A link's end: a node number, or other software's HOST:PORT with a
    numeric address (IPv4, or IPv6 in brackets), as the air takes it, in the
    form the air writes it; ValueError says why it is neither."""
    if not (word.startswith("[") or "." in word or ":" in word):
        if not re.fullmatch("[0-9]+", word) or not 1 <= int(word) <= 65535:
            raise ValueError("node numbers go from 1 to 65535, not %r" % word)
        return int(word)
    if word.startswith("["):
        host, close, port = word[1:].partition("]")
        if not close:
            raise ValueError("%r: an IPv6 address goes in brackets, as [::1]:17900" % word)
        if port and not port.startswith(":"):
            raise ValueError("%r: expected ':PORT' after the bracketed address" % word)
        port = port[1:]
        family, example = ipaddress.IPv6Address, "IPv6 address"
    else:
        if word.count(":") > 1:
            raise ValueError("%r: an IPv6 address goes in brackets, as [::1]:17900" % word)
        host, _, port = word.partition(":")
        family, example = ipaddress.IPv4Address, "IPv4 address (a.b.c.d; IPv6 goes in brackets)"
    try:
        if "%" in host:  # a zone: the air takes none
            raise ValueError(host)
        address = family(host)
    except ValueError:
        raise ValueError("%r: %r is no %s" % (word, host, example)) from None
    if not port:
        raise ValueError("%r has no port: write HOST:PORT" % word)
    if not re.fullmatch("[0-9]+", port) or not 1 <= int(port) <= 65535:
        raise ValueError("%r: the port goes from 1 to 65535" % word)
    mapped = getattr(address, "ipv4_mapped", None)
    if mapped is not None:  # the air names an IPv4 sender so, whatever its socket
        return "%s:%d" % (mapped, int(port))
    if isinstance(address, ipaddress.IPv6Address):
        return "[%s]:%d" % (address.compressed, int(port))
    return "%s:%d" % (address, int(port))


def _link(r: _Reader, node) -> Link:
    text = r.scalar(node)
    words = str(text).split() if isinstance(text, (str, int)) else []
    one_way = len(words) >= 2 and words[1] == ">"
    if one_way:
        del words[1]
    if not 3 <= len(words) <= 4:
        r.fail(node, "a link is %s, not %r" % (LINK_FORMS, text))
    ends = []
    for word in words[:2]:
        try:
            ends.append(party(word))
        except ValueError as e:
            r.fail(node, "the link %r: %s" % (text, e))
    a, b = ends
    if a == b:
        r.fail(node, "the link %r joins %s to itself"
               % (text, "node %d" % a if isinstance(a, int) else a))
    if not re.fullmatch(r"-?\d+", words[2]):
        r.fail(node, "a link is %s, not %r" % (LINK_FORMS, text))
    rssi = int(words[2])
    if not -128 <= rssi <= 127:
        r.fail(node, "the link %r: RSSI must be -128 to 127 dBm" % text)
    loss = 0.0
    if len(words) == 4:
        try:
            loss = float(words[3])
        except ValueError:
            loss = -1.0
        if not 0 <= loss <= 1:
            r.fail(node, "the link %r: loss must be a probability from 0 to 1" % text)
    return Link(a, b, one_way, rssi, loss, node.start_mark.line + 1, written=str(text))


MODULE_KEYS = ("node", "position", "eui64", "config_pin", "uart", "settings", "input", "output")


def _modules(r: _Reader, node) -> List[Module]:
    if not isinstance(node, yaml.SequenceNode) or not node.value:
        r.fail(node, "modules is a list of modules, each with its node number")
    out = []
    seen = {}
    for item in node.value:
        m = _module(r, item)
        for key, what in (((m.node,), "node %d" % m.node), ((m.eui64,), "EUI-64 %s" % m.eui64),
                          ((m.link,), "UART %s" % m.link), ((m.tcp,), "TCP port %s" % m.tcp)):
            if key[0] is None:
                continue
            tag = (what.split()[0],) + key
            if tag in seen:
                r.fail(item, "%s is already used by the module on line %d" % (what, seen[tag]))
            seen[tag] = m.line
        out.append(m)
    return out


def _module(r: _Reader, node) -> Module:
    f = r.mapping(node, MODULE_KEYS, "a module")
    if "node" not in f:
        r.fail(node, "a module needs its node number (node: N)")
    m = Module(r.integer(f["node"], 1, 65535, "the node number"), node.start_mark.line + 1)
    who = "node %d" % m.node
    if "eui64" in f:
        v = r.scalar(f["eui64"])
        text = str(v)
        if not re.fullmatch(r"[0-9A-Fa-f]{16}", text):
            r.fail(f["eui64"], "%s: the EUI-64 is 16 hexadecimal digits, not %r" % (who, v))
        m.eui64 = text.upper()
    if "config_pin" in f:
        v = r.scalar(f["config_pin"])
        if v not in ("high", "low"):
            r.fail(f["config_pin"], "%s: config_pin is high or low, not %r" % (who, v))
        m.config_pin = v
    if "uart" in f:
        v = r.text(f["uart"], "%s: the UART" % who)
        if v.startswith("tcp:"):
            port = v[4:]
            if not re.fullmatch("[0-9]+", port) or not 1 <= int(port) <= 65535:
                r.fail(f["uart"], "%s: a TCP UART is tcp:PORT with a port from 1 to 65535" % who)
            m.tcp = int(port)
        else:
            m.link = r.output_path(f["uart"], "%s: the UART link" % who)
    else:
        m.link = DEFAULT_LINK % m.node
        m.default_link = True
    if "position" in f:
        p = f["position"]
        if not isinstance(p, yaml.SequenceNode) or len(p.value) != 2:
            r.fail(p, "%s: a position is [x, y] in metres" % who)
        m.position = tuple(r.number(v, "%s: a coordinate" % who) for v in p.value)
    if "settings" in f:
        _settings(r, f["settings"], m)
    if "input" in f:
        m.input = _input(r, f["input"], who)
    if "output" in f:
        m.output = r.output_path(f["output"], "%s: the output" % who)
    if (m.settings or m.held) and m.config_pin == "low":
        r.fail(node, "%s: with config_pin low the console never opens: its settings and input "
               "need config_pin high" % who)
    return m


def _settings(r: _Reader, node, m: Module):
    if not isinstance(node, yaml.MappingNode):
        r.fail(node, "node %d: settings is a mapping of setting names to values" % m.node)
    for k, v in node.value:
        name = r.scalar(k)
        value = r.scalar(v)
        try:
            ((setting, number),) = table.resolve({name: value})
        except ValueError as e:
            r.fail(k if name not in table.BY_NAME else v, "node %d: %s" % (m.node, e))
        if setting.name in m.numbers:  # also under its older name
            r.fail(k, "node %d: %r is set twice" % (m.node, name))
        m.settings[name] = value
        m.numbers[setting.name] = number


ESCAPE = re.compile(rb"\\(x[0-9A-Fa-f]{2}|[rnts\\])")
SIMPLE_ESCAPES = {b"r": b"\r", b"n": b"\n", b"t": b"\t", b"s": b" ", b"\\": b"\\"}


def unescape(text: bytes) -> bytes:
    """\\r \\n \\t \\s (space) \\\\ and \\xHH, as in a node's --uart-script."""
    def one(m):
        e = m[1]
        return bytes([int(e[1:], 16)]) if e[:1] == b"x" else SIMPLE_ESCAPES[e]
    rest = ESCAPE.sub(b"", text)
    if b"\\" in rest:
        raise ValueError("an unknown escape (\\r \\n \\t \\s \\\\ \\xHH)")
    return ESCAPE.sub(one, text)


def script_lines(lines, where, file_lines: bool = False) -> List[Tuple[float, bytes]]:
    """(ms, bytes) of '<ms> <bytes>' lines; where(i) names line i for errors.
    file_lines: the lines of a file, each with its line end (LF or CR LF),
    which is not input; in a YAML string a real CR or LF is input, as its
    escape is."""
    out = []
    last = 0.0
    for i, line in enumerate(lines):
        if file_lines:
            line = line[:-1] if line.endswith("\n") else line
            line = line[:-1] if line.endswith("\r") else line
        if not line.strip() or line.lstrip().startswith("#"):
            continue
        m = re.fullmatch(r"[ \t]*(\d+(?:\.\d+)?) (.*)", line, re.DOTALL)
        if not m:
            raise NetFileError("%s: an input line is '<ms> <bytes>', not %r" % (where(i), line))
        ms = float(m[1])
        if ms < last:
            raise NetFileError("%s: input times must not go back (%g after %g)"
                               % (where(i), ms, last))
        try:
            data = unescape(m[2].encode("utf-8"))
        except ValueError as e:
            raise NetFileError("%s: %s" % (where(i), e))
        out.append((ms, data))
        last = ms
    return out


def _input(r: _Reader, node, who: str):
    if isinstance(node, yaml.SequenceNode):
        items = []
        for item in node.value:
            v = r.scalar(item)
            if not isinstance(v, str):
                r.fail(item, "%s: an input line is '<ms> <bytes>' in quotes" % who)
            items.append((item, v))
        return script_lines([v for _, v in items],
                            lambda i: "%s:%d" % (r.path, items[i][0].start_mark.line + 1))
    path = r.path_of(node, "%s: the input" % who)
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.readlines()
    except OSError as e:
        r.fail(node, "%s: the input %s: %s" % (who, path, e.strerror))
    return script_lines(lines, lambda i: "%s:%d" % (path, i + 1), file_lines=True)

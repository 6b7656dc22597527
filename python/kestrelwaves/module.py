"""A Kestrelwaves module driven by a host program over its UART.

    m = Module("/tmp/kestrelwaves-node1")          # or "socket://127.0.0.1:5001"
    m.configure(channel=15, address=1, destination=2)
    m.write(b"hello")
    print(m.receive(timeout=5))
"""
import re
import time
from collections import namedtuple

from . import settings as table
from .console import (AUTO_START, READY, RESULTS, START_SETTLE, Console, ConsoleError,
                      MessageConsole, WindowMissed)
from .frames import host_frame
from .port import Port
from .stream import UNREAD_LIMIT, KestrelwavesError

Received = namedtuple("Received", "data source rssi pan", defaults=(None, None, None))
Received.__doc__ = """A payload the module delivered. source, rssi (dBm) and pan are
known only where its output settings put them in front of the data."""


class ResultCode(namedtuple("ResultCode", "code")):
    """A result code the module wrote into the data stream ("@002", "@003", "@007")."""

    @property
    def text(self) -> str:
        return "@00%X" % self.code

    @property
    def meaning(self) -> str:
        return RESULTS.get(self.code, "unknown result code")

    def __str__(self):
        return "%s: %s" % (self.text, self.meaning)


class SettingRefused(KestrelwavesError):
    """The module answered a setting with another result code than "@000"."""

    def __init__(self, name: str, value, code: int):
        super().__init__("%s=%r refused with @00%X (%s)"
                         % (name, value, code, RESULTS.get(code, "unknown code")))
        self.name, self.value, self.code = name, value, code


CODE = re.compile(rb"@00([0-9A-E])" + re.escape(READY))
CODE_START = re.compile(rb"@(0(0([0-9A-E](@(>(>)?)?)?)?)?)?")  # a code not complete yet
TEXT_HEADER = re.compile(rb"Len=([0-9a-f]{1,2}) RSSI=-(\d{1,3}) PAN=([0-9a-f]{1,4}) "
                         rb"Recive Address=([0-9a-f]{1,4})Data=")
SOURCE = re.compile(rb"([0-9a-f]{1,4}),")
HOST_FRAME_GAP = 0.12  # the module takes one host frame per pass; a pass waits up to 100 ms


class Parser:
    """Cuts the module's output into Received payloads and ResultCode events,
    by the output settings: a header in Flag+Discharge and Frame mode gives
    every payload's length; otherwise line ends or, without them, whatever
    came is one payload."""

    def __init__(self, values: dict):
        self.values = values

    @property
    def header(self) -> int:
        v = self.values
        return v["rssi_output"] & 0xFF if v["transfer_mode"] in (1, 2) else 0

    def parse(self, buf: bytes, final: bool = False):
        """(item, bytes used) for the first item in buf, or None when it is not
        complete yet; final: the caller waits no longer."""
        if not buf:
            return None
        m = CODE.match(buf)
        if m:
            return ResultCode(int(m[1], 16)), m.end()
        if not final and CODE_START.fullmatch(buf):
            return None  # perhaps a result code still arriving
        crlf = 2 if self.values["line_end"] == 1 else 0
        if self.header == 1:
            if len(buf) < 6:
                return None
            n = buf[0]
            if len(buf) < 6 + n + crlf:
                return None
            rssi = buf[1] - 256 if buf[1] > 127 else buf[1]
            item = Received(buf[6:6 + n], buf[4] << 8 | buf[5], rssi, buf[2] << 8 | buf[3])
            return item, 6 + n + crlf
        if self.header == 2:
            m = TEXT_HEADER.match(buf)
            if m:
                n = int(m[1], 16)
                if len(buf) < m.end() + n + crlf:
                    return None
                # Each byte of PAN and source is printed without leading zeros:
                # the text is exact only when each byte has two digits or is 0.
                item = Received(buf[m.end():m.end() + n], _two_bytes(m[4]), -1 - int(m[2]),
                                _two_bytes(m[3]))
                return item, m.end() + n + crlf
            if not final and (b"Len=".startswith(buf[:4]) and b"Data=" not in buf
                              and len(buf) < 80):
                return None  # a header still arriving
            return self._unframed(buf, final, 0)
        return self._unframed(buf, final, crlf)

    def _unframed(self, buf: bytes, final: bool, crlf: int):
        # No length: a payload ends at its line end, or is whatever came.
        code = CODE.search(buf, 1)
        end = code.start() if code else len(buf)
        if crlf:
            cut = buf.find(b"\r\n", 0, end)
            if cut >= 0:
                data, used = buf[:cut], cut + 2
            elif code or final:
                data, used = buf[:end], end
            else:
                return None
        else:
            tail = re.search(rb"@[0-9A-E@>]{0,6}$", bytes(buf))
            if not final and not code and tail and CODE_START.fullmatch(tail[0]):
                end = tail.start()  # a result code may be arriving
                if end == 0:
                    return None
            data, used = buf[:end], end
        source = None
        v = self.values
        if v["transfer_mode"] not in (1, 2) and v["source_output"] == 1 and v["relay_mode"] != 1:
            m = SOURCE.match(data)
            if m:  # broadcast payloads come without it: a host cannot always tell
                source, data = int(m[1], 16), data[m.end():]
        return Received(bytes(data), source), used


def _two_bytes(text: bytes) -> int:
    if len(text) <= 2:
        return int(text, 16)
    return int(text[:-2], 16) << 8 | int(text[-2:], 16)


class Module:
    """A module on a serial port path (a pty or USB adapter) or a socket://HOST:PORT
    URL (the emulator's TCP UART). Of what the module writes and nobody reads,
    the last unread_limit bytes are kept; dropped counts the others."""

    def __init__(self, port: str, baudrate: int = 115200, timeout: float = 5.0,
                 unread_limit: int = UNREAD_LIMIT):
        self.port = Port(port, baudrate, unread_limit)
        self.timeout = timeout
        self.console = Console(self.port, timeout)
        # What the module is set to, as far as this host knows: the default
        # record until configure() says otherwise (every start begins with it).
        self.values = dict(table.DEFAULTS)
        self.parser = Parser(self.values)
        self._last_host_frame = 0.0
        self._pending = b""  # payload bytes read() took but did not return
        self.result_codes = []  # the ResultCode events read() passed over
        self.started = False  # this host saw the module start its data phase

    @property
    def dropped(self) -> int:
        """Bytes the module wrote that were let go unread (beyond unread_limit)."""
        return self.port.dropped

    @property
    def streams(self) -> bool:
        """Whether the output has no boundaries: no header, no line end."""
        return self.parser.header == 0 and self.values["line_end"] != 1

    def close(self):
        self.port.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    # ---- Console ---------------------------------------------------------------

    def configure(self, save: bool = False, check: bool = True, window_timeout: float = 15.0,
                  mode: str = "simple", **settings):
        """Opens the configuration window in simple mode (unless it is open
        already), applies each setting by name, writes the record to flash with
        save, and starts the data phase. Values are checked before anything is
        sent (check=False sends them as they are, for the module to judge);
        a refusal raises SettingRefused, with the console left open for
        another configure(). uart_speed goes last, and the port follows it.
        mode="message" uses message mode instead, after which the module
        reports dropped frames in the data stream."""
        if mode not in ("simple", "message"):
            raise ValueError("mode is simple or message, not %r" % mode)
        steps = table.resolve(settings, check, mode == "message")
        given = {table.BY_NAME[name].name: value for name, value in settings.items()}
        steps.sort(key=lambda step: step[0].letter == "o")
        if self.started:
            raise WindowMissed("%s: the module has started; only a reset opens the configuration "
                               "window again" % self.port.name)
        if not self.console.is_open:
            kind = MessageConsole if mode == "message" else Console
            self.console = kind(self.port, self.timeout)
            self.console.open(window_timeout)
        elif isinstance(self.console, MessageConsole) != (mode == "message"):
            raise ConsoleError("%s: the console is open in the other mode" % self.port.name)
        for setting, value in steps:
            code = self.console.command(setting.letter, table.console_value(setting, value))
            if code != 0:
                if setting.fallback is not None:
                    self.values[setting.name] = setting.fallback
                raise SettingRefused(setting.name, given[setting.name], code)
            self.values[setting.name] = value
            if setting.letter == "o":
                self._follow_speed(value)
        if save:
            code = self.console.command("w")
            if code != 0:
                raise SettingRefused("save", True, code)
        self.console.start()
        self.started = True

    def wait_for_start(self, timeout: float = 15.0):
        """For a module that starts on its own (configuration pin low, or the
        window let pass): waits for its start texts and passes over them. It
        then runs with the default record."""
        self.port.expect(AUTO_START, timeout)
        self.started = True
        self.values.update(table.DEFAULTS)
        time.sleep(START_SETTLE)  # the ring is emptied as the data phase begins

    def assume(self, **settings):
        """Tells the parser how a module that was configured elsewhere is set."""
        for setting, value in table.resolve(settings):
            self.values[setting.name] = value

    def _follow_speed(self, bits_per_second: int):
        # The answer came at the old speed; the module then re-initialises its
        # UART (emptying its ring). A "?" answered at the new speed shows that
        # both ends agree.
        self.port.set_speed(bits_per_second)
        self.console.follow_speed()

    # ---- Data ------------------------------------------------------------------

    def write(self, data: bytes):
        """Host bytes for Discharge and Flag+Discharge mode: the module sends
        whatever has arrived, up to 100 (92) bytes a frame."""
        self.port.write(bytes(data))

    def send_frame(self, data: bytes, destination: int = None, course: int = None):
        """One Frame-mode host frame of 1 to 92 bytes (ValueError otherwise), to
        destination (None: the configured one; 65535: everyone), through the
        course address when given. The module drops what follows a host frame
        until it has taken it, so frames go out at least HOST_FRAME_GAP apart."""
        frame = host_frame(data, 0 if destination is None else destination,
                           0xFFFF if course is None else course)
        wait = self._last_host_frame + HOST_FRAME_GAP - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        self.port.write(frame)
        line_time = len(frame) * 10 / self.port.baudrate
        self._last_host_frame = time.monotonic() + line_time

    def read(self, count: int, timeout: float = None) -> bytes:
        """count payload bytes, whatever frames they came in (fewer when
        timeout passes first): the data stream of Discharge mode, as a
        serial cable would carry it. Result codes go to result_codes."""
        deadline = time.monotonic() + (self.timeout if timeout is None else timeout)
        while len(self._pending) < count:
            item = self._next(max(0.0, deadline - time.monotonic()))
            if item is None:
                break
            if isinstance(item, ResultCode):
                self.result_codes.append(item)
            else:
                self._pending += item.data
        out, self._pending = self._pending[:count], self._pending[count:]
        return out

    def receive(self, timeout: float = None):
        """The next Received payload or ResultCode event, or None when nothing
        complete came within timeout (default: the module's timeout)."""
        if self._pending:
            out, self._pending = Received(self._pending), b""
            return out
        return self._next(self.timeout if timeout is None else timeout)

    def _next(self, timeout: float):
        found = []

        def complete(buf):
            got = self.parser.parse(bytes(buf))
            if got:
                found.append(got)
            return bool(got)

        if not self.port.wait_for(complete, timeout):
            got = self.parser.parse(self.port.unread(), final=True)
            if not got:
                return None
            found.append(got)
        item, used = found[-1]
        self.port.pos += used
        return item

    def events(self, timeout: float):
        """Every item that comes until timeout passes with nothing new."""
        out = []
        while True:
            item = self.receive(timeout)
            if item is None:
                return out
            out.append(item)

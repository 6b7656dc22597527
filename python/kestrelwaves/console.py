"""The module's configuration console in simple mode, as a host program
drives it: wait for the configuration window, choose simple mode, send each
command letter, wait for the ready mark before the value (the module's number
reader throws away two characters that wait when it starts), read the result
code, and end with s."""
import re
import time

from .stream import KestrelwavesError

WINDOW = b"Setting menu display = CR (wait for 10 seconds)\r\n"
AUTO_START = b"auto start!!\r\n\r\n"
MODE_QUESTION = b"Command I/F MODE [0:Message Mode  1:Simple Mode] ?= "
READY = b"@>>>"
SIMPLE_HELP = b"@STA" + READY
# After the "@000" of s the module empties its receive ring as the data phase
# begins; bytes sent before that are lost, in part. It prints nothing then.
START_SETTLE = 0.2

RESULTS = {
    0: "accepted",
    1: "value refused",
    2: "Frame-mode input refused: it did not start with @@",
    3: "frame dropped after its last retry",
    4: "flash page erase failed",
    6: "flash page write failed",
    7: "frame discarded: the transmit queue was full",
}
_CODE = re.compile(rb"@00([0-9A-E])" + re.escape(READY))
# Output of a module in its data phase: a result code of the data paths, or
# the end of a message-mode console.
STARTED = re.compile(rb"@00[0-9A-E]" + re.escape(READY) + rb"|System Start!!")


class ConsoleError(KestrelwavesError):
    """The console answered something else than the dialogue expects."""


class WindowMissed(ConsoleError):
    """The module started without the console: the configuration window
    (10 s after reset, configuration pin high) had passed or was not open."""


class Console:
    """Simple-mode dialogue over a stream with write() and expect(); commands
    answer with result codes."""

    def __init__(self, stream, timeout: float = 5.0):
        self.stream = stream
        self.timeout = timeout
        self.is_open = False

    mode = b"1"

    def open(self, window_timeout: float = 15.0):
        """Waits for the configuration window, opens it and chooses the mode."""
        s = self.stream
        ok = s.wait_for(lambda d: WINDOW in d or AUTO_START in d or STARTED.search(d),
                        window_timeout)
        if not ok:
            raise WindowMissed("%s: no configuration window within %.0f s: was the module reset, "
                               "with its configuration pin high?" % (s.name, window_timeout))
        before = s.unread().split(WINDOW)[0]
        if AUTO_START in before:
            raise WindowMissed("%s: the module started without the console" % s.name)
        if STARTED.search(before):
            raise WindowMissed("%s: the module has started: it writes as in its data phase; only "
                               "a reset opens the configuration window again" % s.name)
        s.expect(WINDOW, self.timeout)
        s.write(b"\r")
        # The window may end as the byte travels: then the module starts instead.
        s.wait_for(lambda d: MODE_QUESTION in d or AUTO_START in d, self.timeout)
        if AUTO_START in s.unread().split(MODE_QUESTION)[0]:
            raise WindowMissed("%s: the window ended before the console opened: the module "
                               "started" % s.name)
        s.expect(MODE_QUESTION, self.timeout)
        s.write(self.mode + b"\r")
        s.expect(self.mode + b"\r\n", self.timeout)
        self._ready()
        self.is_open = True

    def _ready(self):
        self.stream.expect(SIMPLE_HELP, self.timeout)

    def command(self, letter: str, value=None) -> int:
        """Sends a command letter and its value (a number, or None for r, w and
        ?); returns the result code: 0 accepted, 1 refused, 4 or 6 for flash."""
        s = self.stream
        s.write(letter.encode())
        s.expect(READY, self.timeout)
        if value is None:
            if letter == "?":
                return 0
            got = s.expect(READY, self.timeout)
            if letter == "w" and got == b"@004" + READY:
                # The writes follow a failed erase: a failed write says more.
                code = self._code(letter, s.expect(READY, self.timeout))
                return code if code else 4
            return self._code(letter, got)
        text = str(value).encode()
        s.write(text + b"\r")
        got = s.expect(READY, self.timeout)
        if not got.startswith(text + b"\r\n"):
            raise ConsoleError("%s: %s %s answered %r" % (s.name, letter, value, got))
        code = self._code(letter, got[len(text) + 2:])
        if letter == "y":  # the command loop shows its help after y
            s.expect(SIMPLE_HELP, self.timeout)
        return code

    ready_mark = READY
    # Input that makes the command loop show its help, and the end of that help.
    help_request = (b"\r", SIMPLE_HELP)

    def follow_speed(self):
        """After an accepted o: the module re-initialises its UART once its
        answer has left, emptying its ring, so a byte that comes before that
        is lost. A "?" answered with the ready mark shows that the module
        listens again; one that gets no answer is sent again. The help asked
        for last comes after the answers to every "?" that was not lost, so
        waiting for it leaves none of them behind."""
        s = self.stream
        wait = 0.2
        deadline = time.monotonic() + self.timeout
        while True:
            s.write(b"?")
            if s.wait_for(lambda d: self.ready_mark in d, wait):
                break
            if time.monotonic() >= deadline:
                raise ConsoleError("%s: no answer at the new speed" % s.name)
            wait *= 2
        request, answer = self.help_request
        s.write(request)
        s.expect(answer, self.timeout)

    def start(self, settle: bool = True):
        """Ends the console with s: the module goes on into its data phase."""
        s = self.stream
        s.write(b"s")
        got = s.expect(READY, self.timeout)
        if got != b"@000" + READY:
            raise ConsoleError("%s: s answered %r" % (s.name, got))
        self.is_open = False
        if settle:
            time.sleep(START_SETTLE)

    def _code(self, letter: str, got: bytes) -> int:
        m = _CODE.fullmatch(got)
        if not m:
            raise ConsoleError("%s: %s answered %r" % (self.stream.name, letter, got))
        return int(m[1], 16)


MESSAGE_READY = b"Please input!! >"


class MessageConsole(Console):
    """The same dialogue in message mode, the mode meant for people: prompts
    and texts instead of result codes. It is the mode after which the data
    phase reports dropped frames ("@003", "@007")."""

    mode = b"0"
    ready_mark = MESSAGE_READY
    help_request = (b"\r", b"Help : Return\r\n\r\n" + MESSAGE_READY)

    def _ready(self):
        self.stream.expect(MESSAGE_READY, self.timeout)

    def command(self, letter: str, value=None) -> int:
        s = self.stream
        s.write(letter.encode())
        if value is None:
            got = s.expect(MESSAGE_READY, self.timeout)
            if letter == "w":
                if b"FlashROM Write Error!!" in got:
                    return 6
                return 4 if b"FlashROM Erase Error!!" in got else 0
            return 0
        s.expect(b"= ", self.timeout)  # every prompt ends so; the value is read after it
        text = str(value).encode()
        s.write(text + b"\r")
        got = s.expect(MESSAGE_READY, self.timeout)
        if not got.startswith(text + b"\r\n"):
            raise ConsoleError("%s: %s %s answered %r" % (s.name, letter, value, got))
        if letter == "y":  # the command loop shows its help after y
            s.expect(MESSAGE_READY, self.timeout)
        if b"Configration Error!!" in got:
            return 1
        if b"Configration Succeeded!!" in got or (letter == "b" and b"PAN ID: 0x" in got):
            return 0
        raise ConsoleError("%s: %s %s answered %r" % (s.name, letter, value, got))

    def start(self, settle: bool = True):
        s = self.stream
        s.write(b"s")
        s.expect(b"\r\nconfigration end\r\nSystem Start!!\r\n\r\n", self.timeout)
        self.is_open = False
        if settle:
            time.sleep(START_SETTLE)

"""What a module writes, collected as it comes by a reader thread, and read
by waiting for the bytes a caller expects: every dialogue with a module waits
for an answer, never for a time."""
import threading
import time


class KestrelwavesError(Exception):
    """Base of the errors of this package."""


class NoAnswer(KestrelwavesError, TimeoutError):
    """The module did not write what was waited for in time."""


class Inbox(threading.Thread):
    """Collects the bytes that read_chunk() returns; b"" or an OSError means
    the other end closed, None that nothing came this time."""

    def __init__(self, read_chunk):
        super().__init__(daemon=True)
        self.read_chunk = read_chunk
        self.data = bytearray()
        self.cond = threading.Condition()
        self.closed = False
        self.start()

    def run(self):
        while True:
            try:
                chunk = self.read_chunk()
            except (OSError, ValueError, TypeError, AttributeError):  # closed under us
                chunk = b""
            if chunk is None:
                continue
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                self.data += chunk
                self.cond.notify_all()

    def wait_for(self, predicate, timeout: float) -> bool:
        """Waits until predicate(data) holds, the end closes or timeout passes."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while not predicate(self.data):
                left = deadline - time.monotonic()
                if left <= 0 or self.closed:
                    return predicate(self.data)
                self.cond.wait(left)
            return True


class Stream:
    """Reading side of a link to a module: output is consumed up to a position
    by expect() and take(). Subclasses set self.inbox and define write()."""

    name = "module"
    inbox = None
    pos = 0  # output before this has been consumed

    def write(self, data: bytes):
        raise NotImplementedError

    def output(self) -> bytes:
        with self.inbox.cond:
            return bytes(self.inbox.data)

    def expect(self, data: bytes, timeout: float = 5.0) -> bytes:
        """Waits for data after the consumed output; returns what came up to
        its end and consumes it."""
        ok = self.inbox.wait_for(lambda d: d.find(data, self.pos) >= 0, timeout)
        out = self.output()
        if not ok:
            raise NoAnswer("%s: %r did not come within %.1f s; after it printed %r"
                               % (self.name, data, timeout, out[self.pos:][-300:]))
        end = out.find(data, self.pos) + len(data)
        got = out[self.pos:end]
        self.pos = end
        return got

    def wait_for(self, predicate, timeout: float) -> bool:
        """Waits until predicate(unconsumed output) holds."""
        return self.inbox.wait_for(lambda d: predicate(bytes(d[self.pos:])), timeout)

    def take(self, seconds: float = 0.0) -> bytes:
        """Whatever came (within seconds more), consumed."""
        if seconds:
            time.sleep(seconds)
        got = self.output()[self.pos:]
        self.pos += len(got)
        return got

    def set_speed(self, baudrate: int):
        """Follows a UART speed change of the module; nothing to do on pipes."""

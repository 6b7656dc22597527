"""What a module writes, collected as it comes by a reader thread, and read
by waiting for the bytes a caller expects: every dialogue with a module waits
for an answer, never for a time.

A module writes for ever, at up to 92 kB/s: what the host has read is let go
(the last HISTORY bytes stay, for messages), and of what nobody reads only the
last UNREAD_LIMIT bytes are kept; the bytes dropped are counted."""
import threading
import time

UNREAD_LIMIT = 1 << 20  # bytes
HISTORY = 4096  # bytes of read output kept for messages


class KestrelwavesError(Exception):
    """Base of the errors of this package."""


class NoAnswer(KestrelwavesError, TimeoutError):
    """The module did not write what was waited for in time."""


class Inbox(threading.Thread):
    """Collects the bytes that read_chunk() returns; b"" or an OSError means
    the other end closed, None that nothing came this time.

    Positions are counted from the first byte that ever came: data holds the
    bytes from position start on, consumed is where the reader has got to.
    limit: unread bytes kept at most (None: all); history: read bytes kept
    (None: all)."""

    def __init__(self, read_chunk, limit=UNREAD_LIMIT, history=HISTORY):
        super().__init__(daemon=True)
        self.read_chunk = read_chunk
        self.limit = limit
        self.history = history
        self.data = bytearray()
        self.start_at = 0
        self.consumed = 0
        self.dropped = 0  # unread bytes let go beyond the limit
        self.cond = threading.Condition()
        self.closed = False
        self.start()

    @property
    def total(self) -> int:
        """Bytes that came so far."""
        return self.start_at + len(self.data)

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
                if self.limit is not None and self.total - self.consumed > self.limit:
                    lost = self.total - self.consumed - self.limit
                    self.dropped += lost
                    self.consumed += lost
                self._trim()
                self.cond.notify_all()

    def release(self, position: int):
        """The reader has got to position: what lies before it may go."""
        with self.cond:
            self.consumed = max(self.consumed, min(position, self.total))
            self._trim()

    def _trim(self):
        if self.history is None:
            return
        keep_from = self.consumed - self.history
        # In steps, so that a stream of small reads does not copy the buffer each time.
        if keep_from - self.start_at > max(self.history, 65536):
            del self.data[:keep_from - self.start_at]
            self.start_at = keep_from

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

    @property
    def pos(self) -> int:
        """Position up to which the output has been consumed."""
        return self.inbox.consumed if self.inbox else 0

    @pos.setter
    def pos(self, position: int):
        self.inbox.release(position)

    @property
    def dropped(self) -> int:
        """Output bytes let go unread: more than the inbox's limit waited."""
        return self.inbox.dropped

    def write(self, data: bytes):
        raise NotImplementedError

    def output(self) -> bytes:
        """The output kept: the unread bytes and the last ones read."""
        with self.inbox.cond:
            return bytes(self.inbox.data)

    def unread(self) -> bytes:
        with self.inbox.cond:
            return bytes(self.inbox.data[self.inbox.consumed - self.inbox.start_at:])

    def expect(self, data: bytes, timeout: float = 5.0) -> bytes:
        """Waits for data after the consumed output; returns what came up to
        its end and consumes it."""
        inbox = self.inbox
        # Each look searches what came since the last one, not all the unread
        # output again: a long stream would otherwise cost its square.
        scanned = inbox.consumed

        def found(d):
            nonlocal scanned
            start = max(inbox.consumed, scanned - len(data) + 1) - inbox.start_at
            scanned = inbox.total
            return d.find(data, start) >= 0

        inbox.wait_for(found, timeout)
        with inbox.cond:
            at = inbox.consumed - inbox.start_at
            end = inbox.data.find(data, at)
            if end < 0:
                raise NoAnswer("%s: %r did not come within %.1f s; after it printed %r"
                               % (self.name, data, timeout, bytes(inbox.data[at:][-300:])))
            end += len(data)
            got = bytes(inbox.data[at:end])
            inbox.release(inbox.start_at + end)
        return got

    def wait_for(self, predicate, timeout: float) -> bool:
        """Waits until predicate(unconsumed output) holds."""
        inbox = self.inbox
        return inbox.wait_for(lambda d: predicate(bytes(d[inbox.consumed - inbox.start_at:])),
                              timeout)

    def take(self, seconds: float = 0.0) -> bytes:
        """Whatever came (within seconds more), consumed."""
        if seconds:
            time.sleep(seconds)
        got = self.unread()
        self.pos += len(got)
        return got

    def set_speed(self, baudrate: int):
        """Follows a UART speed change of the module; nothing to do on pipes."""

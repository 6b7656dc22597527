"""Client of an emulated module's pin control channel (kestrelwaves
--control PATH): commands and their answers, and the event lines of watched
pins, each with the module time of the change.

    ctl = Control(path)
    ctl.command("watch 11")            # -> "ok"
    ctl.events(11)                     # -> [(True, 1234.567), (False, 1239.001)]
"""
import re
import socket
import threading
import time

from .stream import KestrelwavesError

EVENT = re.compile(r"^pin (\d+) (high|low) at (\d+\.\d{3})$")


class ControlError(KestrelwavesError):
    """The control channel is missing, closed, or gave no answer."""


class Control:
    def __init__(self, path: str, timeout: float = 5.0):
        deadline = time.time() + timeout
        while True:  # the node creates the socket while it starts
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                self.sock.close()
                if time.time() > deadline:
                    raise ControlError("no control channel at %s" % path)
                time.sleep(0.05)
        self.answers = []  # lines that are not events
        self.event_lines = []  # (pin, high, module ms)
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        pending = b""
        while True:
            try:
                chunk = self.sock.recv(4096)
            except OSError:
                chunk = b""
            with self.cond:
                if not chunk:
                    self.closed = True
                    self.cond.notify_all()
                    return
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    text = line.decode()
                    m = EVENT.match(text)
                    if m:
                        self.event_lines.append((int(m[1]), m[2] == "high", float(m[3])))
                    else:
                        self.answers.append(text)
                self.cond.notify_all()

    def command(self, line: str, timeout: float = 5.0) -> str:
        """Sends one command line and returns its answer."""
        with self.cond:
            count = len(self.answers)
        self.sock.sendall(line.encode() + b"\n")
        with self.cond:
            if not self.cond.wait_for(lambda: len(self.answers) > count or self.closed, timeout):
                raise ControlError("no answer to %r" % line)
            if len(self.answers) <= count:
                raise ControlError("the channel closed after %r" % line)
            return self.answers[count]

    def events(self, pin: int, count: int = 0, timeout: float = 5.0):
        """The (high, ms) changes of pin so far; waits until there are count."""
        def mine():
            return [(high, ms) for p, high, ms in self.event_lines if p == pin]
        with self.cond:
            self.cond.wait_for(lambda: len(mine()) >= count, timeout)
            return mine()

    def close(self):
        self.sock.close()

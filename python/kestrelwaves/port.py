"""A module's UART as the host sees it: a serial port (a USB adapter or an
emulated module's pseudo-terminal) or the emulator's TCP UART
(socket://HOST:PORT), read by a thread into an inbox.

Serial ports and TCP need only the standard library (termios, socket).
pyserial, when it is installed, serves what they cannot: other URLs
(rfc2217://, ...) and line speeds that termios has no constant for."""
import os
import select
import socket
import termios
import threading
import tty
from urllib.parse import urlsplit

from .stream import UNREAD_LIMIT, Inbox, KestrelwavesError, Stream

POLL = 0.05  # s: how soon the reader notices close()


def _pyserial(what: str):
    try:
        import serial  # Debian python3-serial, or pip install pyserial
    except ImportError:
        raise KestrelwavesError("%s needs pyserial: apt install python3-serial, or pip install "
                                "pyserial" % what) from None
    return serial


class _Tty:
    """A serial port through termios: raw 8N1, no flow control."""

    def __init__(self, path: str, baudrate: int):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY)
        try:
            tty.setraw(self.fd)
            attrs = termios.tcgetattr(self.fd)
            attrs[2] = (attrs[2] | termios.CLOCAL | termios.CREAD) & ~termios.CRTSCTS
            attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 0, 0
            termios.tcsetattr(self.fd, termios.TCSANOW, attrs)
            self.pseudo = os.ttyname(self.fd).startswith("/dev/pts/")
            self.set_speed(baudrate)
            # poll, not select: a launcher holds a port for each of hundreds of
            # modules, and select takes no descriptor above 1023. The reader
            # sleeps until the line or close() wakes it: a thousand idle ports
            # that woke on a timer would keep the host busy.
            self.wake = os.eventfd(0, os.EFD_NONBLOCK | os.EFD_CLOEXEC)
            self.poller = select.poll()
            self.poller.register(self.fd, select.POLLIN)
            self.poller.register(self.wake, select.POLLIN)
        except BaseException:
            os.close(self.fd)
            raise

    def set_speed(self, baudrate: int):
        constant = getattr(termios, "B%d" % baudrate, None)
        if constant is None:
            if self.pseudo:
                return  # a pseudo-terminal has no line: its speed means nothing
            raise KestrelwavesError("%d bit/s: termios has no such speed here" % baudrate)
        attrs = termios.tcgetattr(self.fd)
        attrs[4] = attrs[5] = constant
        termios.tcsetattr(self.fd, termios.TCSADRAIN, attrs)

    def read(self, closing):
        ready = self.poller.poll()
        if closing.is_set():
            return b""
        if not any(fd == self.fd for fd, _ in ready):
            return None
        return os.read(self.fd, 65536)  # b"" or EIO: the other end closed

    def interrupt(self):
        os.eventfd_write(self.wake, 1)

    def write(self, data: bytes):
        view = memoryview(data)
        while view:
            view = view[os.write(self.fd, view):]
        termios.tcdrain(self.fd)

    def close(self):
        os.close(self.fd)
        os.close(self.wake)


class _Tcp:
    def __init__(self, url: str):
        parts = urlsplit(url)
        if not parts.hostname or not parts.port:
            raise ValueError("%s: socket:// URLs are socket://HOST:PORT" % url)
        self.sock = socket.create_connection((parts.hostname, parts.port), timeout=5.0)
        self.sock.settimeout(POLL)

    def set_speed(self, baudrate: int):
        pass  # no line: the emulator's TCP UART takes bytes at any speed

    def read(self, closing):
        try:
            chunk = self.sock.recv(65536)
        except socket.timeout:
            return b"" if closing.is_set() else None
        return b"" if closing.is_set() else chunk

    def write(self, data: bytes):
        self.sock.sendall(data)

    def close(self):
        self.sock.close()


class _Pyserial:
    def __init__(self, port: str, baudrate: int):
        serial = _pyserial(port)
        if "://" in port:
            self.serial = serial.serial_for_url(port, baudrate=baudrate, timeout=POLL)
        else:
            self.serial = serial.Serial(port, baudrate, timeout=POLL)

    def set_speed(self, baudrate: int):
        self.serial.baudrate = baudrate

    def read(self, closing):
        if closing.is_set() or not self.serial.is_open:
            return b""
        return self.serial.read(max(1, self.serial.in_waiting)) or None

    def write(self, data: bytes):
        self.serial.write(data)
        self.serial.flush()

    def close(self):
        self.serial.close()


def _open(port: str, baudrate: int):
    if port.startswith("socket://"):
        return _Tcp(port)
    if "://" in port:
        return _Pyserial(port, baudrate)
    if getattr(termios, "B%d" % baudrate, None) is None:
        try:
            return _Pyserial(port, baudrate)
        except KestrelwavesError:
            pass  # a pseudo-terminal takes any speed: termios will say if this is none
    return _Tty(port, baudrate)


class Port(Stream):
    def __init__(self, port: str, baudrate: int = 115200, unread_limit: int = UNREAD_LIMIT):
        self.name = port
        self.baudrate = baudrate
        self._closing = threading.Event()
        self._line = _open(port, baudrate)
        self.inbox = Inbox(lambda: self._line.read(self._closing), limit=unread_limit)

    def write(self, data: bytes):
        self._line.write(bytes(data))

    def set_speed(self, baudrate: int):
        self._line.set_speed(baudrate)
        self.baudrate = baudrate

    def close(self):
        if self._closing.is_set():
            return
        self._closing.set()
        interrupt = getattr(self._line, "interrupt", None)
        if interrupt:
            interrupt()
        self.inbox.join(1.0)
        self._line.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

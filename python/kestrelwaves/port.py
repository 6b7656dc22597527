"""A module's UART as the host sees it: a serial port (a USB adapter or an
emulated module's pseudo-terminal) or the emulator's TCP UART
(socket://HOST:PORT), read by a thread into an inbox."""
from .stream import Inbox, Stream


class Port(Stream):
    def __init__(self, port: str, baudrate: int = 115200):
        import serial  # Debian python3-serial; imported here so frames need no pyserial

        self.name = port
        if "://" in port:
            self.serial = serial.serial_for_url(port, baudrate=baudrate, timeout=0.05)
        else:
            self.serial = serial.Serial(port, baudrate, timeout=0.05)
        self.pos = 0
        self.inbox = Inbox(self._read)

    def _read(self):
        if not self.serial.is_open:
            return b""
        return self.serial.read(max(1, self.serial.in_waiting)) or None

    def write(self, data: bytes):
        self.serial.write(bytes(data))
        self.serial.flush()

    def set_speed(self, baudrate: int):
        self.serial.baudrate = baudrate

    def close(self):
        self.serial.close()
        self.inbox.join(1.0)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False

#!/usr/bin/env python3
"""A host program configures the module over its pseudo-terminal in real time:
it opens the console, chooses simple mode, sets a few values, reads the result
codes, starts the module with s and sees the data phase run."""
import os
import subprocess
import sys
import tempfile
import time

import serial  # Debian python3-serial


class Dialogue:
    def __init__(self, port):
        self.port = port
        self.seen = b""

    def expect(self, wanted: bytes, timeout: float = 3.0):
        """Reads until exactly `wanted` has come after what was read before."""
        got = b""
        deadline = time.time() + timeout
        while len(got) < len(wanted) and time.time() < deadline:
            got += self.port.read(len(wanted) - len(got))
        self.seen += got
        if got != wanted:
            raise AssertionError("expected %r\n  got %r\n  after %r" % (wanted, got, self.seen))

    def send(self, data: bytes):
        self.port.write(data)
        self.port.flush()

    def command(self, letter: bytes, value: bytes, code: bytes):
        self.send(letter)
        self.expect(b"@>>>")
        self.send(value + b"\r")
        self.expect(value + b"\r\n" + code + b"@>>>")


def run(binary: str, tmp: str) -> None:
    link = os.path.join(tmp, "node1")
    node = subprocess.Popen([binary, "--uart", "pty:" + link, "--wait-for-host",
                             "--flash", os.path.join(tmp, "node1.flash"), "--run-for", "15000"],
                            cwd=tmp, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        banner = node.stderr.readline().decode()
        if "UART on" not in banner or not os.path.islink(link):
            raise AssertionError("no pty announced: " + banner)
        port = serial.Serial(link, 115200, timeout=0.2)
        d = Dialogue(port)
        d.expect(b"\r\nFlashROM Initialize Succeeded!!\r\n\r\n"
                 b"\r\nSetting menu display = CR (wait for 10 seconds)\r\n")
        d.send(b"\r")
        d.expect(b"\r\nCommand I/F MODE [0:Message Mode  1:Simple Mode] ?= ")
        d.send(b"1\r")
        d.expect(b"1\r\n@STA@>>>")
        d.command(b"a", b"15", b"@000")
        d.command(b"a", b"27", b"@001")
        d.command(b"j", b"256", b"@001")
        # Sleep after every pass, woken by the timer every 500 ms: the data
        # phase then reports itself.
        d.command(b"l", b"1", b"@000")
        d.command(b"m", b"2", b"@000")
        d.command(b"n", b"1", b"@000")
        d.send(b"?")
        d.expect(b"@>>>")
        d.send(b"s")
        d.expect(b"@000@>>>")
        started = time.time()
        d.expect(b"\r\n Wake UP!\r\n", timeout=3.0)
        d.expect(b"\r\n Wake UP!\r\n", timeout=3.0)
        # Two wakes half a second apart: the first is at most a sleep away.
        elapsed = time.time() - started
        if not 0.4 <= elapsed <= 2.5:
            raise AssertionError("two wakes took %.2f s" % elapsed)
        port.close()
    finally:
        node.terminate()
        status = node.wait(timeout=5)
    if status != 0:
        raise AssertionError("node did not end cleanly on SIGTERM: status %d" % status)


def main() -> int:
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        try:
            run(binary, tmp)
        except AssertionError as e:
            print(e)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A real serial client opens the module's pseudo-terminal, as a host program
opens a USB serial adapter, and reads the start-up texts."""
import os
import subprocess
import sys
import tempfile
import time

import serial  # Debian python3-serial

EXPECTED = (b"\r\nFlashROM Initialize Succeeded!!\r\n\r\n"
            b"\r\nSetting menu display = CR (wait for 10 seconds)\r\n")


def main() -> int:
    binary = os.path.abspath(sys.argv[1])
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "node1")
        node = subprocess.Popen([binary, "--uart", "pty:" + link, "--wait-for-host",
                                 "--run-for", "20000", "--air", "none"],
                                cwd=tmp, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # The program names the terminal on standard error once it exists.
            banner = node.stderr.readline().decode()
            if "UART on" not in banner or not os.path.islink(link):
                print("no pty announced:", banner)
                return 1
            port = serial.Serial(link, 115200, timeout=0.2)
            got = b""
            deadline = time.time() + 5
            while len(got) < len(EXPECTED) and time.time() < deadline:
                got += port.read(256)
            if got != EXPECTED:
                print("start-up texts differ:\n  expected %r\n  got      %r" % (EXPECTED, got))
                return 1
            port.close()
        finally:
            node.terminate()
            status = node.wait(timeout=5)
        if status != 0:
            print("node did not end cleanly on SIGTERM: status", status)
            return 1
        if os.path.lexists(link):
            print("the link to the pty was left behind")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

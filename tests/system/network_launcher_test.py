#!/usr/bin/env python3
"""The main job: tools/network.py brings up a network whose modules are
configured through their consoles, and what is typed into one module comes
out of the others, whole."""
import os
import signal
import subprocess
import sys
import tempfile
import time

import serial  # Debian python3-serial


def main() -> int:
    root, bindir = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory() as tmp:
        links = os.path.join(tmp, "node")
        net = subprocess.Popen([sys.executable, os.path.join(root, "tools", "network.py"),
                                "--nodes", "3", "--bin", bindir, "--links", links],
                               stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        try:
            lines = []
            deadline = time.time() + 60
            while not lines or not lines[-1].startswith(b"Open a module"):
                line = net.stdout.readline()
                if not line or time.time() > deadline:
                    print("the network did not come up:", lines)
                    return 1
                lines.append(line)
            ports = [serial.Serial(links + str(n), 115200, timeout=0.2) for n in (1, 2, 3)]
            message = bytes(range(256)) * 2
            ports[0].write(message)
            for n in (1, 2):
                got = b""
                deadline = time.time() + 10
                while len(got) < len(message) and time.time() < deadline:
                    got += ports[n].read(600)
                if got != message:
                    print("node %d got %d bytes, %r..." % (n + 1, len(got), got[:40]))
                    return 1
        finally:
            net.send_signal(signal.SIGINT)
            status = net.wait(timeout=10)
        if status != 0:
            print("the launcher ended with status", status)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

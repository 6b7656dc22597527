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

from kestrelwaves import Module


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
            modules = [Module(links + str(n)) for n in (1, 2, 3)]
            message = bytes(range(256)) * 2
            modules[0].write(message)
            for n in (1, 2):
                got = modules[n].read(len(message), timeout=10)
                if got != message:
                    print("node %d got %d bytes, %r..." % (n + 1, len(got), got[:40]))
                    return 1
            for m in modules:
                m.close()
        finally:
            net.send_signal(signal.SIGINT)
            status = net.wait(timeout=10)
        if status != 0:
            print("the launcher ended with status", status)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

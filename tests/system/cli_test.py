#!/usr/bin/env python3
"""The node program's command line: a bad option or value is one clear line on
standard error and exit status 2; --help works; signals end a run cleanly."""
import os
import signal
import subprocess
import sys
import tempfile
import time

BAD = [
    ["--node", "0"], ["--node", "x"], ["--node", "65536"], ["--uart", "serial"],
    ["--uart", "tcp:0"], ["--uart", "tcp:localhost:"], ["--config-pin", "middle"],
    ["--clock", "fast"], ["--eui64", "0123"], ["--eui64", "0123456789ABCDEG"],
    ["--run-for", "-1"], ["--run-for", "soon"],
    ["--no-such-option"],
]


START = b"Kestrelwaves auto start!!\r\n\r\n"


def main() -> int:
    binary = os.path.abspath(sys.argv[1])
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        for args in BAD:
            p = subprocess.run([binary, "--uart", "stdio"] + args, cwd=tmp, capture_output=True,
                               stdin=subprocess.DEVNULL, timeout=10)
            lines = p.stderr.decode().splitlines()
            if p.returncode != 2 or len(lines) != 1 or p.stdout:
                failures.append("%s: status %d, stderr %r, stdout %r"
                                % (args, p.returncode, p.stderr, p.stdout[:40]))
        p = subprocess.run([binary, "--help"], capture_output=True, timeout=10)
        if p.returncode != 0 or b"--uart" not in p.stdout:
            failures.append("--help: status %d" % p.returncode)
        for sig in (signal.SIGINT, signal.SIGTERM):
            node = subprocess.Popen([binary, "--uart", "stdio", "--config-pin", "low",
                                     "--air", "none"], cwd=tmp,
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            # The signal comes in the data phase, once the start texts are out.
            started = b""
            deadline = time.time() + 10
            while START not in started and time.time() < deadline:
                chunk = node.stdout.read1(256)
                if not chunk:
                    break
                started += chunk
            node.send_signal(sig)
            try:
                rest, _ = node.communicate(timeout=5)
            except subprocess.TimeoutExpired:
                node.kill()
                failures.append("%s did not end the run" % sig.name)
                continue
            out = started + rest
            if node.returncode != 0 or not out.endswith(START):
                failures.append("%s: status %d, output tail %r" % (sig.name, node.returncode,
                                                                   out[-40:]))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

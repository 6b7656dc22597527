#!/usr/bin/env python3
"""The run's token: the launcher gives a new one to the air and the modules of
each run in their environment, which other users cannot read, and on no
command line, which they can; the air then takes no Join without it."""
import os
import re
import socket
import struct
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import Launch  # noqa: E402

from emulator import run_cases  # noqa: E402
from kestrelwaves.net.programs import TOKEN_VARIABLE  # noqa: E402


def paced_pair(tmp: str) -> str:
    """A network file of two modules in virtual time paced to the wall clock."""
    path = os.path.join(tmp, "net.yaml")
    with open(path, "w") as f:
        f.write("clock: {mode: virtual, speed: 1}\nmodules:\n")
        for n in (1, 2):
            f.write("  - node: %d\n    uart: %s\n" % (n, os.path.join(tmp, "n%d" % n)))
    return path


def environ(pid: int) -> dict:
    with open("/proc/%d/environ" % pid, "rb") as f:
        pairs = [e.decode(errors="replace").split("=", 1) for e in f.read().split(b"\0") if e]
    return dict(p for p in pairs if len(p) == 2)


def a_launched_run_shares_a_token_no_command_line_shows(args):
    tokens = []
    for _ in range(2):
        with tempfile.TemporaryDirectory() as tmp:
            net = Launch(args, tmp, paced_pair(tmp))
            try:
                net.wait_ready()
                children = net.children()
                assert len(children) == 3, children  # the air and two modules
                seen = {environ(pid).get(TOKEN_VARIABLE) for pid, _ in children}
                assert len(seen) == 1 and None not in seen, seen
                token = seen.pop()
                assert re.fullmatch(r"[0-9a-f]{32}", token), token
                for pid, cmd in children:
                    assert not any(token in word for word in cmd), cmd
                    assert os.stat("/proc/%d/environ" % pid).st_mode & 0o077 == 0
                assert TOKEN_VARIABLE not in os.environ or os.environ[TOKEN_VARIABLE] != token
                tokens.append(token)
                # The run has started: nobody else joins, not even with it.
                port = int(re.search(r"time master on tcp 127\.0\.0\.1:(\d+)",
                                     net.stdout()).group(1))
                try:
                    s = socket.create_connection(("127.0.0.1", port), timeout=10)
                except ConnectionRefusedError:
                    pass
                else:
                    s.sendall(b"KV\x01\x00" + struct.pack("<IQ", 2 + len(token), 0) +
                              struct.pack("<H", 7) + token.encode())
                    assert s.recv(64) == b""
                    s.close()
                status = net.interrupt()
            finally:
                net.close()
            assert status == 0, net.stderr()
    assert tokens[0] != tokens[1], tokens


if __name__ == "__main__":
    sys.exit(run_cases([a_launched_run_shares_a_token_no_command_line_shows]))

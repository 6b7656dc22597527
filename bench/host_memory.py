#!/usr/bin/env python3
"""Memory of a host program that reads a module for long: a stand-in module
on TCP (the emulator's socket:// UART) writes MB megabytes as fast as the
host takes them, and the host reads them with Module.read. Prints the host's
peak resident memory (VmHWM) before and after, and the bytes its inbox holds
at the end. A host that keeps everything grows by the stream's size.

Usage: bench/host_memory.py [--mb 64] [--library python]
  --library: the folder the kestrelwaves package is imported from
"""
import argparse
import os
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WRITER = """
import socket, sys
server = socket.socket(); server.bind(("127.0.0.1", 0)); server.listen(1)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
block = bytes(range(256)) * 256
for _ in range(int(sys.argv[1]) * 16):
    conn.sendall(block)
conn.close()
"""


def peak_kib() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--mb", type=int, default=64, help="megabytes the module writes")
    ap.add_argument("--library", default=os.path.join(ROOT, "python"))
    args = ap.parse_args()
    sys.path.insert(0, os.path.abspath(args.library))
    from kestrelwaves import Module

    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(args.mb)], stdout=subprocess.PIPE,
                              text=True)
    port = int(writer.stdout.readline())
    before = peak_kib()
    total = args.mb << 20
    got = 0
    started = time.monotonic()
    with Module("socket://127.0.0.1:%d" % port, timeout=10) as m:
        # What the host is too slow for is dropped (counted) beyond the inbox's limit.
        while got + getattr(m, "dropped", 0) < total:
            chunk = m.read(65536, timeout=10)
            if not chunk:
                break
            got += len(chunk)
        held = len(m.port.inbox.data)
        dropped = getattr(m, "dropped", 0)
    writer.wait()
    peak = peak_kib()
    print("read %.1f MB in %.1f s (%.1f MB dropped unread); host peak memory %d -> %d MiB "
          "(+%d MiB); inbox holds %d KiB"
          % (got / 2**20, time.monotonic() - started, dropped / 2**20, before >> 10, peak >> 10,
             (peak - before) >> 10, held >> 10))
    return 0 if got + dropped == total else 1


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The UART on TCP: one client at a time, on loopback; a client that leaves
makes room for the next one."""
import os
import socket
import subprocess
import sys
import tempfile
import time

START = b"\r\nFlashROM Initialize Succeeded!!\r\n\r\n\r\nSetting menu display"


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read_until(sock, text: bytes, timeout: float = 5.0) -> bytes:
    sock.settimeout(0.2)
    got = b""
    deadline = time.time() + timeout
    while text not in got and time.time() < deadline:
        try:
            chunk = sock.recv(512)
        except socket.timeout:
            continue
        if not chunk:
            break
        got += chunk
    return got


def main() -> int:
    binary = os.path.abspath(sys.argv[1])
    port = free_port()
    with tempfile.TemporaryDirectory() as tmp:
        node = subprocess.Popen([binary, "--uart", "tcp:%d" % port, "--wait-for-host",
                                 "--air", "none"], cwd=tmp, stdin=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            deadline = time.time() + 5
            while True:
                try:
                    first = socket.create_connection(("127.0.0.1", port), timeout=1)
                    break
                except OSError:
                    if time.time() > deadline:
                        print("nobody listens on port", port)
                        return 1
                    time.sleep(0.05)
            got = read_until(first, b"Setting menu display")
            if not got.startswith(START):
                print("first client got", got)
                return 1
            # Open the console and choose message mode: the module answers this client.
            first.sendall(b"\r")
            if b"?= " not in read_until(first, b"?= "):
                print("no mode question")
                return 1
            first.close()
            second = socket.create_connection(("127.0.0.1", port), timeout=1)
            time.sleep(0.3)
            second.sendall(b"0\r")
            got = read_until(second, b"\r\n", timeout=5)
            if not got.startswith(b"0\r\n"):
                print("second client got", got)
                return 1
            second.close()
        finally:
            node.terminate()
            node.wait(timeout=5)
    return 0


if __name__ == "__main__":
    sys.exit(main())

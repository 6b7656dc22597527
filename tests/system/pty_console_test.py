#!/usr/bin/env python3
"""A host program configures the module over its pseudo-terminal in real time:
it opens the console, chooses simple mode, sets a few values, reads the result
codes, starts the module with s and sees the data phase run."""
import os
import subprocess
import sys
import tempfile
import time

from kestrelwaves import Module, SettingRefused

START = (b"\r\nFlashROM Initialize Succeeded!!\r\n\r\n"
         b"\r\nSetting menu display = CR (wait for 10 seconds)\r\n")


def refused(m: Module, **setting) -> int:
    try:
        m.configure(check=False, **setting)
    except SettingRefused as e:
        return e.code
    raise AssertionError("%r was accepted" % setting)


def run(binary: str, tmp: str) -> None:
    link = os.path.join(tmp, "node1")
    node = subprocess.Popen([binary, "--uart", "pty:" + link, "--wait-for-host",
                             "--flash", os.path.join(tmp, "node1.flash"), "--run-for", "15000",
                             "--air", "none"],
                            cwd=tmp, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        banner = node.stderr.readline().decode()
        if "UART on" not in banner or not os.path.islink(link):
            raise AssertionError("no pty announced: " + banner)
        with Module(link, timeout=3.0) as m:
            m.port.wait_for(lambda d: len(d) >= len(START), 3.0)
            if not m.port.output().startswith(START):
                raise AssertionError("start-up texts: %r" % m.port.output())
            assert refused(m, channel=27) == 1
            assert refused(m, timer_cycle=256) == 1
            # Sleep after every pass, woken by the timer every 500 ms: the data
            # phase then reports itself.
            m.configure(channel=15, sleep_mode="timer", sleep_time=2, sleep=1)
            started = time.time()
            m.port.expect(b"\r\n Wake UP!\r\n", timeout=3.0)
            m.port.expect(b"\r\n Wake UP!\r\n", timeout=3.0)
            # Two wakes half a second apart: the first is at most a sleep away.
            # (The period itself is checked in virtual time, by a transcript.)
            elapsed = time.time() - started
            if elapsed < 0.4:
                raise AssertionError("two wakes took only %.2f s" % elapsed)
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

#!/usr/bin/env python3
"""Node programs in real time on a host that holds them up: a module stopped
for longer than its watchdog period (SIGSTOP, a debugger, an overloaded host)
goes on where it was instead of resetting, and says so once."""
import re
import signal
import sys
import threading
import time

from kestrelwaves import emulator
from kestrelwaves.emulator import Net

STALL_LINE = "the host did not run the module for"


def a_stopped_busy_module_goes_on_without_a_reset(args):
    with Net(args) as net:
        net.start_air()
        a = net.start_node(1, config_pin="high")
        b = net.start_node(2, config_pin="high", eui64="024B570000000002")
        a.configure([("c", 1), ("e", 2)])
        b.configure([("c", 2), ("e", 1)])
        b.take()
        # b writes what comes at the line rate to its host: busy on the UART
        # most of the time, where its watchdog counts.
        done = threading.Event()

        def write():
            k = 0
            while not done.is_set():
                a.write(b"".join(b"%07d\n" % (k + i) for i in range(12)))
                k += 12
                time.sleep(0.01)

        writer = threading.Thread(target=write)
        writer.start()
        try:
            assert b.wait_for(lambda d: len(d) >= 2000, 30)
            b.proc.send_signal(signal.SIGSTOP)
            time.sleep(3.0)
            b.proc.send_signal(signal.SIGCONT)
            time.sleep(0.5)
        finally:
            done.set()
            writer.join()
        while b.take(0.5):
            pass  # until the stream has gone through
        # Still in the data phase: what a sends now comes out of b.
        a.write(b"after the stall\n")
        assert b.wait_for(lambda d: b"after the stall\n" in d, 5), (
            b.output()[b.pos:][-300:], a.output()[-300:], a.stderr()[-2000:], b.stderr()[-2000:],
            "status of b: %s" % b.proc.poll())
        assert "watchdog reset" not in b.stderr(), b.stderr()
        # The stop is reported once. A loaded machine may hold a module up for
        # a quarter of a second now and then, which it reports too; the stop's
        # report says at least 2.75 s (3 s less the quarter of a second that
        # may have passed before it unreported).
        stalls = [float(s) for s in re.findall(STALL_LINE + r" ([0-9.]+) s", b.stderr())]
        assert len([s for s in stalls if s >= 2.5]) == 1, b.stderr()


if __name__ == "__main__":
    sys.exit(emulator.run_cases([a_stopped_busy_module_goes_on_without_a_reset]))

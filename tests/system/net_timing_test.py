#!/usr/bin/env python3
"""Node programs in real time on a host that holds them up: a module stopped
for longer than its watchdog period (SIGSTOP, a debugger, an overloaded host)
goes on where it was instead of resetting, and says so once; a stream at the
UART's line rate goes through although the host wakes the modules late; an
idle module sleeps until something happens."""
import os
import re
import signal
import sys
import threading
import time

import emulator
from emulator import Net, NoAnswer

STALL_LINE = "the host did not run the module for"
RING_RECOVERY = b"UART latest pointer(rxHead)"
DROP_REPORT = b"@003@>>>"
LINE_RATE = 115200 / 10  # bytes per second, 8N1


def start_pair(net):
    net.start_air()
    a = net.start_node(1, config_pin="high")
    b = net.start_node(2, config_pin="high", eui64="024B570000000002")
    a.configure([("c", 1), ("e", 2)])
    b.configure([("c", 2), ("e", 1)])
    return a, b


def voluntary_switches(proc) -> int:
    with open("/proc/%d/status" % proc.pid) as f:
        return int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", f.read(), re.M)[1])


def an_idle_module_sleeps_until_something_happens(args):
    """It wakes for its keep-alive to the air (once a second) and the air's
    answer; a module that woke on a fixed period would show that period."""
    with Net(args) as net:
        a, b = start_pair(net)
        time.sleep(0.5)
        before = [voluntary_switches(n.proc) for n in (a, b)]
        time.sleep(4.0)
        wakes = [(voluntary_switches(n.proc) - v) / 4.0 for n, v in zip((a, b), before)]
        # A keep-alive and its answer a second, and slack for one at the edges.
        assert max(wakes) <= 3.0, "wake-ups a second: %s" % wakes


def a_stream_at_the_line_rate_goes_through(args):
    """Five seconds of numbered records written as fast as the line takes
    them: at least 99 % arrive, and every gap is one that the sender announced
    (a ring recovery or a frame dropped after its last attempt). A host that
    wakes a module late must not make its UART interrupt starve the main loop."""
    count = int(LINE_RATE * 5 / 8)
    data = b"".join(b"%07d\n" % i for i in range(count))
    with Net(args) as net:
        a, b = start_pair(net)
        time.sleep(0.3)
        a.take()
        b.take()
        a.write(data)
        # The sender's frames go in order: after the last record only a moment
        # for anything behind it; a lost last record leaves a quiet second.
        try:
            came = b.expect(b"%07d\n" % (count - 1), 10)
            b.wait_quiet(0.2)
        except NoAnswer:
            came = b""
            b.wait_quiet(1.0)
        came += b.take()
        got = [int(r) for r in re.findall(rb"(?<![0-9])([0-9]{7})\n", came)]
        sender = a.take()
    seen = sorted(set(r for r in got if r < count))
    gaps = sum(1 for i, r in enumerate(seen) if r != (seen[i - 1] + 1 if i else 0))
    gaps += 1 if seen and seen[-1] != count - 1 else 0
    announced = sender.count(RING_RECOVERY) + sender.count(DROP_REPORT)
    print("stream at the line rate: %d of %d records, %d gaps, %d announced"
          % (len(seen), count, gaps, announced), flush=True)
    assert gaps <= announced, "%d gaps, %d announced" % (gaps, announced)
    # A sanitizer build runs the firmware too slowly to keep up with the line.
    if not os.environ.get("KW_SANITIZED"):
        assert len(seen) >= 0.99 * count, "%d of %d records arrived" % (len(seen), count)


# Beside the line-rate stream, a heavily loaded host can leave this module's
# backlog too long to drain: nothing of this script runs beside it.
@emulator.alone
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
        # Still in the data phase: what a sends now comes out of b. A loaded
        # host can pause the stream for half a second with more of it still in
        # a's ring: the line comes behind that, so b fails only when it writes
        # nothing new for 5 s before the line has come.
        a.write(b"after the stall\n")
        seen = -1
        while not b.wait_for(lambda d: b"after the stall\n" in d, 5):
            assert len(b.output()) > seen, (
                b.output()[b.pos:][-300:], a.output()[-300:], a.stderr()[-2000:],
                b.stderr()[-2000:], "status of b: %s" % b.proc.poll())
            seen = len(b.output())
        assert "watchdog reset" not in b.stderr(), b.stderr()
        # The stop is reported once. A loaded machine may hold a module up for
        # a quarter of a second now and then, which it reports too; the stop's
        # report says at least 2.75 s (3 s less the quarter of a second that
        # may have passed before it unreported).
        stalls = [float(s) for s in re.findall(STALL_LINE + r" ([0-9.]+) s", b.stderr())]
        assert len([s for s in stalls if s >= 2.5]) == 1, b.stderr()


if __name__ == "__main__":
    sys.exit(emulator.run_cases([a_stream_at_the_line_rate_goes_through,
                                 an_idle_module_sleeps_until_something_happens,
                                 a_stopped_busy_module_goes_on_without_a_reset], at_once=2))

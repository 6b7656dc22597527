#!/usr/bin/env python3
"""The launcher's Ctrl-C handler against a main thread that waits on its
flag: signals at random moments, one at a time, each must be taken at once.
A flag that takes a lock in the handler hangs within a few hundred of them."""
import os
import random
import signal
import sys
import threading
import time

from kestrelwaves.net.launcher import Launcher
from kestrelwaves.net.parts import STOPPING

SIGNALS = 2000


def main() -> int:
    entered = [0.0]

    def handler(*args):
        entered[0] = time.monotonic()
        Launcher._stop_signal(*args)
        entered[0] = 0.0

    def watch():
        while True:
            time.sleep(0.2)
            if entered[0] and time.monotonic() - entered[0] > 2.0:
                print("FAIL: the stop handler hangs", flush=True)
                os._exit(1)

    old = signal.signal(signal.SIGALRM, handler)
    threading.Thread(target=watch, daemon=True).start()
    rng = random.Random(1)
    try:
        for _ in range(SIGNALS):
            STOPPING.clear()
            signal.setitimer(signal.ITIMER_REAL, rng.uniform(0.00005, 0.0005))
            deadline = time.monotonic() + 5.0
            while not STOPPING.wait(0.00001):
                if time.monotonic() > deadline:
                    print("FAIL: the flag was never set", flush=True)
                    return 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
        STOPPING.clear()
    print("ok   %d stop signals taken while the main thread waited" % SIGNALS)
    return 0


if __name__ == "__main__":
    sys.exit(main())

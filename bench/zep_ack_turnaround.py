#!/usr/bin/env python3
"""How soon a module acknowledges a frame of other ZEP software, in real time:
the air medium, one module and a board of another stack (python/kestrelwaves/
zep_peer.py) that sends acknowledged unicast frames and times each
acknowledgement from its send to its arrival. The PHY's acknowledgement wait,
which such software keeps, is 864 us. See bench/README.md.

    python3 bench/zep_ack_turnaround.py [--frames 200]

Uses build/host/kestrelwaves and build/host/kestrelwaves-air (tools/setup.sh).
"""
import argparse
import os
import statistics
import sys
import time
from types import SimpleNamespace

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "python"))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import emulator  # noqa: E402
from kestrelwaves.frames import module_frame  # noqa: E402
from zep_peer import PEER, ZepPeer  # noqa: E402

ACK_WAIT_MS = 0.864


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--frames", type=int, default=200)
    build = os.path.join(ROOT, "build", "host")
    args = SimpleNamespace(node=os.path.join(build, "kestrelwaves"),
                           air=os.path.join(build, "kestrelwaves-air"))
    opts = ap.parse_args()
    with emulator.Net(args) as net:
        air = net.start_air()
        node = net.start_node(1)
        node.wait_started()
        peer = ZepPeer(air.port)
        try:
            peer.hello()
            times, retries = [], 0
            for i in range(opts.frames):
                time.sleep(0.005)  # our acknowledgement has left the air
                sent, took = peer.send_acknowledged(
                    module_frame(b"ping %03d" % i, dst=1, src=PEER, seq=i & 0xFF))
                retries += sent - 1
                times.append(1000 * took)
        finally:
            peer.close()
    times.sort()
    within = sum(t <= ACK_WAIT_MS for t in times)
    print("acknowledgements of %d frames: median %.3f ms, 90th percentile %.3f ms, "
          "longest %.3f ms; %d within %.3f ms; %d frames sent again"
          % (len(times), statistics.median(times), times[int(0.9 * len(times))], times[-1],
             within, ACK_WAIT_MS, retries))


if __name__ == "__main__":
    main()

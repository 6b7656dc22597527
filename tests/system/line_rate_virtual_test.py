#!/usr/bin/env python3
"""A Discharge stream at the full line rate in virtual time: two modules (1 to
2, simple mode, default record), node 1's host writing numbered 8-byte records
without a pause for 5 s. Virtual time charges the chip's CPU cost, so what
arrives is the chip's own figure, the same in every run: all of it, in order,
once, and no ring recovery. bench/cpu_calibration/line_rate.py models the
same from the cycle counts.

A change of these figures needs a reason: a slower send path or ring copy
(the byte loop before the word copy lost 768 of the 7 200 records here), or a
new fit of the CPU cost."""
import re
import sys

import emulator
import virtual_network_test as vnet

SECONDS = 5
LINE_RATE = 11520  # bytes a second, 115200 bit/s 8N1
START_MS = 1000
RECORDS = LINE_RATE * SECONDS // 8
RECOVERY = b"UART latest pointer(rxHead) is the same as a UART Reading pointer(rxRdptr)."


def the_chip_carries_the_full_line_rate(args):
    stream = b"".join(b"%07d\n" % i for i in range(RECORDS))
    network = {
        1: vnet.console([("c", 1), ("e", 2)])
        + [(START_MS, "".join("\\x%02x" % b for b in stream))],
        2: vnet.console([("c", 2), ("e", 1)]),
    }
    capture, outputs, _ = vnet.run_network(args, network, START_MS + SECONDS * 1000 + 1000,
                                           timeout=110)
    received = vnet.data_phase(outputs[2])
    sent = {stream[i:i + 8] for i in range(0, len(stream), 8)}
    got = set(re.findall(rb"\d{7}\n", received))
    delivered, missing = len(got & sent), len(sent - got)
    assert (delivered, missing) == (7200, 0), (delivered, missing)
    assert received == stream, "out of order or twice: %r" % received[:80]
    assert RECOVERY not in outputs[1], outputs[1][-200:]
    # Every frame acknowledged at its first transmission: each byte went on
    # the air once.
    frames = [p for _, p in vnet.pcap_records(capture) if len(p) > 25 and p[7:9] == b"\x01\x00"]
    assert sum(len(p[23:-2]) for p in frames) == len(stream), len(frames)


if __name__ == "__main__":
    sys.exit(emulator.run_cases([the_chip_carries_the_full_line_rate]))

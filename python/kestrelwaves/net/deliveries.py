"""Delivery figures of a run, host to host: for each module whose host sends
(input:) to a module whose host output is kept (output:), the records it
offered (its input lines, or in Frame mode the data of its host frames) and
what of them the receiver wrote: delivered, missing, twice, and the latency
from the record's write to its last byte's arrival where both are timed.

Records are told apart by their bytes: the same bytes offered n times are
delivered when they appear n times in the receiver's output, in any order; a
copy beyond that counts as twice. What the receiver adds (a line end, a
header) lies between records and does not matter."""
import math
import statistics

from ..settings import TRANSFER_MODES

EVERYONE = 0xFFFF
FRAME = TRANSFER_MODES["frame"]


def records(m, sent):
    """(destination, data, time) of each record the module's host offered:
    sent is [(time or None, bytes)] as written."""
    destination = m.value("destination")
    out = []
    for at, data in sent:
        if m.value("transfer_mode") != FRAME:
            if data:
                out.append((destination, data, at))
            continue
        # "@@", length, destination (0: the configured one), course, data
        if len(data) < 8 or data[:2] != b"@@" or not 1 <= data[2] <= len(data) - 7:
            continue
        to = int.from_bytes(data[3:5], "big")
        out.append((to or destination, data[7:7 + data[2]], at))
    return out


def percentile(values, share: float):
    """The nearest-rank percentile of a non-empty list."""
    ordered = sorted(values)
    return ordered[max(0, math.ceil(share * len(ordered)) - 1)]


class Output:
    """What a receiver's host got: the bytes, and when each piece came
    ([(end offset, time)]), or no times."""

    def __init__(self, data: bytes, pieces=None):
        self.data = data
        self.pieces = pieces

    def time_of(self, end: int):
        """When the byte before offset end came, or None."""
        for offset, at in self.pieces or ():
            if offset >= end:
                return at
        return None


def occurrences(data: bytes, record: bytes):
    """The end offsets of the non-overlapping copies of record in data."""
    ends, at = [], data.find(record)
    while at >= 0:
        ends.append(at + len(record))
        at = data.find(record, at + len(record))
    return ends


def stream(sender, receiver, offered, output: Output, scale: float = 1.0):
    """The figures of one stream: offered is [(data, time)]; scale turns the
    times' unit into ms of module time."""
    by_data = {}
    for data, at in offered:
        by_data.setdefault(data, []).append(at)
    delivered = twice = 0
    latencies = []
    for data, times in by_data.items():
        ends = occurrences(output.data, data)
        delivered += min(len(ends), len(times))
        twice += max(0, len(ends) - len(times))
        for at, end in zip(times, ends):
            came = output.time_of(end)
            if at is not None and came is not None:
                latencies.append((came - at) * scale)
    figures = {"sender": sender.node, "receiver": receiver.node, "offered": len(offered),
               "delivered": delivered, "missing": len(offered) - delivered, "twice": twice,
               "latency_median_ms": None, "latency_p99_ms": None}
    if latencies:
        figures["latency_median_ms"] = round(statistics.median(latencies), 3)
        figures["latency_p99_ms"] = round(percentile(latencies, 0.99), 3)
    return figures


def streams(net, sent, outputs, scale: float = 1.0):
    """Every stream of the network: sent maps a node to what its host wrote
    ([(time or None, bytes)]), outputs a node to its Output."""
    out = []
    for s in net.modules:
        if s.node not in sent:
            continue
        got = records(s, sent[s.node])
        for r in net.modules:
            if r is s or r.node not in outputs:
                continue
            offered = [(data, at) for to, data, at in got if to in (r.value("address"), EVERYONE)]
            if offered:
                out.append(stream(s, r, offered, outputs[r.node], scale))
    return out

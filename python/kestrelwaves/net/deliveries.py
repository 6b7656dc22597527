"""Delivery figures of a run, host to host: for each module whose host sends
(input:) to a module whose host output is kept (output:), the records it
offered (its input lines, or in Frame mode the data of its host frames) and
what of them the receiver wrote: delivered, missing, twice, and the latency
from the record's write to its last byte's arrival where both are timed.

Records are told apart by their bytes: the same bytes offered n times are
delivered when they appear n times in what the receiver wrote from that
sender, in any order; a copy beyond that counts as twice. A module may send a
record in pieces, one frame each, and the receiver writes each piece as a
payload: its framing (a line end, the six-byte or text header) is taken off
and the payloads of one sender joined before the records are looked for.
Only the six-byte header names the sender; without it, every payload may be
any sender's, so pieces of two senders that interleave are not told apart."""
import math
import re
import statistics

from ..settings import TRANSFER_MODES

EVERYONE = 0xFFFF
FRAME = TRANSFER_MODES["frame"]
DISCHARGE = TRANSFER_MODES["discharge"]
LINE_END = b"\r\n"
TEXT_HEADER = re.compile(rb"Len=[0-9a-f]+ RSSI=-\d+ PAN=[0-9a-f]+ Recive Address=[0-9a-f]*Data=")


def payloads(r, data: bytes):
    """(source address or None, payload, its end offset in data) of what the
    receiver r wrote, its framing taken off as its settings make it."""
    header = 0 if r.value("transfer_mode") == DISCHARGE else r.value("rssi_output")
    line_end = r.value("line_end") == 1
    if header == 1:  # length, RSSI, PAN, source: each payload framed exactly
        out, at = [], 0
        while at + 6 <= len(data):
            n = data[at]
            end = at + 6 + n
            out.append((int.from_bytes(data[at + 4:at + 6], "big"), data[at + 6:end],
                        min(end, len(data))))
            at = end + (len(LINE_END) if line_end and data.startswith(LINE_END, end) else 0)
        return out
    pieces, at = [], 0
    ends = [m.end() for m in re.finditer(re.escape(LINE_END), data)] if line_end else []
    for end in ends + ([len(data)] if not ends or ends[-1] < len(data) else []):
        body = data[at:end - len(LINE_END)] if end in ends else data[at:end]
        if header == 2:
            body = TEXT_HEADER.sub(b"", body)
        pieces.append((None, body, end - (len(LINE_END) if end in ends else 0)))
        at = end
    return pieces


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


class Joined:
    """The payloads a receiver wrote from one sender, joined, with where
    each byte lay in its output (for the time it came)."""

    def __init__(self, parts):
        self.data = b"".join(p for p, _ in parts)
        self.spans = []  # (joined end, output end)
        at = 0
        for p, end in parts:
            at += len(p)
            self.spans.append((at, end))

    def output_end(self, joined_end: int) -> int:
        for end, out_end in self.spans:
            if end >= joined_end:
                return out_end - (end - joined_end)
        return joined_end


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
    mine = sender.value("address")
    got = payloads(receiver, output.data)
    joined = Joined([(p, end) for source, p, end in got if source in (None, mine)])
    # A line end the receiver adds cannot be told from one a record holds.
    split = receiver.value("line_end") == 1 and not (
        receiver.value("transfer_mode") != DISCHARGE and receiver.value("rssi_output") == 1)
    by_data = {}
    for data, at in offered:
        by_data.setdefault(data.replace(LINE_END, b"") if split else data, []).append(at)
    delivered = twice = 0
    latencies = []
    for data, times in by_data.items():
        ends = occurrences(joined.data, data) if data else []
        delivered += min(len(ends), len(times))
        twice += max(0, len(ends) - len(times))
        for at, end in zip(times, ends):
            came = output.time_of(joined.output_end(end))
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

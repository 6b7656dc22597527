"""Counting what modules write against what the air carried, for tests of
emulated networks in real time.

Every expected delivery must come exactly once. When an acknowledgement
comes too late (a loaded machine stalls the receiving process), the sender
sends the frame again; the receiver drops the repeat, so a chunk written
twice is a fault, however often the air carried it.

Reading stops at a barrier, not after a time: the sender sends a marker after
the data under test, and everything a receiver wrote before the marker is
what the data made it write. A marker goes out only after every attempt of
the frames before it (the transmit queue is first in, first out).
"""
import time

from kestrelwaves.frames import parse_zep


def drain(sniffer):
    """Reads every datagram already waiting at a fake module, without waiting."""
    sniffer.keep_alive()  # or the air forgets it after a few seconds
    try:
        while sniffer.take(0) is not None:
            pass
    finally:
        sniffer.sock.setblocking(True)


def heard(sniffer):
    """Every data frame (dict) the sniffer has had so far."""
    drain(sniffer)
    out = []
    for raw in sniffer.received:
        got = parse_zep(raw)
        if got and got[0] == "data" and got[1]["psdu"]:
            out.append(got[1])
    return out


def link_data(psdu: bytes) -> bytes:
    """The data a module's frame carries: its link header's length field tells."""
    return psdu[23:23 + psdu[15]] if len(psdu) >= 24 else b""


def is_data(frame) -> bool:
    return frame["psdu"][0] & 7 == 1


def transmissions(sniffer, device: int, data: bytes) -> int:
    """How often device has put a data frame carrying data on the air."""
    return sum(1 for f in heard(sniffer)
               if f["device"] == device and is_data(f) and link_data(f["psdu"]) == data)


def sent_chunks(sniffer, device: int, data: bytes):
    """The frames in which device sent data, in order, each with how often it
    went on the air: [(chunk, transmissions)]. A module sends the bytes its host
    wrote in more than one frame when they reach it in more than one piece.
    Empty when the air never carried data whole."""
    distinct = []  # [(sequence number, data), transmissions]; a retry follows its frame
    for f in heard(sniffer):
        if f["device"] == device and is_data(f):
            key = (f["psdu"][2], link_data(f["psdu"]))
            if distinct and distinct[-1][0] == key:
                distinct[-1][1] += 1
            else:
                distinct.append([key, 1])
    for i in range(len(distinct)):
        joined, j = b"", i
        while j < len(distinct) and len(joined) < len(data) and data.startswith(
                joined + distinct[j][0][1]):
            joined += distinct[j][0][1]
            j += 1
        if joined == data and data:
            return [(key[1], n) for key, n in distinct[i:j]]
    return []


def wait_heard(sniffer, predicate, timeout: float = 5.0):
    """Waits until predicate(frames heard so far) holds; returns the frames."""
    deadline = time.time() + timeout
    while True:
        frames = heard(sniffer)
        if predicate(frames):
            return frames
        left = deadline - time.time()
        if left <= 0:
            raise AssertionError("the sniffer did not hear what was waited for; it heard:\n"
                                 + sniffer.log())
        sniffer.take(min(left, 0.5))


def copies(got: bytes, want: bytes):
    """How many copies of want make up got exactly; None if got is anything else."""
    if not want:
        return 0 if not got else None
    n = len(got) // len(want)
    return n if got == want * n else None


def check_chunks(what: str, got: bytes, chunks) -> int:
    """got must be the data of each chunk once, in order (chunks as
    sent_chunks, each with how often the air carried it). Returns how many
    deliveries got holds."""
    want = b"".join(c for c, _ in chunks)
    if not chunks:
        raise AssertionError("%s: wrote %r; the air never carried it whole" % (what, got))
    pos = total = 0
    for data, sent in chunks:
        n = 0
        while got.startswith(data, pos):
            pos += len(data)
            n += 1
        if n == 0:
            break
        total += n
        if n > 1:
            raise AssertionError("%s: %r delivered %d times (the air carried it %d times); a "
                                 "repeat must be dropped" % (what, data, n, sent))
    if n == 0 or pos != len(got):
        raise AssertionError("%s: wrote %r, expected %r once" % (what, got, want))
    return total


def check_once(what: str, got: bytes, want: bytes, sent: int = 1) -> int:
    """got must be want exactly once, however often the air carried it (sent).
    Returns the number of copies."""
    return check_chunks(what, got, [(want, sent)] if want else [])


def check_as_sent(what: str, got: bytes, sniffer, device: int, want: bytes) -> int:
    """got must be want, sent by device in one frame or more, each delivered
    once."""
    chunks = sent_chunks(sniffer, device, want)
    if not chunks:
        raise AssertionError("%s: wrote %r; the air never carried %r whole" % (what, got, want))
    return check_chunks(what, got, chunks)


class Reader:
    """What one module writes, read from barrier to barrier. Given the sniffer
    (where a marker's output is the data of its frame), a repeated marker is
    left out only as often as the air carried it again."""

    def __init__(self, node, sniffer=None):
        self.node = node
        self.name = node.name
        self.sniffer = sniffer
        self.stale = set()  # outputs of earlier markers, which a retry may repeat
        self.repeats = 0  # how many such copies the last until() left out
        self.written = {}  # copies of each marker written so far (with a sniffer)

    def _count(self, marker: bytes):
        self.written[marker] = self.written.get(marker, 0) + 1
        if self.sniffer is None:
            return
        n = self.written[marker]

        def carried(frames):
            return sum(1 for f in frames if is_data(f) and link_data(f["psdu"]) == marker)
        # The air sends the sniffer its copy when it sends the receiver its own.
        try:
            wait_heard(self.sniffer, lambda fs: carried(fs) >= n, 2.0)
        except AssertionError:
            raise AssertionError("%s: marker %r written %d times, but the air carried it %d "
                                 "times:\n%s" % (self.name, marker, n,
                                                 carried(heard(self.sniffer)),
                                                 self.sniffer.log())) from None

    def until(self, markers, timeout: float = 3.0) -> bytes:
        """Waits for the first of the markers' outputs and returns what came
        before it; copies of earlier markers at its start are left out."""
        ok = self.node.wait_for(lambda d: any(m in d for m in markers), timeout)
        if not ok:
            raise AssertionError("%s: no marker %r came within %.1f s; it wrote %r" % (
                self.name, markers, timeout, self.node.unread()[-300:]))
        pending = self.node.unread()
        _, first = min((pending.find(m), m) for m in markers if m in pending)
        got = self.node.expect(first, 0)[:-len(first)]
        self._count(first)
        self.repeats = 0
        while True:
            old = [m for m in self.stale if got.startswith(m)]
            if not old:
                return got
            self._count(old[0])
            got = got[len(old[0]):]
            self.repeats += 1


def barrier(send_marker, readers, timeout: float = 3.0, attempts: int = 3):
    """Sends a marker with send_marker(i), which returns what each reader will
    write for it (bytes for all, or a dict by reader), and returns what each
    reader wrote before it. A marker lost on the way (a collision, a full
    receive queue) is sent again."""
    outputs = {r: [] for r in readers}
    before = {}
    for i in range(attempts):
        out = send_marker(i)
        for r in readers:
            outputs[r].append(out if isinstance(out, bytes) else out[r])
        for r in readers:
            if r in before:
                continue
            try:
                before[r] = r.until(outputs[r], timeout)
            except AssertionError:
                if i == attempts - 1:
                    raise
        if len(before) == len(readers):
            break
    for r in readers:
        r.stale.update(outputs[r])
    return [before[r] for r in readers]

#!/usr/bin/env python3
"""End to end over the air medium in virtual time, in Frame mode, with
course appointment and with timer frames: node programs configured over
their consoles, what they write and what the air's capture shows, exact in
every run. The CTS line and the wake pin are in net_pins_test.py."""
import struct
import sys

import emulator
import virtual_net
from kestrelwaves.frames import host_frame
from virtual_net import Script, console, data_phase

# From the data phase (some 400 ms into the run) to 2500 ms: a frame a cycle, the first
# a cycle after the start.
TIMER_FRAMES = 7


class Sent:
    """The fields of a sniffed frame, by their place in the PSDU."""

    def __init__(self, frame):
        p = frame["psdu"]
        self.fcf, self.seq = p[0], p[2]
        self.dst, self.src = struct.unpack("<HH", p[5:9])
        self.course1, self.course2 = struct.unpack(">HH", p[9:13])
        self.step, self.hops, self.length = p[13], p[14], p[15]
        self.payload = p[23:23 + self.length]

    def __eq__(self, other):
        return self.__dict__ == other.__dict__

    def __repr__(self):
        return repr(self.__dict__)


def fields(frame) -> Sent:
    return Sent({"psdu": frame.psdu})


def frame_mode_host_frames_and_rejected_starts(args):
    network = {
        1: Script(console([("c", 1), ("e", 3), ("x", 2)]), eui64="024B570000000001"),
        2: Script(console([("c", 2), ("x", 2)]), eui64="024B570000000002"),
        3: Script(console([("c", 3), ("x", 2)]), eui64="024B570000000003"),
    }
    cases = [  # host frame, receivers, destination, frame control, course, step
        (host_frame(b"unicast", 2, 0xFFFF), (2,), 2, 0x61, 0xFFFF, 1),
        (host_frame(b"to all", 0xFFFF, 0x1234), (2, 3), 0xFFFF, 0x41, 0x1234, 2),
        (host_frame(b"default", 0x0000, 0x00FF), (3,), 3, 0x61, 0x00FF, 1),
    ]
    rejected = [  # host bytes, what the sender's host gets
        (b"@X", b"@002@>>>"),  # second byte not "@"
        (b"X", b"@002@>>>"),  # first byte not "@"
        (b"@@\x00", b""),  # length 0: reset without a word
        (b"@@\x5d", b""),  # length 93, above 92
    ]
    t = 1000
    for frame, *_ in cases:
        network[1].lines.append((t, frame))
        t += 300
    # After each rejected start the ring starts afresh: the next host frame
    # goes out whole, with the next sequence number, nothing before it.
    goods = [host_frame(b"after %d" % i, 2, 0xFFFF) for i in range(len(rejected))]
    for (text, _), good in zip(rejected, goods):
        network[1].lines += [(t, text), (t + 400, good)]
        t += 800
    run = virtual_net.run(args, network, t)
    sent = [fields(f) for f in run.data(1)]
    want = [(frame[7:], dst, fcf, course, step) for frame, _, dst, fcf, course, step in cases]
    want += [(good[7:], 2, 0x61, 0xFFFF, 1) for good in goods]
    assert [(s.payload, s.dst, s.fcf, s.course1, s.step) for s in sent] == want, sent
    assert all((s.src, s.course2, s.length) == (1, s.course1, len(s.payload)) for s in sent)
    assert [s.seq for s in sent] == [(sent[0].seq + i) & 0xFF for i in range(len(sent))], sent
    # Every unicast acknowledged at once: nothing sent twice.
    assert len(run.acks()) == len(sent) - 1, run.frames
    for node in (2, 3):
        got = b"".join(frame[7:] for frame, receivers, *_ in cases if node in receivers)
        if node == 2:
            got += b"".join(good[7:] for good in goods)
        assert data_phase(run.outputs[node]) == got, (node, run.outputs[node])
    assert data_phase(run.outputs[1]) == b"".join(a for _, a in rejected), run.outputs[1]


def course_appointment_relay_over_a_middle_module(args):
    # 1 and 3 cannot hear each other; 2 hears both. Where node 1 never hears
    # node 2's acknowledgements it sends each original three times: the
    # relay takes the repeats for what they are, and carries each text once.
    texts = (b"over 2", b"again")
    network = {
        1: Script(console([("c", 1), ("x", 2)])
                  + [(1000 + 400 * i, host_frame(t, 2, 3)) for i, t in enumerate(texts)]),
        2: Script(console([("c", 2), ("x", 2), ("f", 2)]), eui64="024B570000000002"),
        3: Script(console([("c", 3), ("x", 2), ("f", 2)]), eui64="024B570000000003"),
    }
    for back_loss, attempts in ((0, 1), (1, 3)):
        topology = "1 > 2 -45\n2 > 1 -45 %g\n2 3 -45\n" % back_loss
        run = virtual_net.run(args, network, 2000, topology=topology)
        assert data_phase(run.outputs[3]) == b"".join(texts), run.outputs[3]
        for n in (1, 2):
            assert data_phase(run.outputs[n]) == b"", (n, run.outputs[n])
        originals = [fields(f) for f in run.data(1)]
        copies = [fields(f) for f in run.data(2)]
        assert [o.payload for o in originals] == [t for t in texts for _ in range(attempts)]
        assert [c.payload for c in copies] == list(texts), run.frames
        for o, c in zip(originals[::attempts], copies):
            assert (o.dst, o.src, o.course1, o.course2, o.step) == (2, 1, 3, 3, 2), o
            # One step on: to course address 2 with step 1, from the relay, with
            # the sequence number after that of the original.
            assert (c.dst, c.src, c.course1, c.course2, c.step) == (3, 2, 3, 3, 1), c
            assert c.seq == (o.seq + 1) & 0xFF and c.fcf == 0x61 and c.hops == o.hops, (o, c)
        # 3 acknowledges each copy, 2 each original it heard (not a repeat that
        # came while it sent its copy).
        assert [a.seq for a in run.acks() if a.device == 3] == [c.seq for c in copies]
        by_two = [a.seq for a in run.acks() if a.device == 2]
        if attempts == 1:
            assert by_two == [o.seq for o in originals], run.frames
        else:
            assert set(by_two) == {o.seq for o in originals}, run.frames


def timer_frames_carry_the_eui64_every_cycle(args):
    eui64 = "0123456789ABCDEF"
    cycle_ms = 250
    network = {1: Script(console([("c", 1), ("e", 2), ("j", cycle_ms), ("k", 1)]), eui64=eui64),
               2: Script(console([("c", 2)]), eui64="024B570000000002")}
    run = virtual_net.run(args, network, 2500)
    eui = bytes.fromhex(eui64)
    sent = [fields(f) for f in run.data(1)]
    # From the data phase (some 400 ms) to the end of the run: a frame each cycle.
    assert len(sent) == TIMER_FRAMES, len(sent)
    assert all(s.payload == eui and s.dst == 2 and s.length == 8 for s in sent), sent
    assert data_phase(run.outputs[2]) == eui * len(sent), run.outputs[2]
    assert len(run.acks()) == len(sent), run.frames
    # The cycle counts from the end of the sender's own send wait (some 18 ms
    # for an acknowledged frame, 100 ms at most): the same for each frame,
    # give or take the backoff it draws (at most 7 slots of 320 us).
    times = [f.end_us for f in run.data(1)]
    gaps = [(b - a) / 1000 for a, b in zip(times, times[1:])]
    assert all(cycle_ms < g < cycle_ms + 100 for g in gaps), gaps
    assert max(gaps) - min(gaps) < 7 * 0.32, gaps
    assert data_phase(run.outputs[1]) == b"", run.outputs[1]


if __name__ == "__main__":
    sys.exit(emulator.run_cases([frame_mode_host_frames_and_rejected_starts,
                                 course_appointment_relay_over_a_middle_module,
                                 timer_frames_carry_the_eui64_every_cycle]))

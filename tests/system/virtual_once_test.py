#!/usr/bin/env python3
"""Every message once, in virtual time, seeded and exact: over a link that
loses frames (a lost acknowledgement makes the sender transmit again), and
along a line of multi-hop relays that hear each other's copies."""
import collections
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from virtual_network_test import console, data_phase, pcap_records, run_network  # noqa: E402

import emulator  # noqa: E402

RETRIES = 3  # the default: three transmissions of a frame


def messages(n):
    return [b"msg %02d" % i for i in range(n)]


def is_data(psdu):
    return len(psdu) > 5 and psdu[0] & 7 == 1


def is_ack(psdu):
    return len(psdu) == 5 and psdu[0] & 7 == 2


def payload(psdu):
    # PSDU: 9-byte MAC header, 14-byte link header (data length at 15), data, FCS.
    return psdu[23:23 + psdu[15]]


def check_once_in_order(out, sent, at_least):
    """out is messages of sent, each at most once and in the order sent."""
    got = re.findall(rb"msg \d\d", out)
    assert b"".join(got) == out, out
    order = [sent.index(m) for m in got]
    assert order == sorted(set(order)), got
    assert len(got) >= at_least, got


def a_lossy_link_delivers_every_message_at_most_once(args):
    texts = messages(40)
    script = [(1000 + 250 * i, t.decode()) for i, t in enumerate(texts)]
    network = {1: console([("c", 1), ("e", 2)]) + script, 2: console([("c", 2)])}
    for seed in (7, 11, 23):
        capture, outputs, _ = run_network(args, network, 1000 + 250 * len(texts) + 500,
                                          topology="1 2 -45 0.3\n", seed=seed)
        records = [p for _, p in pcap_records(capture)]
        # Node 2 acknowledges what it receives: a sequence number acknowledged
        # twice is a frame that reached it twice.
        acks = collections.Counter(p[2] for p in records if is_ack(p))
        repeats = sum(1 for n in acks.values() if n > 1)
        print("seed %d: %d data frames, %d frames received twice or more"
              % (seed, sum(1 for p in records if is_data(p)), repeats), flush=True)
        assert repeats > 0, "seed %d lost no acknowledgement" % seed
        # All three transmissions of a frame lost: 2.7 % of the messages.
        check_once_in_order(data_phase(outputs[2]), texts, len(texts) - 6)


def a_line_of_relays_carries_each_message_once(args):
    # Six modules in a line, each hearing only its neighbours; node 1 sends to
    # node 6 by multi-hop with hop counter 6, everything else by default.
    texts = messages(10)
    network = {1: console([("c", 1), ("e", 6), ("d", 6), ("f", 1)])
               + [(1500 + 1000 * i, t.decode()) for i, t in enumerate(texts)]}
    for n in range(2, 7):
        network[n] = console([("c", n), ("f", 1)])
    topology = "".join("%d %d -60\n" % (n, n + 1) for n in range(1, 6))
    capture, outputs, _ = run_network(args, network, 1500 + 1000 * len(texts), timeout=120,
                                      topology=topology)
    assert data_phase(outputs[6]) == b"".join(texts), data_phase(outputs[6])
    # Each copy keeps the source and loses one from the hop counter: the
    # counter tells who sent it (6 node 1, 5 node 2, ... 2 node 5).
    data = [p for _, p in pcap_records(capture) if is_data(p)]
    sent = collections.Counter((payload(p), p[14]) for p in data)
    print("%d data frames for %d messages" % (len(data), len(texts)), flush=True)
    for (text, hop), n in sorted(sent.items()):
        assert text in texts and 2 <= hop <= 6, (text, hop, n)
        assert n <= RETRIES, "%r with hop counter %d went %d times" % (text, hop, n)
    assert len(data) <= len(texts) * 5 * RETRIES, len(data)


if __name__ == "__main__":
    sys.exit(emulator.run_cases([a_lossy_link_delivers_every_message_at_most_once,
                                 a_line_of_relays_carries_each_message_once]))

#!/usr/bin/env python3
"""A module's timeline in virtual time does not depend on when its time master
grants: the same network, granted only where needed, every module every round,
or every grant split in two, gives byte-identical captures and UART outputs;
and none on the channel (a Unix socket on one machine, TCP across)."""
import os
import re
import subprocess
import sys
import tempfile

import emulator
from kestrelwaves.net.programs import air_command, air_listening, write_topology

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench"))
import virtual_speed  # noqa: E402
from virtual_network_test import console, output_of, pcap_records, start_node  # noqa: E402

SCHEDULES = ("needed", "everyone", "halved")

NETWORKS = {  # name: (scripts per node, topology, run ms)
    # Unicast both ways, acknowledged.
    "pair": ({1: console([("c", 1), ("e", 2)]) + [(1000, "one to two"), (1400, "again")],
              2: console([("c", 2), ("e", 1)]) + [(1200, "two to one")]},
             "1 2 -40\n", 2000),
    # One sends to all, four hear it; two of them answer it at once.
    "broadcast": ({1: console([("c", 1), ("e", 0xFFFF)]) + [(1000, "to all"), (1300, "more")],
                   2: console([("c", 2), ("e", 1)]) + [(1000, "2 here")],
                   3: console([("c", 3), ("e", 1)]) + [(1000, "3 here")],
                   4: console([("c", 4), ("e", 0xFFFF)]),
                   5: console([("c", 5), ("e", 0xFFFF)])},
                  None, 2000),
    # 1 - 2 - 3 - 4, the middle ones relay: each end reaches the other.
    "chain": ({1: console([("c", 1), ("e", 4), ("d", 4)]) + [(1000, "1 to 4")],
               2: console([("c", 2), ("f", 1)]),
               3: console([("c", 3), ("f", 1)]),
               4: console([("c", 4), ("e", 1), ("d", 4)]) + [(1500, "4 to 1")]},
              "1 2 -45\n2 3 -45\n3 4 -45\n", 2500),
    # Two pairs on channels 11 and 15 that hear each other's frames: a module
    # waiting on one channel is not woken for a frame of the other.
    "channels": ({1: console([("c", 1), ("e", 2)]) + [(1000, "one to two"), (1400, "again")],
                  2: console([("c", 2), ("e", 1)]) + [(1200, "two to one")],
                  3: console([("c", 3), ("e", 4), ("a", 15)]) + [(1100, "3 to 4"), (1500, "more")],
                  4: console([("c", 4), ("e", 3), ("a", 15)]) + [(1300, "4 to 3")]},
                 None, 2000),
    # Frames and acknowledgements lost on the way: retries, and a drop.
    "lossy": ({1: console([("c", 1), ("e", 2)], mode=0)
               + [(2000 + 150 * i, "frame %d" % i) for i in range(8)],
               2: console([("c", 2), ("e", 1)]) + [(2100, "back")]},
              "1 2 -50 0.4\n", 3500),
}


SPINS = "grants), waited for in a short spin on this machine"


def run(args, schedule, scripts, topology, run_ms, host="127.0.0.1", air_cpus=None):
    """(capture, {node: UART output}, number of grants, whether the air said its
    modules spin) of one run. Modules told of 127.0.0.1 take the air's Unix
    socket; of 127.0.0.2, TCP. air_cpus: the cores the air may run on."""
    with tempfile.TemporaryDirectory() as work:
        pcap = os.path.join(work, "air.pcap")
        cmd = air_command(args.air, 0, "virtual", len(scripts), run_for=run_ms, seed=7,
                          pcap=pcap,
                          topology=write_topology(work, topology) if topology else None,
                          extra=["--grant-rounds", schedule, "--bind", host])
        narrow = (lambda: os.sched_setaffinity(0, air_cpus)) if air_cpus else None
        air = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, preexec_fn=narrow)
        port = None
        for line in air.stderr:
            port = air_listening(line)
            if port is not None:
                break
        nodes = {n: start_node(args, work, n, port, lines, host) for n, lines in scripts.items()}
        outputs = {}
        for n, p in nodes.items():
            _, err = p.communicate(timeout=60)
            assert p.returncode == 0, (n, p.returncode, err)
            outputs[n] = output_of(p)
        rest = air.stderr.read()
        assert air.wait(timeout=30) == 0, rest
        grants = int(re.search(r"after \d+ rounds \((\d+) grants\)", rest).group(1))
        with open(pcap, "rb") as f:
            return f.read(), outputs, grants, SPINS in rest


def outputs_do_not_depend_on_the_grants(args):
    for name, (scripts, topology, run_ms) in NETWORKS.items():
        runs = {s: run(args, s, scripts, topology, run_ms) for s in SCHEDULES}
        capture, outputs = runs["needed"][:2]
        data = [p for _, p in pcap_records(capture) if len(p) > 5]
        assert data, name  # the network did talk
        for schedule in SCHEDULES[1:]:
            other, other_outputs = runs[schedule][:2]
            assert other == capture, (name, schedule, pcap_records(capture),
                                      pcap_records(other))
            assert other_outputs == outputs, (name, schedule, outputs, other_outputs)
        # Splitting every grant doubles the module-rounds at least; granting
        # only where needed saves some against granting everyone.
        grants = {s: runs[s][2] for s in SCHEDULES}
        assert grants["needed"] < grants["everyone"] < grants["halved"], (name, grants)
        print("%s: %d frames; grants %s" % (name, len(data), grants))


def outputs_do_not_depend_on_the_channel(args):
    # On one machine with a core for the air and each module, both sides spin
    # briefly before they sleep; over TCP, or with fewer cores, they do not.
    # None of it changes a byte.
    scripts, topology, run_ms = NETWORKS["chain"]
    local = run(args, "needed", scripts, topology, run_ms)
    tcp = run(args, "needed", scripts, topology, run_ms, host="127.0.0.2")
    assert tcp[:3] == local[:3], (pcap_records(local[0]), pcap_records(tcp[0]))
    assert not tcp[3]
    cpus = sorted(os.sched_getaffinity(0))
    assert local[3] == (len(cpus) > len(scripts)), (local[3], len(cpus))
    few = run(args, "needed", scripts, topology, run_ms, air_cpus=cpus[:len(scripts)])
    assert few[:3] == local[:3] and not few[3]


def a_busy_network_takes_few_rounds(args):
    # The bench's 10 busy modules: 1 450 rounds and 9 138 grants in 10 s of module
    # time (3 137 and 31 370 with a turnaround's lookahead and every module granted
    # every round). Both are functions of the network: a bound, not a timing.
    _, status, failed, _, (rounds, grants), _ = virtual_speed.run(
        os.path.dirname(args.node), 10, True, 10)
    assert status == 0 and failed == 0, (status, failed)
    assert rounds <= 1500 and grants <= 9500, (rounds, grants)


if __name__ == "__main__":
    sys.exit(emulator.run_cases([outputs_do_not_depend_on_the_grants,
                                 outputs_do_not_depend_on_the_channel,
                                 a_busy_network_takes_few_rounds]))

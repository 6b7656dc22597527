#!/usr/bin/env python3
"""What the air process writes besides its statistics: a capture it cannot
write is refused at start or, once the disk is full, said once while the
frames still go; the per-link statistics, whole on SIGUSR2 before the report
that follows, add up to the report's."""
import csv
import os
import resource
import signal
import subprocess
import sys
import time

import emulator
from emulator import FakeModule, Net, pipe_inbox
from kestrelwaves.frames import data_frame
from kestrelwaves.net.programs import air_command, air_listening, parse_report


def start_air(args, extra=(), limit=None, **kw):
    """The air on a free port; limit: the largest file it may write (bytes),
    beyond which a write fails (EFBIG) instead of killing it."""
    def limited():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    proc = subprocess.Popen(air_command(args.air, 0, seed=1, extra=extra, **kw),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, restore_signals=limit is None,
                            preexec_fn=limited if limit else None)
    err = pipe_inbox(proc.stderr)
    assert err.wait_for(lambda d: b"listening on" in d and d.endswith(b"\n"), 5), err.data
    port = next(p for p in map(air_listening, bytes(err.data).decode().splitlines())
                if p is not None)
    return proc, err, port


def capture_write_errors(args):
    with Net(args) as net:
        done = subprocess.run(air_command(args.air, 0, pcap="/dev/full"), capture_output=True,
                              timeout=5)
        assert done.returncode != 0 and done.stderr == (b"kestrelwaves-air: cannot write the "
                                                        b"capture /dev/full: No space left on "
                                                        b"device\n"), done
        pcap = os.path.join(net.path, "air.pcap")
        proc, err, port = start_air(args, limit=400, pcap=pcap)
        a, b = FakeModule(port, 1), FakeModule(port, 2)
        try:
            for seq in range(20):
                a.send_frame(data_frame(0x1234, 2, 1, seq, b"frame %02d" % seq))
            assert len(b.frames(1.0)) == 20  # the air carries on
            proc.terminate()
            proc.wait(timeout=5)
        finally:
            a.close()
            b.close()
            proc.kill()
        err.wait_for(lambda d: False, 0.2)
        said = bytes(err.data).decode()
        line = ("kestrelwaves-air: the capture %s: File too large; frames from here on are not "
                "captured\n" % pcap)
        assert said.count(line) == 1, said
        assert os.path.getsize(pcap) <= 400


def link_statistics_on_sigusr2(args):
    with Net(args) as net:
        links = os.path.join(net.path, "links.tsv")
        proc, err, port = start_air(args, extra=("--topology", write(net.path)),
                                    link_stats=links)
        fakes = {n: FakeModule(port, n) for n in (1, 2, 3)}
        try:
            for seq in range(30):
                fakes[1].send_frame(data_frame(0x1234, 0xFFFF, 1, seq, b"to all"))
            fakes[3].send_frame(data_frame(0x1234, 0xFFFF, 3, 99, b"three"))
            fakes[2].frames(1.0)
            fakes[3].frames(0.2)
            proc.send_signal(signal.SIGUSR2)
            assert err.wait_for(lambda d: b"dropped datagrams:" in d and d.endswith(b"\n"), 5)
            with open(links, newline="") as f:  # whole by the time the report came
                rows = {(int(r["transmitter"]), int(r["receiver"])): r
                        for r in csv.DictReader(f, delimiter="\t")}
            report = parse_report(bytes(err.data).decode())
            assert sorted(rows) == [(1, 2), (1, 3), (3, 1)], rows
            for node in (1, 2, 3):
                mine = [r for (_, to), r in rows.items() if to == node]
                assert sum(int(r["heard"]) for r in mine) == report["nodes"][node]["delivered"]
                assert sum(int(r["lost"]) for r in mine) == report["nodes"][node]["lost"]
            one_two, one_three = rows[(1, 2)], rows[(1, 3)]
            assert int(one_two["heard"]) == 30 and int(one_two["rssi_sum"]) == -45 * 30, one_two
            heard, lost = int(one_three["heard"]), int(one_three["lost"])
            assert heard + lost == 30 and 3 <= lost <= 27, one_three  # half of them lost
            assert int(one_three["rssi_sum"]) == -70 * heard, one_three
            time.sleep(0.1)
            assert proc.poll() is None  # SIGUSR2 does not end it
        finally:
            for f in fakes.values():
                f.close()
            proc.terminate()
            proc.wait(timeout=5)


def write(folder: str) -> str:
    path = os.path.join(folder, "topology.txt")
    with open(path, "w") as f:
        f.write("1 2 -45\n1 3 -70 0.5\n")
    return path


if __name__ == "__main__":
    sys.exit(emulator.run_cases([capture_write_errors, link_statistics_on_sigusr2], at_once=2))

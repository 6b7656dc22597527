#!/usr/bin/env python3
"""kestrelwaves-net as a user meets it: a network comes up, Ctrl-C removes
everything it made, and a part that fails ends the launcher with that part's
own message."""
import csv
import json
import os
import pty
import re
import signal
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from launch import LAUNCHER, ROOT, Launch, gone, local_example  # noqa: E402

from kestrelwaves import Module  # noqa: E402
from emulator import free_tcp_port, run_cases  # noqa: E402
from virtual_network_test import pcap_records  # noqa: E402


def two(tmp: str, air: str = "", **uart) -> str:
    path = os.path.join(tmp, "net-%d.yaml" % len(os.listdir(tmp)))
    with open(path, "w") as f:
        f.write(air + "modules:\n")
        for n in (1, 2):
            f.write("  - node: %d\n    uart: %s\n    settings: {destination: %d}\n"
                    % (n, uart.get("n%d" % n, os.path.join(tmp, "n%d" % n)), 3 - n))
    return path


def ctrl_c_leaves_nothing(args):
    """Ctrl-C or SIGTERM, on a ready network with a pty and a TCP module, in
    virtual (the default) and in real time."""
    for stop, clock in ((signal.SIGINT, ""), (signal.SIGTERM, "clock: real\n")):
        with tempfile.TemporaryDirectory() as tmp:
            port = free_tcp_port()
            net = Launch(args, tmp, two(tmp, clock, n2="tcp:%d" % port))
            try:
                net.wait_ready()
                table = net.stdout()
                for row in ("module  address  destination  mode       port",
                            "1       1        2            discharge  %s/n1" % tmp,
                            "2       2        1            discharge  tcp 127.0.0.1:%d" % port):
                    assert row in table, table
                one, two_ = Module(os.path.join(tmp, "n1")), Module("socket://127.0.0.1:%d" % port)
                one.write(b"over tcp")
                assert two_.read(8, timeout=10) == b"over tcp"
                one.close()
                two_.close()
                pids = [pid for pid, _ in net.children()]
                assert len(pids) == 3, net.children()  # the air and two modules
                assert os.path.islink(os.path.join(tmp, "n1"))
                net.proc.send_signal(stop)
                status = net.wait_exit()
            finally:
                net.close()
            assert status == 0, (stop, status, net.stderr())
            assert all(gone(pid) for pid in pids), [p for p in pids if not gone(p)]
            assert net.left_behind() == [], net.left_behind()
            assert not os.path.lexists(os.path.join(tmp, "n1"))


def module_that_does_not_end(args):
    """Stopped by a signal of its own, a module does not end when asked: the
    launcher kills it and removes the link and lock it left."""
    with tempfile.TemporaryDirectory() as tmp:
        net = Launch(args, tmp, two(tmp, "clock: real\n"))
        try:
            net.wait_ready()
            link = os.path.join(tmp, "n1")
            stuck = [pid for pid, cmd in net.children() if "pty:" + link in cmd]
            assert len(stuck) == 1, net.children()
            os.kill(stuck[0], signal.SIGSTOP)
            status = net.interrupt()
        finally:
            net.close()
        assert status == 0, (status, net.stderr())
        assert "kestrelwaves-net: node 1 did not end when asked; killed it\n" in net.stderr(), \
            net.stderr()
        assert gone(stuck[0])
        assert net.left_behind() == [], net.left_behind()
        assert [f for f in os.listdir(tmp) if f.startswith("n1")] == [], os.listdir(tmp)


def ctrl_c_while_starting(args):
    """Stopped while 50 modules start (once the air, half of them or all of them
    run) and are configured: nothing is left."""
    for children in (1, 26, 51):
        with tempfile.TemporaryDirectory() as tmp:
            net = Launch(args, tmp, local_example("field.yaml", tmp))
            try:
                deadline = time.monotonic() + 30
                while len(net.children()) < children and net.proc.poll() is None:
                    assert time.monotonic() < deadline, net.stderr()
                    time.sleep(0.005)
                pids = [pid for pid, _ in net.children()]
                status = net.interrupt()
            finally:
                net.close()
            assert status == 0, (children, status, net.stderr())
            assert all(gone(pid) for pid in pids), [p for p in pids if not gone(p)]
            assert net.left_behind() == [], net.left_behind()
            assert [f for f in os.listdir(tmp) if f.startswith("node")] == [], \
                (os.listdir(tmp), net.stderr())


def air_that_cannot_start(args):
    with tempfile.TemporaryDirectory() as tmp, \
            socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as taken:
        taken.bind(("127.0.0.1", 0))
        port = taken.getsockname()[1]
        # Real time: the air's port is UDP, for other ZEP software too.
        net = Launch(args, tmp, two(tmp, "clock: real\nair: {port: %d}\n" % port), extra=())
        try:
            status = net.wait_exit()
        finally:
            net.close()
        err = net.stderr()
        assert status == 1, (status, err)
        assert ("kestrelwaves-net: the air medium ended with status 1: kestrelwaves-air: cannot "
                "bind 127.0.0.1:%d: Address already in use" % port) in err, err
        assert "ready" not in net.stdout(), net.stdout()
        assert net.left_behind() == [], net.left_behind()


def module_that_dies(args):
    """Also one whose UART the launcher holds (it saves the module's output);
    in virtual time the air ends the run the module left, but the news is the
    module's."""
    for held, clock in ((False, ""), (True, ""), (False, "clock: real\n"), (True, "clock: real\n")):
        with tempfile.TemporaryDirectory() as tmp:
            path = two(tmp, clock)
            if held:
                with open(path, "a") as f:
                    f.write("    output: %s/n2.out\n" % tmp)
            net = Launch(args, tmp, path)
            try:
                net.wait_ready()
                others = [pid for pid, _ in net.children()]
                os.kill(net.child("--node", "2"), signal.SIGKILL)
                status = net.wait_exit()
            finally:
                net.close()
            err = net.stderr()
            assert status == 1, (status, err)
            assert err.endswith("kestrelwaves-net: node 2 was killed by SIGKILL\n"), err
            assert all(gone(pid) for pid in others)
            assert net.left_behind() == [], net.left_behind()
            assert not os.path.lexists(os.path.join(tmp, "n1"))


def link_in_use(args):
    """A second network on the pty link of a running one is refused by that
    module, and the first network goes on."""
    with tempfile.TemporaryDirectory() as tmp:
        first = Launch(args, tmp, two(tmp))
        second = None
        try:
            first.wait_ready()
            second = Launch(args, tmp, two(tmp, n1=os.path.join(tmp, "other"),
                                           n2=os.path.join(tmp, "n2")))
            status = second.wait_exit()
            assert status == 1, (status, second.stderr())
            assert "kestrelwaves-net: node 2 ended with status 1: kestrelwaves: " in second.stderr()
            assert "a pseudo-terminal in use (another module?)" in second.stderr(), second.stderr()
            assert first.proc.poll() is None, first.stderr()
            assert os.path.islink(os.path.join(tmp, "n2"))
            assert first.interrupt() == 0, first.stderr()
        finally:
            first.close()
            if second:
                second.close()


def default_links_side_by_side(args):
    """Two networks of one file that names no links: the first takes the
    default links, the second puts its own in its run's folder and says so;
    both carry what is typed. (Node numbers no other test uses.)"""
    nodes = (60001, 60002)
    with tempfile.TemporaryDirectory() as tmp1, tempfile.TemporaryDirectory() as tmp2:
        path = os.path.join(tmp1, "net.yaml")
        with open(path, "w") as f:
            f.write("modules:\n" + "".join("  - {node: %d, settings: {destination: %d}}\n"
                                           % (n, nodes[1 - i]) for i, n in enumerate(nodes)))
        first, second = Launch(args, tmp1, path), None
        try:
            first.wait_ready()
            second = Launch(args, tmp2, path)
            second.wait_ready()
            m = re.search(r"^links: in (\S+), as /tmp/kestrelwaves-node6000[12] is in use$",
                          second.stdout(), re.M)
            assert m and m[1].startswith(second.temp_root), second.stdout()
            for net, folder in ((first, None), (second, m[1])):
                links = [os.path.join(folder, "node%d" % n) if folder
                         else "/tmp/kestrelwaves-node%d" % n for n in nodes]
                if folder is None and "links: in" in first.stdout():
                    continue  # someone else holds the defaults: the first moved too
                a, b = Module(links[0]), Module(links[1])
                a.write(b"side by side")
                assert b.read(12, timeout=10) == b"side by side", net.stdout()
                a.close()
                b.close()
            assert second.interrupt() == 0, second.stderr()
            assert first.interrupt() == 0, first.stderr()
            assert second.left_behind() == [] and first.left_behind() == []
        finally:
            first.close()
            if second:
                second.close()


def no_configure(args):
    """The modules wait in their configuration window for the host program, in
    real time and in a live virtual-time network."""
    for clock in (("--clock", "real"), ()):
        with tempfile.TemporaryDirectory() as tmp:
            net = Launch(args, tmp, two(tmp), extra=("--air-port", "0", "--no-configure") + clock)
            try:
                net.wait_ready()
                assert "1       -        -            in its configuration window  %s/n1" % tmp \
                    in net.stdout(), net.stdout()
                one, two_ = (Module(os.path.join(tmp, "n%d" % n)) for n in (1, 2))
                one.configure(address=1, destination=2, transfer_mode="frame")
                two_.configure(address=2, transfer_mode="frame", rssi_output="binary")
                one.send_frame(b"hello")
                got = two_.receive(timeout=10)
                assert (got.data, got.source) == (b"hello", 1), got
                one.close()
                two_.close()
                assert net.interrupt() == 0, (clock, net.stderr())
            finally:
                net.close()


def warnings_are_shown(args):
    """A module's warning reaches the launcher's standard error; what the table
    already says (where each UART is, that it waits for its host) does not."""
    with tempfile.TemporaryDirectory() as tmp:
        net = Launch(args, tmp, two(tmp))
        try:
            net.wait_ready()
            slow = Module(os.path.join(tmp, "n1"), baudrate=9600)
            slow.write(b"x")
            said = b"kestrelwaves: node 1: the host's line runs at 9600 bit/s"
            if not net.err.wait_for(lambda d: said in d, 10):
                raise AssertionError(net.stderr())
            slow.close()
            status = re.compile(rb"\nnode 1     sent +\d+  retried +\d+  received +\d+  lost")
            if not net.out.wait_for(lambda d: status.search(d), 10):
                raise AssertionError(net.stdout())
            assert net.interrupt() == 0
        finally:
            net.close()
        err = net.stderr()
        assert err.startswith("kestrelwaves: node 1: the host's line runs at 9600 bit/s"), err
        # Nor do the air's statistics (status lines instead), its joins, or what the
        # parts say as the network ends.
        for quiet in (" UART on ", " waits for ", "kestrelwaves-air: after ", " joined ",
                      " left ", "dropped datagrams"):
            assert quiet not in err, (quiet, err)


def virtual_time_ends_and_fails_cleanly(args):
    """In virtual time paced to the wall clock: Ctrl-C ends the run with nothing
    left; a module that dies in the run ends it with the air's word on it, one
    that dies before it joined with its own."""
    left = (r"kestrelwaves-net: the air medium ended with status 1: "
            r"kestrelwaves-air: node 2 left the run at [\d.]+ ms")
    killed = r"kestrelwaves-net: node 2 was killed by SIGKILL"
    for stop, when, message in (("interrupt", b"the run starts", None),
                                ("kill", b"the run starts", left),
                                ("kill", b"air: virtual time", "%s|%s" % (left, killed))):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "net.yaml")
            with open(path, "w") as f:
                f.write("clock: {mode: virtual, speed: 1, run_for: 600000}\n"
                        "modules:\n  - {node: 1, settings: {destination: 2}}\n  - node: 2\n")
            net = Launch(args, tmp, path)
            try:
                if not net.out.wait_for(lambda d: b"air: virtual time" in d, 30) or \
                        not net.err.wait_for(lambda d: when in d + net.out.data, 30):
                    raise AssertionError((net.stdout(), net.stderr()))
                pids = [pid for pid, _ in net.children()]
                assert len(pids) == 3, net.children()
                if stop == "kill":
                    os.kill(net.child("--node", "2"), signal.SIGKILL)
                    status = net.wait_exit()
                else:
                    status = net.interrupt()
            finally:
                net.close()
            err = net.stderr()
            if message:
                assert status == 1, (status, err)
                assert re.search(message, err), err
            else:
                assert status == 0, (status, err)
            assert all(gone(pid) for pid in pids), [p for p in pids if not gone(p)]
            assert net.left_behind() == [], net.left_behind()


def live_virtual_network(args):
    """Virtual time paced to the wall clock without an end: the modules are on
    their pty and TCP ports as in real time, what one is sent the other writes
    once, the status lines come from the air (a module on another channel
    receives nothing), and the capture's timing is the PHY's (each
    acknowledgement a turnaround after its frame). Ctrl-C ends it."""
    with tempfile.TemporaryDirectory() as tmp:
        port = free_tcp_port()
        capture = os.path.join(tmp, "live.pcap")
        path = two(tmp, "clock: {mode: virtual, speed: 1}\nair: {capture: %s}\n" % capture,
                   n2="tcp:%d" % port)
        with open(path, "a") as f:  # a module on another channel, which hears nothing
            f.write("  - {node: 3, uart: %s/n3, settings: {channel: 12}}\n" % tmp)
        net = Launch(args, tmp, path)
        try:
            net.wait_ready()
            assert re.search(r"air: virtual time at 1 times the wall clock, time master on tcp "
                             r"127\.0\.0\.1:\d+", net.stdout()), net.stdout()
            one, two_ = Module(os.path.join(tmp, "n1")), Module("socket://127.0.0.1:%d" % port)
            one.write(b"typed, paced")
            assert two_.read(12, timeout=10) == b"typed, paced"
            two_.write(b"and back")
            assert one.read(8, timeout=10) == b"and back"
            assert one.read(1, timeout=0.3) == b"" and two_.read(1, timeout=0.1) == b""
            one.close()
            two_.close()
            # Each text may go in more than one frame; every frame (and its
            # acknowledgement) is received once, nothing retried, lost or collided.
            line = re.compile(rb"node (\d) +sent +(\d+) +retried +0 +received +(\d+) +lost +0 +"
                              rb"collided +0\n")

            # Frames and acknowledgements both count: each module sent and
            # received every data frame of either.
            def settled(d):
                last = {int(m[1]): (int(m[2]), int(m[3])) for m in line.finditer(d)}
                return len(last) == 3 and last[1][0] == last[2][1] == last[2][0] == last[1][1] \
                    and last[1][0] >= 2 and last[3] == (0, 0)
            if not net.out.wait_for(settled, 10):
                raise AssertionError(net.stdout())
            pids = [pid for pid, _ in net.children()]
            status = net.interrupt()
        finally:
            net.close()
        assert status == 0, (status, net.stderr())
        assert net.stderr() == "", net.stderr()
        assert all(gone(pid) for pid in pids) and net.left_behind() == []
        with open(capture, "rb") as f:
            records = pcap_records(f.read())
        data = [(t, p) for t, p in records if len(p) > 5]
        acks = [(t, p) for t, p in records if len(p) == 5]
        assert len(data) >= 2 and len(acks) == len(data), records
        for (t_data, frame), (t_ack, ack) in zip(data, acks):
            assert ack[2] == frame[2]
            ack_start = t_ack - (6 + 5) * 32  # the acknowledgement's own airtime in us
            assert abs(ack_start - t_data - 192) <= 1, (t_data, t_ack)


def results_of_a_run(args):
    """The results at the end: a table on standard output and the same in
    JSON or CSV, in virtual time (the air's statistics at the end of the run)
    and in real time (its last statistics)."""
    text = ("{clock}modules:\n"
            "  - {{node: 1, uart: {tmp}/n1, settings: {{destination: 2}},"
            " input: ['100 to two', '400 again']}}\n"
            "  - {{node: 2, uart: {tmp}/n2, settings: {{destination: 1}}, output: two.out}}\n")
    for clock, results in (("clock: {mode: virtual, run_for: 2000}\n", "r.json"),
                           ("clock: real\n", "r.csv")):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "net.yaml")
            with open(path, "w") as f:
                f.write(text.format(clock=clock, tmp=tmp))
            extra = ("--air-port", "0", "--results", results)
            net = Launch(args, tmp, path, extra=extra + (("--run-for", "2000") if "real" in clock
                                                         else ()))
            try:
                status = net.wait_exit(60)
            finally:
                net.close()
            assert status == 0, (net.stdout(), net.stderr())
            table = net.stdout().split("results after ", 1)[1].splitlines()
            assert table[1].split() == ["node", "sent", "retried", "received", "lost",
                                        "collided"], table
            with open(os.path.join(tmp, results), newline="") as f:
                if results.endswith(".json"):
                    got = json.load(f)
                    run, rows = got["run"], got["modules"]
                    assert (run["clock"], run["module_ms"], run["seed"]) == ("virtual", 2000, None)
                else:
                    rows = [r for r in csv.DictReader(f) if r["table"] == "module"]
                    run = rows[0]
                    assert run["clock"] == "real" and float(run["module_ms"]) >= 2000, run
                    rows = [{k: int(v) for k, v in r.items() if k in ("node", "sent", "retried",
                                                                      "received", "lost",
                                                                      "collided")}
                            for r in rows]
            assert run["file"] == path, run
            one, two_ = rows
            # Two texts from 1, each acknowledged by 2: two frames each way. In
            # real time a text may straddle a millisecond tick, where the UART
            # interrupt lets go, and go out in two frames, each acknowledged.
            assert (one["node"], two_["node"]) == (1, 2), rows
            if "virtual" in clock:
                assert (one["sent"], one["received"]) == (2, 2), rows
            else:
                assert 2 <= one["sent"] <= 4, rows
            assert one["sent"] == one["received"] == two_["sent"] == two_["received"], rows
            for r, line in zip(rows, table[2:4]):
                assert line.split() == [str(r[k]) for k in ("node", "sent", "retried",
                                                            "received", "lost", "collided")]


def progress_on_a_terminal(args):
    """A scripted virtual-time run that lasts shows its progress on a
    terminal, a line redrawn each second; through a pipe it does not."""
    example = os.path.join(ROOT, "examples", "sensor.yaml")
    bindir = os.path.dirname(os.path.abspath(args.node))
    # Paced, so that the run lasts past the first progress line however fast
    # the machine runs it.
    cmd = [sys.executable, LAUNCHER, example, "--clock", "virtual", "--run-for", "6000",
           "--speed", "4", "--air-port", "0", "--bin", bindir]
    with tempfile.TemporaryDirectory() as tmp:
        master, slave = pty.openpty()
        run = subprocess.Popen(cmd, cwd=tmp, stdin=subprocess.DEVNULL, stdout=slave,
                               stderr=subprocess.DEVNULL)
        os.close(slave)
        out = b""
        while True:
            try:
                chunk = os.read(master, 4096)
            except OSError:  # the other end closed
                break
            if not chunk:
                break
            out += chunk
        os.close(master)
        assert run.wait(timeout=60) == 0, out
        text = out.decode()
        assert re.search(r"\r\x1b\[Kmodule time \d+ ms of 6000 \(\d+ %\), [\d.]+ times the "
                         r"wall clock, about \d+ s left", text), text
        assert "\r\x1b[Kran 6000 ms of module time" in text, text  # the line gone first
        piped = subprocess.run(cmd, cwd=tmp, capture_output=True, timeout=60)
        assert piped.returncode == 0 and b"\x1b[K" not in piped.stdout, piped.stdout


def outputs_that_cannot_be_written(args):
    """An output that is a folder is refused with its line; one that cannot
    take what the module writes ends the run with the reason, in real and in
    virtual time, with nothing left behind."""
    for clock in ("real", "virtual"):
        for output, status, message in (
                ("{tmp}", 2, "kestrelwaves-net: {path}:2: node 1: the output {tmp} is a folder\n"),
                ("/dev/full", 1, "kestrelwaves-net: node 1: the output /dev/full: No space left "
                                 "on device\n")):
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "net.yaml")
                with open(path, "w") as f:
                    f.write("modules:\n  - {node: 1, uart: %s/n1, settings: {destination: 2}, "
                            "output: %s}\n  - {node: 2, uart: %s/n2, settings: {destination: 1}, "
                            "input: ['100 to one']}\n" % (tmp, output.format(tmp=tmp), tmp))
                net = Launch(args, tmp, path, extra=("--air-port", "0", "--clock", clock,
                                                     "--run-for", "1500"))
                try:
                    got = net.wait_exit(60)
                finally:
                    net.close()
                assert got == status, (clock, output, got, net.stderr())
                assert net.stderr().endswith(message.format(tmp=tmp, path=path)), net.stderr()
                assert "Traceback" not in net.stderr() and net.left_behind() == []


def refused_before_anything_starts(args):
    """A bad file; virtual time without an end; bad options: a results file
    of no known kind, a view port in use."""
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    view = taken.getsockname()[1]
    one = "modules:\n  - node: 1\n"
    cases = [("modules:\n  - node: 1\n    settings: {channel: 30}\n", (),
              "{path}:3: node 1: channel takes 11 to 26, not 30"),
             ("clock: virtual\nmodules:\n  - node: 1\n", ("--speed", "max"),
              "virtual time as fast as it goes needs a run length (clock: {{run_for: MS}} or "
              "--run-for MS)"),
             # A port other software would look for ZEP on, which virtual time has not.
             ("air: {port: 17754}\nmodules:\n  - node: 1\n", None,
              "{path}: the air port 17754 is the UDP port other ZEP software joins on; virtual "
              "time has none: ask for real time (clock: real, or --clock real), or give no port"),
             (one, ("--air-port", "17754"), "--air-port 17754 is the UDP port other ZEP "
              "software joins on; virtual time has none: ask for real time (clock: real, or "
              "--clock real), or give no port"),
             # Other software, which virtual time has not: by address and port, by device ID.
             ("air:\n  links: ['1 127.0.0.1:17900 -50']\nmodules:\n  - node: 1\n", None,
              "{path}:2: the link '1 127.0.0.1:17900 -50' names other software by address and "
              "port (127.0.0.1:17900); virtual time has no other software: ask for real time "
              "(clock: real, or --clock real), or link the modules only"),
             ("clock: {mode: real}\nair:\n  links:\n    - 1 > 52128 -70\nmodules:\n"
              "  - node: 1\n", ("--clock", "virtual"), "{path}:4: the link '1 > 52128 -70' names "
              "node 52128, which is not among the modules; virtual time has no other software: "
              "ask for real time (clock: real, or --clock real), or link the modules only"),
             (one, ("--results", "r.txt"), "--results takes a FILE.json or FILE.csv, not 'r.txt'"),
             (one, ("--view", str(view)), "--view %d: the port is in use" % view)]
    for text, extra, message in cases:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "bad.yaml")
            with open(path, "w") as f:
                f.write(text)
            net = Launch(args, tmp, path, extra=("--air-port", "0") + extra if extra is not None
                         else ())
            try:
                status = net.wait_exit()
            finally:
                net.close()
            assert status == 2, status
            assert net.stderr() == "kestrelwaves-net: %s\n" % message.format(path=path), \
                net.stderr()
            assert net.children() == [] and net.stdout() == ""
            assert net.left_behind() == []
    taken.close()
    # Options argparse refuses, with its usage.
    with tempfile.TemporaryDirectory() as tmp:
        for option in (("--run-for", "-5"), ("--run-for", "0"), ("--view", "70000")):
            net = Launch(args, tmp, os.path.join(tmp, "none.yaml"), extra=option)
            try:
                status = net.wait_exit()
            finally:
                net.close()
            assert status == 2 and "argument %s: takes" % option[0] in net.stderr(), (
                option, net.stderr())


if __name__ == "__main__":
    # Longest first, four at a time: they wait mostly on the launcher's start and end.
    sys.exit(run_cases([progress_on_a_terminal, module_that_does_not_end, results_of_a_run,
                        module_that_dies,
                        live_virtual_network, no_configure, outputs_that_cannot_be_written,
                        warnings_are_shown, ctrl_c_leaves_nothing, ctrl_c_while_starting,
                        refused_before_anything_starts, default_links_side_by_side,
                        virtual_time_ends_and_fails_cleanly, link_in_use, air_that_cannot_start],
                       at_once=4))

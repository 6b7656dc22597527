#!/usr/bin/env python3
"""Who is on the air: the air says when a module joins and leaves, refuses a
second module with a node number that is taken (which joins on until the
number could have lapsed, then ends, naming the number), takes a module
killed and restarted once its old registration lapses, keeps a stalled
module's number from other software, and a module says when the air goes
and comes back."""
import os
import signal
import subprocess
import sys
import time

import deliveries
import emulator
from emulator import Air, Net
from kestrelwaves.frames import BROADCAST, module_frame
from zep_peer import PEER, ZepPeer

WAIT = 10.0  # seconds; only a failing wait takes this long
LAPSE = 5.0  # seconds without a keep-alive after which the air forgets a module


def wait_line(inbox, text: str, after: int = 0) -> int:
    """Waits for a line holding text in what came after offset `after`;
    returns the offset just past it."""
    needle = text.encode()

    def found(d):
        at = d.find(needle, after)
        return at >= 0 and d.find(b"\n", at) >= 0

    if not inbox.wait_for(found, WAIT):
        raise AssertionError("%r did not come; got %r" % (text, bytes(inbox.data[after:])))
    return bytes(inbox.data).find(b"\n", bytes(inbox.data).find(needle, after)) + 1


def duplicate_node_number_refused(args):
    with Net(args) as net:
        air = net.start_air()
        first = net.start_node(3)
        pos = wait_line(air.err, "node 3 joined from 127.0.0.1:")
        first.wait_started()
        second = net.start_node(3, eui64="024B570000000099")
        wait_line(second.err, "has node number 3 registered from elsewhere")
        try:
            status = second.proc.wait(timeout=WAIT + LAPSE)
        except Exception:
            raise AssertionError("the second node 3 did not end: %r" % second.stderr())
        wait_line(second.err, "refused node number 3: another module has this node number")
        assert status == 1, status
        wait_line(air.err, "refused node 3 from 127.0.0.1:", pos)
        assert air.stderr().count("refused node 3") == 1, air.stderr()
        # The first module goes on: the air still has it.
        assert first.proc.poll() is None
        assert air.stats()["registered"] == 1
        # One stopped while it waits leaves nothing for the air to forget.
        third = net.start_node(3, eui64="024B570000000098")
        wait_line(third.err, "has node number 3 registered from elsewhere")
        third.stop()
        time.sleep(0.3)  # a leave it sent would be in by now
        report = air.stats()
        assert report["registered"] == 1 and report["unregistered"] == 0, report

        # The first ends and says so: its number is free at once.
        pos = len(air.err.data)
        first.stop()
        end = wait_line(air.err, "left (ended)", pos)
        assert b"node 3 at 127.0.0.1:" in air.err.data[pos:end], air.stderr()
        pos = end
        third = net.start_node(3)
        wait_line(air.err, "node 3 joined from 127.0.0.1:", pos)
        third.wait_started()
        assert third.proc.poll() is None


def a_restarted_module_takes_its_number_once_it_lapses(args):
    with Net(args) as net:
        air = net.start_air()
        first = net.start_node(3)
        pos = wait_line(air.err, "node 3 joined from 127.0.0.1:")
        first.wait_started()
        first.proc.kill()  # no leave
        first.proc.wait(timeout=WAIT)
        again = net.start_node(3)
        wait_line(again.err, "node 3: the air medium at 127.0.0.1:%d has node number 3 registered "
                  "from elsewhere (this module before a restart?); waiting for it to lapse"
                  % air.port)
        pos = wait_line(air.err, "left (silent for 5 s)", pos)
        wait_line(air.err, "node 3 joined from 127.0.0.1:", pos)
        wait_line(again.err, "joined the air medium at")
        again.wait_started()
        assert again.proc.poll() is None, again.stderr()
        assert "refused" not in again.stderr(), again.stderr()


def a_stalled_module_keeps_its_number(args):
    """Stopped past the lapse, the module is forgotten; a board of other
    software that says hello and sends with the module's number meanwhile
    takes it only as a label. Back, the module is welcomed and heard."""
    with Net(args) as net:
        air = net.start_air()
        node = net.start_node(5, config_pin="high")
        node.configure([("e", BROADCAST)])
        pos = wait_line(air.err, "node 5 joined from 127.0.0.1:")
        node.proc.send_signal(signal.SIGSTOP)
        try:
            pos = wait_line(air.err, "node 5 at 127.0.0.1:", pos)
            board = ZepPeer(air.port, device=5)
            board.hello(device=5)
            board.send(module_frame(b"meanwhile", dst=BROADCAST, src=PEER, seq=1))
            pos = wait_line(air.err, "node 5 joined from 127.0.0.1:%d" % board.port(), pos)
        finally:
            node.proc.send_signal(signal.SIGCONT)
        try:
            wait_line(air.err, "node 5 joined from 127.0.0.1:", pos)
            node.write(b"back")
            board.wait(lambda fs: b"back" in b"".join(
                deliveries.link_data(f["psdu"]) for f in fs if f["device"] == 5))
            time.sleep(1.5)  # a keep-alive or two after the welcome
            assert node.proc.poll() is None, node.stderr()
            assert "refused" not in node.stderr(), node.stderr()
        finally:
            board.close()


def module_tells_when_the_air_goes_and_comes_back(args):
    with Net(args) as net:
        air = net.start_air()
        port = air.port
        node = net.start_node(5)
        wait_line(air.err, "node 5 joined")
        node.wait_started()
        air.stop()
        where = "127.0.0.1:%d" % port
        pos = wait_line(node.err, "the air medium at %s has closed its port; running with "
                        "nobody in range" % where)
        # The same air back on its port: the module rejoins and says so.
        net.air = Air(args.air, net.path, port=port)
        wait_line(net.air.err, "node 5 joined")
        wait_line(node.err, "joined the air medium at %s" % where, pos)
        assert node.stderr().count("closed its port") == 1, node.stderr()


def air_on_ipv6_loopback(args):
    with Net(args) as net:
        air = net.start_air(extra=["--bind", "[::1]"])
        assert "listening on [::1]:%d" % air.port in air.stderr(), air.stderr()
        node = subprocess.Popen([args.node, "--node", "7", "--uart", "stdio", "--config-pin", "low",
                                 "--flash", os.path.join(net.path, "n7.flash"),
                                 "--air", "[::1]:%d" % air.port], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            wait_line(air.err, "node 7 joined from [::1]:")
        finally:
            node.terminate()
            node.wait(timeout=WAIT)
        wait_line(air.err, "left (ended)")


if __name__ == "__main__":
    sys.exit(emulator.run_cases([duplicate_node_number_refused,
                                 a_restarted_module_takes_its_number_once_it_lapses,
                                 a_stalled_module_keeps_its_number,
                                 module_tells_when_the_air_goes_and_comes_back,
                                 air_on_ipv6_loopback], at_once=5))

#!/usr/bin/env python3
"""The time master trusts no connection: strangers that say nothing, half a
message, a Join that is not one, or a node number that has joined are closed
and the run goes on; a member that sends times in the past or out of range, a
channel of no radio, or that stalls on a grant or stays after the last one
ends the run with a message naming it, within the grant timeout. A module
that gets garbage from its time master ends with a message, status 1. And an
air whose local name another process holds does not start: the modules on its
machine would reach that process."""
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import emulator

JOIN, GRANT, FRAME, REPORT, DELIVER, WAKE = 1, 2, 3, 4, 5, 6
FINAL = 1
TOKEN_VARIABLE = "KESTRELWAVES_RUN_TOKEN"
NEVER = (1 << 63) - 1
PSDU = bytes([0x41, 0x88, 1, 0x34, 0x12, 0xFF, 0xFF, 0x09, 0x00, 0xAA, 0xBB])


def message(kind, time_ns=0, payload=b"", flags=0, length=None):
    size = len(payload) if length is None else length
    return b"KV" + bytes([kind, flags]) + struct.pack("<IQ", size, time_ns % (1 << 64)) + payload


def report(earliest, channel=11, time_ns=0, idle_until=None):
    # Idle up to its reached time: a member that wants every grant.
    idle = time_ns if idle_until is None else idle_until
    return message(REPORT, time_ns, struct.pack("<Q", earliest % (1 << 64)) + bytes([channel]) +
                   struct.pack("<Q", idle % (1 << 64)))


def join(node, token=b""):
    return message(JOIN, 0, struct.pack("<H", node) + token)


class Member:
    """A hand-made member of the run: joins and answers grants as told."""

    def __init__(self, port, node=2, first=None):
        self.sock = socket.create_connection(("127.0.0.1", port))
        self.sock.settimeout(20)
        self.sock.sendall(join(node) + (first if first is not None else report(NEVER)))

    def grant(self):
        """The next grant's (time, flags), or None when the air closed."""
        buffer = b""
        while True:
            while len(buffer) < 16:
                chunk = self.sock.recv(4096)
                if not chunk:
                    return None
                buffer += chunk
            kind, flags, size, t = struct.unpack("<BBIQ", buffer[2:16])
            while len(buffer) < 16 + size:
                buffer += self.sock.recv(4096)
            buffer = buffer[16 + size:]
            if kind == GRANT:
                return t, flags

    def follow(self):
        """Answers every grant, as an idle module does, and leaves after the last."""
        def run():
            while True:
                got = self.grant()
                if got is None or got[1] & FINAL:
                    break
                self.sock.sendall(report(NEVER, time_ns=got[0]))
            self.close()
        threading.Thread(target=run, daemon=True).start()

    def close(self):
        self.sock.close()


def with_token(token):
    """The environment of a run whose token is token (None: none)."""
    env = {k: v for k, v in os.environ.items() if k != TOKEN_VARIABLE}
    if token is not None:
        env[TOKEN_VARIABLE] = token
    return env


def start_air(args, modules, run_ms, timeout_s=1, token=None):
    cmd = [args.air, "--clock", "virtual", "--modules", str(modules), "--port", "0",
           "--run-for", str(run_ms), "--grant-timeout", str(timeout_s)]
    air = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, env=with_token(token))
    line = air.stderr.readline()
    m = re.search(r"listening on 127\.0\.0\.1:(\d+)", line)
    assert m, line
    air.lines = []
    air.reader = threading.Thread(target=lambda: air.lines.extend(air.stderr), daemon=True)
    air.reader.start()
    return air, int(m[1])


def said(air) -> str:
    """All the air said, once it has ended: its last lines may still be on
    their way through the reader."""
    air.reader.join(timeout=10)
    return "".join(air.lines)


def start_node(args, work, node, port, token=None):
    return subprocess.Popen(
        [args.node, "--node", str(node), "--clock", "virtual", "--air", "127.0.0.1:%d" % port,
         "--uart", "stdio", "--config-pin", "low",
         "--flash", os.path.join(work, "n%d.flash" % node)],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
        env=with_token(token))


# Strangers in the join phase: (name, what the stranger does before the run's
# own modules join). The run of modules 1 and 2 goes on and ends with status 0.
def say_nothing(s):
    pass


def half_a_header(s):
    s.sendall(join(1)[:7])


def join_without_its_payload(s):
    s.sendall(join(1)[:16])


def join_of_no_length(s):
    s.sendall(message(JOIN, 0, b""))


def not_ours_at_all(s):
    s.sendall(b"GET / HTTP/1.0\r\n\r\n")


def node_zero(s):
    s.sendall(join(0) + report(NEVER))


STRANGERS = [say_nothing, half_a_header, join_without_its_payload, join_of_no_length,
             not_ours_at_all, node_zero]


def strangers_in_the_join_phase_hold_nobody_up(args):
    with tempfile.TemporaryDirectory() as work:
        air, port = start_air(args, 2, 200)
        strangers = []
        for act in STRANGERS:
            s = socket.create_connection(("127.0.0.1", port))
            act(s)
            strangers.append(s)
        one = Member(port, 1)
        time.sleep(0.2)
        # A latecomer with a number that has joined is closed, not the run.
        late = socket.create_connection(("127.0.0.1", port))
        late.settimeout(10)
        late.sendall(join(1) + report(NEVER))
        try:
            assert late.recv(64) == b"", "the second node 1 was not closed"
        except ConnectionResetError:
            pass  # closed with its report unread
        one.follow()
        two = start_node(args, work, 2, port)
        assert air.wait(timeout=20) == 0, air.lines
        assert two.wait(timeout=10) == 0, two.stderr.read()
        text = said(air)
        assert re.search(r"a join as node 1 from 127\.0\.0\.1:\d+: that node has joined",
                         text), text
        assert re.search(r"a join as node 0 from .*: no module has that number", text), text
        # A Join of no length and the request; the others never finished a message.
        assert text.count("is not a module of this run") == 2, text
        for s in strangers:
            s.close()


def a_run_with_a_token_refuses_joins_without_it_at_once(args):
    """Strangers with an unused number and a wrong or no token, and a module
    started without the run's token, are closed at once: the run's own
    modules join and the run ends normally, long before any grant timeout."""
    token = "3c9e1f0a6b2d4e8f"
    with tempfile.TemporaryDirectory() as work:
        air, port = start_air(args, 2, 200, timeout_s=60, token=token)
        strangers = []
        for node, given in ((3, b""), (4, b"3c9e1f0a6b2d4e8e"), (5, token.encode()[:-1])):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(join(node, given) + report(NEVER))
            strangers.append(s)
        outsider = start_node(args, work, 6, port)  # by hand, without the token
        assert outsider.wait(timeout=20) == 1
        started = time.monotonic()
        ours = [start_node(args, work, n, port, token) for n in (1, 2)]
        assert air.wait(timeout=20) == 0, said(air)
        assert time.monotonic() - started < 10
        for p in ours:
            assert p.wait(timeout=10) == 0, p.stderr.read()
        text = said(air)
        for node in (3, 4, 5, 6):
            assert re.search(r"a join as node %d from .*: without this run's token; closed"
                             % node, text), (node, text)
        assert "2 modules joined; the run starts" in text, text
        assert "the run ended at 200.000 ms" in text, text
        assert b"the time master" in outsider.stderr.read()
        for s in strangers:
            s.close()


# Members that break the rules: (name, what member 2 does, the air's words).
def past_earliest(m):
    m.grant()
    m.sock.sendall(report(0))


def frame_near_the_end_of_time(m):
    m.grant()
    m.sock.sendall(message(FRAME, (1 << 63) - 10, bytes([11, 0]) + PSDU) + report(NEVER))


def frame_on_channel_255(m):
    m.grant()
    m.sock.sendall(message(FRAME, 1000, bytes([255, 0]) + PSDU) + report(NEVER))


def frame_before_its_round(m):
    t, _ = m.grant()
    m.sock.sendall(report(NEVER, time_ns=t))
    m.grant()
    m.sock.sendall(message(FRAME, 0, bytes([11, 0]) + PSDU) + report(NEVER))


def stall_on_a_grant(m):
    m.grant()  # and nothing more


def stay_after_the_last_grant(m):
    while True:
        t, flags = m.grant()
        if flags & FINAL:
            return  # the connection stays open
        m.sock.sendall(report(NEVER, time_ns=t))


MISDEEDS = [
    (past_earliest, None, "sent a next frame before its grant"),
    (frame_near_the_end_of_time, None, "sent a frame that did not start within its grant"),
    (frame_on_channel_255, None, "sent a frame without a PSDU on a channel of 11 to 26"),
    (frame_before_its_round, None, "sent a frame that did not start within its grant"),
    (None, report(NEVER, channel=0), "sent a report of a channel outside 11 to 26"),
    (None, report(-5), "sent a next frame before its grant"),
    (None, report(NEVER, idle_until=-5), "sent an idle time before its grant"),
    (stall_on_a_grant, None, "did not answer within 1 s"),
    (stay_after_the_last_grant, None,
     "node 2 did not end with the run (its connection stays open)"),
]


def members_that_break_the_rules_end_the_run_naming_them(args):
    for act, first, words in MISDEEDS:
        name = act.__name__ if act else words
        with tempfile.TemporaryDirectory() as work:
            air, port = start_air(args, 2, 50 if act is stay_after_the_last_grant else 5000)
            one = start_node(args, work, 1, port)
            member = Member(port, 2, first)
            if act:
                act(member)
            started = time.monotonic()
            status = air.wait(timeout=20)
            text = said(air)
            assert status == 1, (name, text)
            assert words in text, (name, text)
            assert time.monotonic() - started < 10, (name, "took too long")
            if act is not stay_after_the_last_grant:
                assert re.search(r"node 2 \(127\.0\.0\.1:\d+\) ", text), (name, text)
            one.wait(timeout=10)
            member.close()


def garbage_from_the_time_master_ends_the_module(args):
    """A time master that answers garbage: the module says so and ends."""
    garbage = [
        b"\x00" * 16,  # no header of ours
        message(7, 0),  # no such type
        message(GRANT, 0, b"", length=1000),  # longer than any message
        message(DELIVER, 0, bytes([11, 200])),  # no PSDU
        message(DELIVER, 0, bytes([0, 200]) + PSDU),  # no channel
        message(DELIVER, -1, bytes([11, 200]) + PSDU),  # a time before the run
        message(GRANT, -1),  # a grant back in time
        message(FRAME, 10**6),  # a message the air does not send
    ]
    for bad in garbage:
        with tempfile.TemporaryDirectory() as work:
            listener = socket.socket()
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            node = start_node(args, work, 1, listener.getsockname()[1])
            conn, _ = listener.accept()
            conn.settimeout(10)
            conn.recv(64)  # its Join and report
            conn.sendall(bad)
            try:
                err = node.communicate(timeout=10)[1]
            except subprocess.TimeoutExpired:
                node.kill()
                raise AssertionError("the module went on after %r" % bad)
            conn.close()
            listener.close()
            assert node.returncode == 1, (bad, node.returncode, err)
            assert b"got garbage from the time master" in err or \
                b"got an unexpected message from the time master" in err, (bad, err)


def an_air_whose_local_name_is_held_does_not_start(args):
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    squatter = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    squatter.bind("\0kestrelwaves-air.127.0.0.1:%d" % port)
    squatter.listen(1)
    try:
        p = subprocess.run([args.air, "--clock", "virtual", "--modules", "1", "--port", str(port)],
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True, timeout=10)
    finally:
        squatter.close()
    assert p.returncode == 1, p.stderr
    assert "another process holds the local name of 127.0.0.1:%d" % port in p.stderr, p.stderr


if __name__ == "__main__":
    sys.exit(emulator.run_cases([strangers_in_the_join_phase_hold_nobody_up,
                                 members_that_break_the_rules_end_the_run_naming_them,
                                 a_run_with_a_token_refuses_joins_without_it_at_once,
                                 garbage_from_the_time_master_ends_the_module,
                                 an_air_whose_local_name_is_held_does_not_start]))

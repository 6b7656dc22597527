#!/usr/bin/env python3
"""A module's pty link whose module is gone is replaced even when its
pseudo-terminal's number belongs to another program now: the module holds
LINK.lock while it runs and removes both as it ends. A link without such a
lock, or with one a running module holds, is refused as before; the
launcher judges its default links the same way."""
import fcntl
import os
import pty
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from emulator import pipe_inbox, run_cases  # noqa: E402
from kestrelwaves.net.launcher import link_in_use, remove_left_link  # noqa: E402
from kestrelwaves.net.programs import node_command, node_uart_up  # noqa: E402


def start(args, tmp: str, link: str, node: int):
    proc = subprocess.Popen(node_command(args.node, node, "pty:" + link, None, "low",
                                         os.path.join(tmp, "n%d.flash" % node)),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE)
    err = pipe_inbox(proc.stderr)
    err.wait_for(lambda d: any(node_uart_up(t) for t in bytes(d).decode().splitlines())
                 or proc.poll() is not None, 10)
    return proc, err


def said(err) -> str:
    err.wait_for(lambda d: False, 0.1)
    return bytes(err.data).decode(errors="replace")


def stale_link_with_its_number_taken(args):
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "node1")
        first, _ = start(args, tmp, link, 1)
        assert os.path.exists(link + ".lock") and link_in_use(link)
        first.kill()
        first.wait()
        # Its pseudo-terminal's number, taken by another program: the link
        # now leads to a live pseudo-terminal that is not the module's.
        master, slave = pty.openpty()
        try:
            os.unlink(link)
            os.symlink(os.ttyname(slave), link)
            assert not link_in_use(link)  # the launcher would keep it
            second, err = start(args, tmp, link, 2)
            assert second.poll() is None, said(err)
            assert os.readlink(link) != os.ttyname(slave), said(err)
            # While it runs, the link is its own: a third is refused.
            third, err3 = start(args, tmp, link, 3)
            assert third.wait(timeout=10) == 1
            assert "a pseudo-terminal in use (another module?)" in said(err3), said(err3)
            assert link_in_use(link)
            second.send_signal(signal.SIGTERM)
            assert second.wait(timeout=10) == 0, said(err)
            assert not os.path.lexists(link) and not os.path.exists(link + ".lock")
            # Without a lock, whose the link is cannot be told: refused, as before.
            os.symlink(os.ttyname(slave), link)
            assert link_in_use(link)
            fourth, err4 = start(args, tmp, link, 4)
            assert fourth.wait(timeout=10) == 1
            assert "a pseudo-terminal in use (another module?)" in said(err4), said(err4)
            assert os.readlink(link) == os.ttyname(slave)
        finally:
            os.close(master)
            os.close(slave)


def lock_held_by_this_process_counts(args):
    """The launcher's probe takes the lock only for a moment."""
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "l")
        master, slave = pty.openpty()
        try:
            os.symlink(os.ttyname(slave), link)
            with open(link + ".lock", "w") as held:
                assert not link_in_use(link) and not link_in_use(link)
                fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
                assert link_in_use(link)
        finally:
            os.close(master)
            os.close(slave)


def killed_module_leaves_nothing_after_the_launcher(args):
    """A module killed before it could end leaves its link and lock, which
    the launcher removes; one whose module runs stays as it is."""
    with tempfile.TemporaryDirectory() as tmp:
        link = os.path.join(tmp, "node1")
        first, _ = start(args, tmp, link, 1)
        first.kill()
        first.wait()
        assert os.path.lexists(link) and os.path.exists(link + ".lock")
        remove_left_link(link)
        assert [f for f in os.listdir(tmp) if f.startswith("node1")] == [], os.listdir(tmp)
        second, err = start(args, tmp, link, 2)
        try:
            remove_left_link(link)
            assert os.path.lexists(link) and os.path.exists(link + ".lock"), \
                (os.listdir(tmp), second.poll(), said(err))
        finally:
            second.send_signal(signal.SIGTERM)
            assert second.wait(timeout=10) == 0, said(err)


if __name__ == "__main__":
    sys.exit(run_cases([stale_link_with_its_number_taken, lock_held_by_this_process_counts,
                        killed_module_leaves_nothing_after_the_launcher]))

#!/usr/bin/env python3
"""The UART's host side at its edges: a pty link that another module uses, a
stale one, a terminal on standard input, a second TCP host, IPv6 literals, a
pty client whose line speed is not the module's."""
import fcntl
import os
import pty
import select
import socket
import subprocess
import sys
import termios
import time

import emulator

START = b"\r\nFlashROM Initialize Succeeded!!\r\n"
QUESTION = b"?= "


def start(binary, args, cwd, **kw):
    return subprocess.Popen([binary, "--air", "none"] + args, cwd=cwd,
                            stdin=kw.pop("stdin", subprocess.DEVNULL),
                            stderr=subprocess.PIPE, **kw)


def stop(node):
    node.terminate()
    try:
        return node.wait(timeout=10)
    except subprocess.TimeoutExpired:
        node.kill()
        node.wait()
        return None


def read_fd_until(fd, text, timeout=10.0):
    """Reads a descriptor until text has come (the timeout only ends a failed wait)."""
    got = b""
    deadline = time.monotonic() + timeout
    while text not in got:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            break
        try:
            chunk = os.read(fd, 512)
        except OSError:
            break
        if not chunk:
            break
        got += chunk
    return got


def check_links(binary, tmp, failures):
    link = os.path.join(tmp, "node")
    first = start(binary, ["--uart", "pty:" + link, "--flash", "a.flash", "--config-pin", "low"],
                  tmp)
    try:
        banner = first.stderr.readline().decode()
        target = os.readlink(link) if os.path.islink(link) else None
        if "UART on" not in banner or target is None:
            failures.append("first module announced no link: %r" % banner)
            return
        # A second module on the same link is refused; the link stays the first's.
        p = subprocess.run([binary, "--air", "none", "--uart", "pty:" + link, "--flash", "b.flash",
                            "--clock", "virtual", "--run-for", "10"], cwd=tmp,
                           capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
        lines = p.stderr.decode().splitlines()
        if p.returncode != 1 or len(lines) != 1 or link not in lines[0] or "in use" not in lines[0]:
            failures.append("live link: status %d, stderr %r" % (p.returncode, p.stderr))
        if os.readlink(link) != target:
            failures.append("live link taken over: now %s" % os.readlink(link))
        # Someone points the link elsewhere: the first module leaves it at exit.
        other = os.path.join(tmp, "other")
        os.symlink("/dev/null", other)
        os.replace(other, link)
    finally:
        stop(first)
    if not os.path.islink(link) or os.readlink(link) != "/dev/null":
        failures.append("a link that is no longer ours was removed at exit")
    os.unlink(link)

    # A link to a pseudo-terminal that is gone is stale: replaced, and removed at exit.
    os.symlink(os.path.join(tmp, "gone"), link)
    second = start(binary, ["--uart", "pty:" + link, "--flash", "a.flash", "--config-pin",
                            "low"], tmp)
    try:
        banner = second.stderr.readline().decode()
        if "UART on" not in banner or not os.readlink(link).startswith("/dev/pts/"):
            failures.append("stale link not replaced: %r" % banner)
    finally:
        status = stop(second)
    if status != 0 or os.path.lexists(link):
        failures.append("stale link: status %r, link left: %s" % (status, os.path.lexists(link)))


def check_terminal(binary, tmp, failures):
    master, slave = pty.openpty()
    before = termios.tcgetattr(slave)
    node = start(binary, ["--uart", "stdio", "--flash", "t.flash"], tmp, stdin=slave,
                 stdout=slave)
    try:
        got = read_fd_until(master, b"wait for 10 seconds)\r\n")
        if START not in got:
            failures.append("terminal: no start-up texts: %r" % got)
            return
        lflag = termios.tcgetattr(slave)[3]
        if lflag & (termios.ICANON | termios.ECHO) or not lflag & termios.ISIG:
            failures.append("terminal not raw while the module runs: lflag %#x" % lflag)
        os.write(master, b"\r")
        got = read_fd_until(master, QUESTION)
        if QUESTION not in got:
            failures.append("terminal: no mode question: %r" % got)
            return
        # A single key, no line end: a raw terminal passes it on at once; the
        # module's echo is the only one.
        os.write(master, b"0")
        got = read_fd_until(master, b"0")
        os.write(master, b"\r")
        got += read_fd_until(master, b"> ")
        if not got.startswith(b"0\r\n"):
            failures.append("terminal: answer echoed as %r" % got[:20])
    finally:
        status = stop(node)
    after = termios.tcgetattr(slave)
    if status != 0 or after[:4] != before[:4]:
        failures.append("terminal mode not restored at exit: status %r" % status)
    if fcntl.fcntl(slave, fcntl.F_GETFL) & os.O_NONBLOCK:
        failures.append("terminal left non-blocking")
    os.close(master)
    os.close(slave)


# Simple mode; the module changes to 9600 bit/s, answers ? there, and back to
# 115200. The input is scripted (it does not cross the line); the host stays at 115200.
SPEED_SCRIPT = "100 \\r\n200 1\\r\n300 o\n310 2\\r\n500 ?\n700 o\n710 7\\r\n900 a\n910 15\\r\n"
BEFORE_CHANGE = b"@STA@>>>@>>>2\r\n@000@>>>"  # o 2 accepted, at 115200
AFTER_RETURN = b"@>>>15\r\n@000@>>>"  # a 15 asked for and accepted, at 115200 again


def check_speed_mismatch(binary, tmp, failures):
    with open(os.path.join(tmp, "speed.in"), "w") as f:
        f.write(SPEED_SCRIPT)
    link = os.path.join(tmp, "node")
    node = start(binary, ["--uart", "pty:" + link, "--wait-for-host", "--clock", "virtual",
                          "--uart-script", "speed.in", "--flash", "s.flash"], tmp)
    try:
        node.stderr.readline()
        fd = os.open(link, os.O_RDWR | os.O_NOCTTY)
        mode = termios.tcgetattr(fd)
        mode[0] = mode[1] = mode[3] = 0  # raw, frame errors read as NUL
        mode[4] = mode[5] = termios.B115200
        termios.tcsetattr(fd, termios.TCSANOW, mode)
        termios.tcflush(fd, termios.TCIFLUSH)  # the module powers on
        got = read_fd_until(fd, AFTER_RETURN)
        os.close(fd)
    finally:
        stop(node)
    err = node.stderr.read().decode()
    start_at = got.find(BEFORE_CHANGE)
    if start_at < 0 or not got.endswith(AFTER_RETURN):
        failures.append("speed change: output %r" % got[-200:])
        return
    garbled = got[start_at + len(BEFORE_CHANGE):-len(AFTER_RETURN)]
    # At 9600 the module answered ?, o and 7: at 115200 the host reads only
    # frame errors where that text was.
    if not garbled or garbled.count(0) != len(garbled):
        failures.append("speed change: between the changes the host read %r" % garbled)
    warnings = [line for line in err.splitlines() if "garbled" in line]
    if len(warnings) != 1 or "115200 bit/s" not in warnings[0] or "9600 bit/s" not in warnings[0]:
        failures.append("speed change: warnings %r" % warnings)


def free_port(family=socket.AF_INET, host="127.0.0.1"):
    with socket.socket(family) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def recv_until(sock, text, timeout=10.0):
    return read_fd_until(sock.fileno(), text, timeout)


def check_tcp(binary, tmp, failures):
    for family, host, uart in ((socket.AF_INET, "127.0.0.1", "tcp:%d"),
                               (socket.AF_INET6, "::1", "tcp:[::1]:%d")):
        port = free_port(family, host)
        node = start(binary, ["--uart", uart % port, "--wait-for-host", "--flash", "n.flash"],
                     tmp)
        try:
            banner = node.stderr.readline().decode()
            waits = node.stderr.readline().decode()
            if "UART on tcp" not in banner or "waits for a host to connect to tcp" not in waits:
                failures.append("%s: %r %r" % (uart % port, banner, waits))
                continue
            first = socket.create_connection((host, port), timeout=10)
            got = recv_until(first, b"wait for 10 seconds)\r\n")
            if not got.startswith(START):
                failures.append("%s: first host got %r" % (uart % port, got))
                continue
            # A second host is told at once that the line is taken, and closed.
            second = socket.create_connection((host, port), timeout=10)
            refusal = b""
            try:
                while True:
                    chunk = second.recv(512)
                    if not chunk:
                        break  # closed by the module
                    refusal += chunk
            except OSError as e:
                refusal += b" (not closed: %s)" % str(e).encode()
            if refusal != b"busy: another host is connected\r\n":
                failures.append("second host got %r" % refusal)
            second.close()
            # The first host still has the module.
            first.sendall(b"\r")
            if QUESTION not in recv_until(first, QUESTION):
                failures.append("%s: first host lost the module" % (uart % port))
            first.close()
        finally:
            stop(node)


if __name__ == "__main__":
    sys.exit(emulator.run_checks((check_links, check_terminal, check_tcp, check_speed_mismatch)))

"""Runs tools/kestrelwaves-net on a network file, as a user does, with its own
temporary-folder root so that a test sees what it leaves behind."""
import os
import signal
import subprocess
import sys
import time

import yaml  # Debian python3-yaml

from emulator import pipe_inbox

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(ROOT, "tools", "kestrelwaves-net")
EXAMPLES = os.path.join(ROOT, "examples")


def local_example(name: str, tmp: str, **air) -> str:
    """The example with its pty links moved into tmp (tests run beside other
    networks); outputs stay relative, so they land in tmp too."""
    with open(os.path.join(EXAMPLES, name)) as f:
        net = yaml.safe_load(f)
    for m in net["modules"]:
        if not str(m.get("uart", "")).startswith("tcp:"):
            m["uart"] = os.path.join(tmp, "node%d" % m["node"])
    if air:
        net.setdefault("air", {}).update(air)
    path = os.path.join(tmp, name)
    with open(path, "w") as f:
        yaml.safe_dump(net, f)
    return path


class Launch:
    def __init__(self, args, tmp: str, netfile: str, extra=("--air-port", "0")):
        self.tmp = tmp
        self.temp_root = os.path.join(tmp, "temp-root")
        os.makedirs(self.temp_root, exist_ok=True)
        env = dict(os.environ, TMPDIR=self.temp_root)
        # Relative to the launcher's folder, as a user types it: the parts run elsewhere.
        bindir = os.path.relpath(os.path.dirname(os.path.abspath(args.node)), tmp)
        self.proc = subprocess.Popen(
            [sys.executable, LAUNCHER, netfile, "--bin", bindir] + list(extra),
            cwd=tmp, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE)
        self.out = pipe_inbox(self.proc.stdout)
        self.err = pipe_inbox(self.proc.stderr)

    def stdout(self) -> str:
        return bytes(self.out.data).decode(errors="replace")

    def stderr(self) -> str:
        return bytes(self.err.data).decode(errors="replace")

    def wait_ready(self, timeout: float = 40.0):
        if not self.out.wait_for(lambda d: b"Ctrl-C ends the network.\n" in d, timeout):
            raise AssertionError("the network did not come up: %r %r"
                                 % (self.stdout()[-500:], self.stderr()[-500:]))

    def children(self):
        """(pid, command line) of the launcher's child processes."""
        out = []
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % pid) as f:
                    ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    cmd = f.read().split(b"\0")
            except (OSError, ValueError, IndexError):
                continue
            if ppid == self.proc.pid:
                out.append((int(pid), [c.decode() for c in cmd if c]))
        return out

    def child(self, *words):
        """The pid of the child whose command line has these words in a row."""
        words = list(words)
        for pid, cmd in self.children():
            if any(cmd[i:i + len(words)] == words for i in range(len(cmd))):
                return pid
        raise AssertionError("no child with %s among %r" % (words, self.children()))

    def wait_exit(self, timeout: float = 30.0) -> int:
        try:
            status = self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("the launcher did not end within %.0f s: %s" % (
                timeout, self.where_it_hangs())) from None
        self.out.join(5)
        self.err.join(5)
        return status

    def where_it_hangs(self) -> str:
        """The state of each child and the launcher's threads' stacks."""
        children = []
        for pid, cmd in self.children():
            try:
                with open("/proc/%d/stat" % pid) as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
                with open("/proc/%d/wchan" % pid) as f:
                    wchan = f.read()
            except OSError:
                state = wchan = "?"
            children.append("%s (%s in %s)" % (" ".join(cmd[:3]), state, wchan))
        self.proc.send_signal(signal.SIGUSR2)
        time.sleep(1.0)
        return "children: %s; stderr: %s" % ("; ".join(children) or "none",
                                             self.stderr()[-3000:])

    def interrupt(self) -> int:
        self.proc.send_signal(signal.SIGINT)
        return self.wait_exit()

    def left_behind(self):
        return os.listdir(self.temp_root)

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def wait_file(path: str, predicate, timeout: float = 30.0) -> bytes:
    """The file's content once predicate holds; the launcher writes it as it comes."""
    deadline = time.monotonic() + timeout
    data = b""
    while time.monotonic() < deadline:
        try:
            with open(path, "rb") as f:
                data = f.read()
        except FileNotFoundError:
            data = b""
        if predicate(data):
            return data
        time.sleep(0.05)
    raise AssertionError("%s: %r after %.0f s" % (path, data[-200:], timeout))


def gone(pid: int) -> bool:
    return not os.path.exists("/proc/%d" % pid)

"""The processes of a network (the air medium and the modules) as the
launcher runs them, and how it stops: a failing part's own message, Ctrl-C
seen at safe points."""
import ctypes
import shutil
import signal
import subprocess
import sys
import threading
import time

START_TIMEOUT = 20.0  # s for a process to say it is up (a loaded 2-core machine)


class LaunchError(Exception):
    """A part of the network failed; the message is that part's own."""


class Stopped(Exception):
    """Ctrl-C or SIGTERM, seen at the next safe point."""


class StopFlag:
    """Ctrl-C's flag, set by the signal handler, which itself raises nothing.
    No lock: a threading.Event takes one in set(), which the handler could
    try to take while the main thread it interrupted holds it in wait(), and
    the launcher would hang there for ever."""

    def __init__(self):
        self._set = False

    def set(self):
        self._set = True

    def clear(self):
        self._set = False

    def is_set(self) -> bool:
        return self._set

    def wait(self, timeout: float) -> bool:
        deadline = time.monotonic() + timeout
        while not self._set:
            left = deadline - time.monotonic()
            if left <= 0:
                break
            time.sleep(min(left, 0.01))
        return self._set


STOPPING = StopFlag()


def checkpoint():
    if STOPPING.is_set():
        raise Stopped()


def _die_with_parent():
    # The modules and the air end with the launcher, however it ends.
    try:
        ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG
    except OSError:
        pass


# setpriv sets the same death signal and then runs the program, so that
# Popen keeps its fast spawn path (vfork), which a preexec_fn forbids: forking
# a launcher that already runs a thousand modules costs it seconds.
SETPRIV = shutil.which("setpriv")


def _spawn_args(cmd):
    if SETPRIV:
        return {"args": [SETPRIV, "--pdeathsig", "TERM", "--"] + list(cmd)}
    return {"args": cmd, "preexec_fn": _die_with_parent}


class Part:
    """One process of the network: its standard error is read line by line.
    show(line) says what becomes of each: True kept and shown, False kept
    only (for wait_line and failure), None neither (a consumer took it)."""

    def __init__(self, name: str, cmd, cwd: str, show, err=sys.stderr,
                 stdout=subprocess.DEVNULL, env=None):
        self.name = name
        self.lines = []
        self.cond = threading.Condition()
        self.show = show
        self.err = err
        self.proc = subprocess.Popen(cwd=cwd, stdin=subprocess.DEVNULL, stdout=stdout,
                                     stderr=subprocess.PIPE, start_new_session=True, env=env,
                                     **_spawn_args(cmd))
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            text = raw.decode(errors="replace").rstrip("\n")
            fate = self.show(text)
            if fate is None:
                continue
            with self.cond:
                self.lines.append(text)
                self.cond.notify_all()
            if fate:
                self.err.write(text + "\n")
                self.err.flush()
        with self.cond:
            self.lines.append(None)  # end of the stream
            self.cond.notify_all()

    def wait_line(self, predicate, timeout: float):
        """The first line that predicate accepts; LaunchError when the process
        ends or says nothing of the kind in time."""
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                checkpoint()
                for text in self.lines:
                    if text is not None and predicate(text):
                        return text
                if self.lines and self.lines[-1] is None:
                    self.proc.wait()
                    raise LaunchError(self.failure())
                left = deadline - time.monotonic()
                if left <= 0:
                    raise LaunchError("%s did not start within %.0f s%s"
                                      % (self.name, timeout, self._said()))
                self.cond.wait(min(left, 0.1))

    def _said(self) -> str:
        said = [t for t in self.lines if t]
        return ": " + said[-1] if said else ""

    def failure(self) -> str:
        """How the part ended: its exit status with the last thing it said
        (its own error message), or the signal that killed it."""
        status = self.proc.returncode
        if status < 0:
            return "%s was killed by %s" % (self.name, signal.Signals(-status).name)
        said = [t for t in self.lines if t and not t.startswith("  ")]
        last = said[-1] if said else "(it said nothing)"
        return "%s ended with status %d: %s" % (self.name, status, last)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()

    def join(self, timeout: float = 5.0):
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.reader.join(2.0)

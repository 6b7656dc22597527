#!/usr/bin/env python3
"""The package as a newcomer installs it: a fresh virtual environment without
the system's packages and without a package index, pip install, then the
console scripts and the README's first program against a network that the
installed launcher runs. Only what users need is installed: the launcher,
not the test harness.

Usage: install_test.py SOURCE_ROOT BIN_DIR"""
import os
import subprocess
import sys
import tempfile

from emulator import SKIP_STATUS, pipe_inbox
from launch import local_example

SNIPPET = """
import sys
from kestrelwaves import Module
one = Module(sys.argv[1])
two = Module(sys.argv[2])
one.write(b"hello, air")
print(two.read(10, timeout=5))
"""


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=180, **kw)


def main() -> int:
    root, bindir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    with tempfile.TemporaryDirectory() as tmp:
        venv = os.path.join(tmp, "venv")
        made = run(["/usr/bin/python3", "-m", "venv", venv])
        if made.returncode != 0:
            print("skip: no venv here (python3-venv): %s" % made.stderr.decode()[-300:])
            return SKIP_STATUS
        python = os.path.join(venv, "bin", "python")
        # Programs on PATH, as after an install of the emulator: the launcher finds them there.
        env = dict(os.environ, PATH=os.path.join(venv, "bin") + os.pathsep + bindir
                   + os.pathsep + os.environ.get("PATH", ""))
        env.pop("PYTHONPATH", None)
        done = run([python, "-m", "pip", "install", "--no-index", "--no-cache-dir",
                    os.path.join(root, "python")], cwd=tmp, env=env)
        assert done.returncode == 0, done.stderr.decode()[-2000:]

        site = run([python, "-c", "import kestrelwaves, os; "
                    "print(os.path.dirname(kestrelwaves.__file__))"], cwd=tmp, env=env)
        package = site.stdout.decode().strip()
        assert package.startswith(venv), site
        shipped = set(os.listdir(package))
        for harness in ("emulator.py", "deliveries.py", "zep_peer.py"):
            assert harness not in shipped, shipped
        assert {"launcher.py", "programs.py", "virtual.py"} <= set(
            os.listdir(os.path.join(package, "net"))), shipped

        # Nothing but the standard library: no pyserial, no PyYAML.
        for missing in ("serial", "yaml"):
            found = run([python, "-c", "import %s" % missing], env=env)
            assert found.returncode != 0, "%s is in the fresh environment" % missing
        listed = run(["kestrelwaves", "settings"], cwd=tmp, env=env)
        assert listed.returncode == 0 and b"transmissions" in listed.stdout, listed
        example = os.path.join(root, "examples", "two-modules.yaml")
        no_yaml = run(["kestrelwaves-net", example, "--run-for", "2000", "--clock", "virtual"],
                      cwd=tmp, env=env)
        assert no_yaml.returncode == 2 and b"need PyYAML" in no_yaml.stderr, no_yaml
        assert b"Traceback" not in no_yaml.stderr, no_yaml

        # PyYAML as pip would put it there; Debian's copy stands in for the index.
        import yaml
        extra = os.path.join(tmp, "yaml-only")
        os.makedirs(extra)
        os.symlink(os.path.dirname(yaml.__file__), os.path.join(extra, "yaml"))
        purelib = run([python, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))"],
                      env=env).stdout.decode().strip()
        with open(os.path.join(purelib, "pyyaml-from-debian.pth"), "w") as f:
            f.write(extra + "\n")

        for cmd in (["kestrelwaves-net", example, "--run-for", "2000", "--clock", "virtual"],
                    [python, "-m", "kestrelwaves.net", example, "--run-for", "2000",
                     "--clock", "virtual"]):
            ran = run(cmd + ["--air-port", "0"], cwd=tmp, env=env)
            assert ran.returncode == 0 and b"ran 2000 ms of module time" in ran.stdout, ran

        # The README's program, against the example as it runs by default: paced virtual
        # time (its links in tmp).
        netfile = local_example("two-modules.yaml", tmp)
        net = subprocess.Popen(["kestrelwaves-net", netfile, "--air-port", "0"], cwd=tmp,
                               env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
        out, err = pipe_inbox(net.stdout), pipe_inbox(net.stderr)
        try:
            assert out.wait_for(lambda d: b"Ctrl-C ends the network.\n" in d, 60), (
                bytes(out.data), bytes(err.data))
            links = [os.path.join(tmp, "node%d" % n) for n in (1, 2)]
            said = run([python, "-c", SNIPPET] + links, cwd=tmp, env=env)
            assert said.stdout == b"b'hello, air'\n", said
        finally:
            net.terminate()
            net.wait(timeout=30)
    print("ok   installs and runs without an index, pyserial or the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Both programs follow one rule: a bad command line is one line on standard
error and status 2, a set-up failure at run time (cannot bind, open, read or
resolve) one line and status 1; each line starts with the program's name."""
import os
import subprocess
import sys
import tempfile

USAGE, SETUP = 2, 1
# 192.0.2.1 (TEST-NET-1) is no address of this machine: binding to it fails.
NODE = [
    (["--node", "1", "--node", "2"], USAGE, ["--node", "given 2 times"]),
    (["--air", ":17754"], USAGE, ["--air", "[HOST:]PORT", "':17754'"]),
    (["--air", "::1:17754"], USAGE, ["--air", "brackets"]),
    (["--air", "127.0.0.1:0"], USAGE, ["--air", "1 to 65535"]),
    (["--uart", "tcp:::1:5000"], USAGE, ["--uart tcp", "brackets"]),
    (["--uart", "tcp:192.0.2.1:5000"], SETUP, ["cannot listen on 192.0.2.1:5000"]),
    (["--uart-script", "missing.in"], SETUP, ["cannot read the UART script missing.in"]),
    (["--uart-script", "bad.in"], USAGE, ["bad.in:1"]),
    (["--uart", "stdio", "--flash", "/dev/full"], SETUP, ["/dev/full"]),
    (["--uart", "stdio", "--control", "missing/control"], SETUP, ["missing/control"]),
]
AIR = [
    (["--port", "80000"], USAGE, ["--port", "80000"]),
    (["--port", "1", "--port", "2"], USAGE, ["--port", "given 2 times"]),
    (["--no-such-option"], USAGE, ["--no-such-option"]),
    (["--topology", "bad.topology"], USAGE, ["bad.topology", "line 1"]),
    (["--topology", "missing.topology"], SETUP, ["cannot read missing.topology"]),
    (["--pcap", "missing/air.pcap"], SETUP, ["missing/air.pcap"]),
    (["--bind", "192.0.2.1", "--port", "0"], SETUP, ["cannot bind 192.0.2.1"]),
]


def check(cmd, status, words, tmp, program, failures):
    p = subprocess.run(cmd, cwd=tmp, capture_output=True, stdin=subprocess.DEVNULL, timeout=20)
    lines = p.stderr.decode().splitlines()
    if (p.returncode != status or p.stdout or len(lines) != 1
            or not lines[0].startswith(program + ": ") or not all(w in lines[0] for w in words)):
        failures.append("%s: status %d (expected %d), stderr %r, stdout %r"
                        % (" ".join(cmd[1:]), p.returncode, status, p.stderr, p.stdout[:40]))


def main() -> int:
    node = os.path.abspath(sys.argv[1])
    air = os.path.abspath(sys.argv[2])
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "bad.in"), "w") as f:
            f.write("soon \\r\n")
        with open(os.path.join(tmp, "bad.topology"), "w") as f:
            f.write("1 2 loud\n")
        for args, status, words in NODE:
            check([node, "--clock", "real", "--run-for", "0"] + args, status,
                  words, tmp, "kestrelwaves", failures)
        for args, status, words in AIR:
            check([air] + args, status, words, tmp, "kestrelwaves-air", failures)
        left = sorted(set(os.listdir(tmp)) - {"bad.in", "bad.topology"})
        if left:
            failures.append("failed runs left files behind: %s" % left)
    # --help names each option's default.
    for binary, defaults in ((node, ["--node INT=1", "=pty", "=high", "=real", "=relay"]),
                             (air, ["=17754", "=127.0.0.1"])):
        p = subprocess.run([binary, "--help"], capture_output=True, timeout=10)
        missing = [d for d in defaults if d.encode() not in p.stdout]
        if p.returncode != 0 or missing:
            failures.append("%s --help: status %d, defaults missing: %s"
                            % (os.path.basename(binary), p.returncode, missing))
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

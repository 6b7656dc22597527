#!/usr/bin/env python3
"""Runs the node program in virtual time on a transcript and compares the UART
output, byte for byte, with the golden file.

A transcript NAME is three files in this folder:
  NAME.args  extra node options, one line (for example: --config-pin low --run-for 500)
  NAME.in    optional timed UART input: lines '<ms> <bytes>' (escapes \\r \\n \\t \\s \\\\ \\xHH)
  NAME.out   the expected output, escaped: \\r, \\n, \\\\, \\xHH for other control bytes;
             a real line break follows every \\n and is not part of the output.
  NAME.halts optional, empty: the run is expected to end in a failed assertion
             (exit status 3); without it the node must end normally (status 0).

Usage: run_transcript.py NODE_BINARY NAME [--update]
"""
import difflib
import os
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def escape(data: bytes) -> str:
    out = []
    for b in data:
        if b == 0x5C:
            out.append("\\\\")
        elif b == 0x0D:
            out.append("\\r")
        elif b == 0x0A:
            out.append("\\n\n")
        elif 0x20 <= b < 0x7F:
            out.append(chr(b))
        else:
            out.append("\\x%02X" % b)
    return "".join(out)


HALT_STATUS = 3


def run(binary: str, name: str) -> bytes:
    with open(os.path.join(HERE, name + ".args")) as f:
        args = shlex.split(f.read())
    script = os.path.join(HERE, name + ".in")
    with tempfile.TemporaryDirectory() as tmp:
        cmd = [binary, "--uart", "stdio", "--clock", "virtual",
               "--flash", os.path.join(tmp, "node.flash")]
        if os.path.exists(script):
            cmd += ["--uart-script", script]
        cmd += args
        proc = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, timeout=120, cwd=tmp)
    expected = HALT_STATUS if os.path.exists(os.path.join(HERE, name + ".halts")) else 0
    if proc.returncode != expected:
        sys.stderr.write(proc.stderr.decode(errors="replace"))
        sys.stdout.write(escape(proc.stdout)[-2000:])
        what = ("an assertion halt" if proc.returncode == HALT_STATUS
                else "status %d" % proc.returncode)
        raise SystemExit("node ended with %s, expected status %d" % (what, expected))
    return proc.stdout


def main() -> int:
    binary, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    actual = escape(run(binary, name))
    golden_path = os.path.join(HERE, name + ".out")
    if "--update" in sys.argv[3:]:
        with open(golden_path, "w") as f:
            f.write(actual)
        return 0
    with open(golden_path) as f:
        expected = f.read()
    if actual == expected:
        return 0
    diff = difflib.unified_diff(expected.splitlines(keepends=True),
                                actual.splitlines(keepends=True),
                                fromfile=name + ".out (expected)", tofile="actual output")
    sys.stdout.writelines(diff)
    return 1


if __name__ == "__main__":
    sys.exit(main())

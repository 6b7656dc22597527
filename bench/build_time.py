#!/usr/bin/env python3
"""Time of a fresh clone's build (tools/setup.sh host), or with --whole of its
whole test run (tools/test.sh), on the given cores.

Usage: bench/build_time.py [--cores 2,3] [--runs 3] [--whole] [REF ...]

Each run clones this checkout's repository afresh into a temporary folder,
checks out REF (default HEAD) and runs the script pinned to the cores
(taskset), so that nothing survives from one run to the next. With several
refs the runs alternate between them, so that the machine's load falls on
each alike. Prints wall, user and system seconds per run and the min, median
and max of the wall time per ref.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def git(*args, cwd=ROOT):
    return subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True,
                          text=True).stdout.strip()


def clone(sha, folder):
    subprocess.run(["git", "clone", "-q", "--no-checkout", ROOT, folder], check=True)
    # A commit on no branch of the clone's origin is fetched by its name.
    if subprocess.run(["git", "cat-file", "-e", sha + "^{commit}"], cwd=folder,
                      capture_output=True).returncode != 0:
        git("fetch", "-q", "origin", sha, cwd=folder)
    git("checkout", "-q", "--detach", sha, cwd=folder)


def timed_run(folder, cores, script):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    with open(os.path.join(folder, "bench.log"), "w") as log:
        rc = subprocess.run(["taskset", "-c", cores, "bash", script], cwd=folder,
                            stdin=subprocess.DEVNULL, stdout=log,
                            stderr=subprocess.STDOUT).returncode
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return rc, wall, after.ru_utime - before.ru_utime, after.ru_stime - before.ru_stime


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("refs", nargs="*", default=["HEAD"])
    parser.add_argument("--cores", default="2,3", help="CPU list for taskset (default 2,3)")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--whole", action="store_true",
                        help="time tools/test.sh (build and suite), not only the build")
    args = parser.parse_args()
    script = "tools/test.sh" if args.whole else "tools/setup.sh"
    shas = [git("rev-parse", "--verify", ref + "^{commit}") for ref in args.refs]
    walls = {ref: [] for ref in args.refs}
    failed = False
    for run in range(args.runs):
        for ref, sha in zip(args.refs, shas):
            folder = tempfile.mkdtemp(prefix="kw-build-time-")
            try:
                clone(sha, folder)
                rc, wall, user, system = timed_run(folder, args.cores, script)
                if rc != 0:
                    failed = True
                    with open(os.path.join(folder, "bench.log")) as log:
                        sys.stderr.write(log.read()[-3000:])
            finally:
                shutil.rmtree(folder, ignore_errors=True)
            print(f"{ref} ({sha[:7]}) run {run + 1}: real {wall:.1f} s, user {user:.1f} s, "
                  f"sys {system:.1f} s{'' if rc == 0 else f', FAILED (status {rc})'}",
                  flush=True)
            walls[ref].append(wall)
    print(f"{script} on cores {args.cores}, wall seconds over {args.runs} runs:")
    for ref in args.refs:
        w = walls[ref]
        print(f"  {ref}: min {min(w):.1f}, median {statistics.median(w):.1f}, max {max(w):.1f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

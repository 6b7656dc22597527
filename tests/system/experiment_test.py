#!/usr/bin/env python3
"""Experiments from Python (kestrelwaves.net.experiment): a network from a
dict or a file, run in virtual time, gives the same results for the same
seed and what its loss makes for others; the sweep example writes its table.

Usage: experiment_test.py SOURCE_ROOT BIN_DIR"""
import csv
import importlib.util
import os
import subprocess
import sys
import tempfile

from kestrelwaves.net import experiment
from kestrelwaves.net.netfile import NetFileError


def lossy(loss: float) -> dict:
    return {"air": {"links": ["1 2 -50 %g" % loss]},
            "modules": [{"node": 1, "settings": {"destination": 2},
                         "input": ["%d x%d" % (100 * i, i) for i in range(1, 11)]},
                        {"node": 2, "settings": {"destination": 1}}]}


def sweep_plot(root: str, bindir: str, tmp: str):
    """The sweep's plot where matplotlib is installed; without it, the table
    and a word why there is no plot."""
    png = os.path.join(tmp, "sweep.png")
    if importlib.util.find_spec("matplotlib"):
        with open(png, "rb") as f:
            assert f.read(8) == b"\x89PNG\r\n\x1a\n"
        assert os.path.getsize(png) > 10000, os.path.getsize(png)
    hidden = os.path.join(tmp, "hidden")
    os.makedirs(hidden)
    with open(os.path.join(hidden, "matplotlib.py"), "w") as f:
        f.write("raise ImportError('not here')\n")
    env = dict(os.environ, PYTHONPATH=hidden + os.pathsep + os.environ.get("PYTHONPATH", ""))
    done = subprocess.run([sys.executable, os.path.join(root, "examples", "sweep.py"), "--seeds",
                           "1", "--out", os.path.join(tmp, "again.csv"), "--bin", bindir,
                           "--plot", os.path.join(tmp, "none.png")], capture_output=True,
                          timeout=120, env=env)
    assert done.returncode == 0, done.stderr
    assert b"no plot: matplotlib is not installed" in done.stdout, done.stdout
    assert not os.path.exists(os.path.join(tmp, "none.png"))


def main() -> int:
    root, bindir = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    clean = experiment.run(lossy(0), run_for=2000, bindir=bindir)
    one, two = clean["modules"]
    assert (one["sent"], one["retried"], two["received"]) == (10, 0, 10), clean
    assert clean["run"]["module_ms"] == 2000 and clean["run"]["file"] is None, clean["run"]
    # The loss draws follow the seed: the same seed, the same run.
    runs = [experiment.run(lossy(0.3), run_for=2000, seed=seed, bindir=bindir)["modules"]
            for seed in (4, 4, 5)]
    assert runs[0] == runs[1], runs
    assert runs[0][0]["retried"] > 0 and runs[0][0]["sent"] > 10, runs
    # A file works as a dict does; a bad network is refused before it runs.
    chain = experiment.run(os.path.join(root, "examples", "chain.yaml"), run_for=1000,
                           bindir=bindir)
    assert [m["node"] for m in chain["modules"]] == [1, 2, 3] and chain["run"]["file"], chain
    for bad, error in (({"modules": [{"node": 1, "settings": {"channel": 30}}]}, NetFileError),
                       ({"modules": [{"node": 1}]}, ValueError)):  # no run length
        try:
            experiment.run(bad, bindir=bindir)
            raise AssertionError("%r ran" % bad)
        except error:
            pass
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "sweep.csv")
        done = subprocess.run([sys.executable, os.path.join(root, "examples", "sweep.py"),
                               "--seeds", "1", "--out", out, "--bin", bindir, "--plot",
                               os.path.join(tmp, "sweep.png")],
                              capture_output=True, timeout=120, cwd=tmp)
        assert done.returncode == 0, done.stderr
        with open(out, newline="") as f:
            rows = list(csv.DictReader(f))
        assert [float(r["loss"]) for r in rows] == [0.0, 0.1, 0.2, 0.4], rows
        assert int(rows[0]["retried"]) == 0 < int(rows[-1]["retried"]), rows
        assert rows[0]["delivered"] == rows[0]["offered"] == "20", rows
        assert int(rows[-1]["delivered"]) < 20, rows
        assert all(1.0 < float(r["latency_ms"]) < 100 for r in rows), rows
        plotted = ["sweep.png"] if importlib.util.find_spec("matplotlib") else []
        assert sorted(os.listdir(tmp)) == ["sweep.csv"] + plotted, os.listdir(tmp)
        sweep_plot(root, bindir, tmp)
    print("ok   experiments from Python and the sweep")
    return 0


if __name__ == "__main__":
    sys.exit(main())

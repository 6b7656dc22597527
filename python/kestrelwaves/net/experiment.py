"""Experiments from Python: load or build a network, run it, get its
results; a sweep is a loop.

    from kestrelwaves.net import experiment
    net = experiment.network("examples/chain.yaml")    # or a dict, as a network file reads
    for seed in range(1, 6):
        r = experiment.run(net, run_for=5000, seed=seed)
        print(seed, [m["received"] for m in r["modules"]])

run() returns what --results writes (kestrelwaves.net.results): {"run": {...},
"modules": [{"node", "sent", "retried", "received", "lost", "collided"}],
"links": [{"transmitter", "receiver", "heard", "lost", "collided", "rssi"}],
"streams": [{"sender", "receiver", "offered", "delivered", "missing", "twice",
"latency_median_ms", "latency_p99_ms"}]}; streams where a module with input
sends to one with output.
It runs in the calling thread, which must be the main one (Ctrl-C and
SIGTERM stop the run, as they stop the launcher), and raises LaunchError
with the failing part's message."""
import copy
import io

import yaml  # Debian python3-yaml, or the package's net extra

from . import netfile
from .launcher import Launcher
from .parts import LaunchError  # noqa: F401 (for callers)


def network(source) -> netfile.Network:
    """A network from a file's path, a dict shaped as a network file, or a
    Network; checked as the launcher checks files (NetFileError)."""
    if isinstance(source, netfile.Network):
        return source
    if isinstance(source, dict):
        return netfile.parse(yaml.safe_dump(source), "<dict>")
    return netfile.load(source)


def run(source, run_for: int = None, clock: str = "virtual", seed: int = None, speed=None,
        bindir: str = None, log=None):
    """Runs the network once and returns its results. run_for: ms (the file's
    when None); clock: virtual (as fast as it goes, unless speed) or real;
    seed: the air's loss draws; bindir: the programs' folder (as --bin);
    log: a stream for what the launcher prints (default: kept from view).
    Links to other software need clock='real' (NetFileError otherwise)."""
    from .__main__ import default_bin

    net = copy.deepcopy(network(source))
    net.clock.mode = clock
    if run_for is not None:
        net.clock.run_for = run_for
    if speed is not None:
        net.clock.speed = speed
    if seed is not None:
        net.air.seed = seed
    if not net.clock.run_for:
        raise ValueError("an experiment needs a run length (run_for, in ms)")
    net.check_clock("clock='real'")
    out = log or io.StringIO()
    launcher = Launcher(net, bindir or default_bin(), out=out, err=out, run_for=net.clock.run_for)
    launcher.run()
    return launcher.results

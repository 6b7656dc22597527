#!/usr/bin/env python3
"""A sweep: two modules in virtual time, node 1 sending a text every 100 ms to
node 2 over a link that loses a share of the frames; for each loss and seed,
the frames node 1 sent and retried, the texts node 2's host got of those
offered, the delivered share and the median host-to-host latency. Prints a
table, writes it as CSV (sweep.csv) and plots the delivered share, the
retries per text and the latency against the loss, over the seeds
(sweep.png; needs matplotlib).

    PYTHONPATH=python python3 examples/sweep.py [--seeds 3] [--out sweep.csv]
                                                [--plot sweep.png|sweep.svg|none]
"""
import argparse
import csv
import os
import sys
import tempfile

from kestrelwaves.net import experiment

LOSSES = (0.0, 0.1, 0.2, 0.4)
TEXTS = 20


def network(loss: float, output: str) -> dict:
    """Node 2's output is kept (in output), so that the results count the texts."""
    texts = ["%d text%02d" % (100 * i, i) for i in range(1, TEXTS + 1)]
    return {"air": {"links": ["1 2 -50 %g" % loss]},
            "modules": [{"node": 1, "settings": {"destination": 2}, "input": texts},
                        {"node": 2, "settings": {"destination": 1}, "output": output}]}


def plot(rows, path: str) -> str:
    """Draws the sweep into path; the problem when it cannot, else None."""
    try:
        import matplotlib
    except ImportError:
        return ("no plot: matplotlib is not installed (apt install python3-matplotlib, or "
                "pip install './python[plot]'); the table and the CSV are written")
    matplotlib.use("Agg")  # a file, no display
    import matplotlib.pyplot as plt

    fig, (share, retries, latency) = plt.subplots(1, 3, figsize=(13, 3.8))
    for axes, key, label in ((share, "delivered_share", "texts delivered, share"),
                             (retries, "retries_per_text", "retries per text offered"),
                             (latency, "latency_ms", "latency host to host, median ms")):
        by_loss = {}
        for r in rows:
            by_loss.setdefault(r["loss"], []).append(r[key])
        losses = sorted(by_loss)
        mean = [sum(by_loss[x]) / len(by_loss[x]) for x in losses]
        # (clamped: a mean of equal values may round past them)
        low = [max(0.0, m - min(by_loss[x])) for m, x in zip(mean, losses)]
        high = [max(0.0, max(by_loss[x]) - m) for m, x in zip(mean, losses)]
        axes.errorbar(losses, mean, yerr=[low, high], marker="o", capsize=3)
        axes.set_xlabel("loss of the link")
        axes.set_ylabel(label)
        axes.grid(True, alpha=0.3)
    fig.suptitle("mean over %d seeds, bars from the lowest to the highest"
                 % len(by_loss[losses[0]]))
    fig.tight_layout()
    fig.savefig(path)
    plt.close(fig)
    return None


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--out", default="sweep.csv")
    ap.add_argument("--plot", default="sweep.png",
                    help="the plot's file (.png, .svg, .pdf), or none")
    ap.add_argument("--bin", help="folder of kestrelwaves and kestrelwaves-air")
    args = ap.parse_args()
    rows = []
    keep = tempfile.TemporaryDirectory()
    for loss in LOSSES:
        for seed in range(1, args.seeds + 1):
            got = experiment.run(network(loss, os.path.join(keep.name, "node2.out")),
                                 run_for=3000, seed=seed,
                                 bindir=os.path.abspath(args.bin) if args.bin else None)
            one, two = got["modules"]
            (stream,) = got["streams"]
            rows.append({"loss": loss, "seed": seed, "sent": one["sent"],
                         "retried": one["retried"], "received": two["received"],
                         "offered": stream["offered"], "delivered": stream["delivered"],
                         "delivered_share": stream["delivered"] / stream["offered"],
                         "retries_per_text": one["retried"] / stream["offered"],
                         "latency_ms": stream["latency_median_ms"]})
    heads = ("loss", "seed", "sent", "retried", "received", "offered", "delivered", "latency")
    print("%5s %5s %5s %8s %9s %8s %10s %8s" % heads)
    for r in rows:
        print("%5.2f %5d %5d %8d %9d %8d %10d %8.2f" % (
            r["loss"], r["seed"], r["sent"], r["retried"], r["received"], r["offered"],
            r["delivered"], r["latency_ms"]))
    keep.cleanup()
    with open(args.out, "w", newline="") as f:
        out = csv.DictWriter(f, fieldnames=list(rows[0]))
        out.writeheader()
        out.writerows(rows)
    if args.plot != "none":
        problem = plot(rows, args.plot)
        print(problem or "plot: %s" % args.plot)
    return 0


if __name__ == "__main__":
    sys.exit(main())

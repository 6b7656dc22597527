#!/usr/bin/env python3
"""A sweep: two modules in virtual time, node 1 sending a text every 100 ms to
node 2 over a link that loses a share of the frames; for each loss and seed,
the frames node 1 sent and retried and those node 2 received. Prints a table
and writes it as CSV (sweep.csv), ready for a plot.

    PYTHONPATH=python python3 examples/sweep.py [--seeds 3] [--out sweep.csv]
"""
import argparse
import csv
import os
import sys

from kestrelwaves.net import experiment

LOSSES = (0.0, 0.1, 0.2, 0.4)


def network(loss: float) -> dict:
    texts = ["%d text%02d" % (100 * i, i) for i in range(1, 21)]
    return {"air": {"links": ["1 2 -50 %g" % loss]},
            "modules": [{"node": 1, "settings": {"destination": 2}, "input": texts},
                        {"node": 2, "settings": {"destination": 1}}]}


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seeds", type=int, default=3)
    ap.add_argument("--out", default="sweep.csv")
    ap.add_argument("--bin", help="folder of kestrelwaves and kestrelwaves-air")
    args = ap.parse_args()
    rows = []
    for loss in LOSSES:
        for seed in range(1, args.seeds + 1):
            got = experiment.run(network(loss), run_for=3000, seed=seed,
                                 bindir=os.path.abspath(args.bin) if args.bin else None)
            one, two = got["modules"]
            rows.append({"loss": loss, "seed": seed, "sent": one["sent"],
                         "retried": one["retried"], "received": two["received"]})
    print("%5s %5s %5s %8s %9s" % ("loss", "seed", "sent", "retried", "received"))
    for r in rows:
        print("%5.2f %5d %5d %8d %9d" % (r["loss"], r["seed"], r["sent"], r["retried"],
                                         r["received"]))
    with open(args.out, "w", newline="") as f:
        out = csv.DictWriter(f, fieldnames=list(rows[0]))
        out.writeheader()
        out.writerows(rows)
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""The results of a run: per module what the air counted (frames sent,
delivered to it, lost and collided on its links) and the retries the capture
shows, with the run's parameters; as a table at the end, and as JSON or CSV
(--results FILE.json|FILE.csv).

JSON: {"run": {...}, "modules": [{...}, ...]}; CSV: a row per module, the
run's parameters in the first columns. The fields are RUN_FIELDS and
MODULE_FIELDS below."""
import csv
import json
import os
import subprocess

from .. import __version__

RUN_FIELDS = ("file", "clock", "speed", "seed", "module_ms", "wall_s", "version", "commit")
MODULE_FIELDS = ("node", "sent", "retried", "received", "lost", "collided")
FORMATS = (".json", ".csv")


def check_path(path: str):
    """The problem with a results file, before the run, or None."""
    if os.path.splitext(path)[1] not in FORMATS:
        return "--results takes a FILE.json or FILE.csv, not %r" % path
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "--results %s: no folder %s" % (path, folder)
    if os.path.isdir(path):
        return "--results %s is a folder" % path
    return None


def commit(path: str):
    """The commit of the checkout a file lies in, when it lies in one."""
    try:
        done = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(path)), "rev-parse",
                               "HEAD"], capture_output=True, timeout=5, text=True)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def collect(net, report, retries, module_ms, wall_s):
    """The results: report is the air's last statistics (programs.parse_report),
    retries the retransmissions per node that the capture shows."""
    nodes = (report or {}).get("nodes", {})
    modules = []
    for m in net.modules:
        s = nodes.get(m.node, {})
        modules.append({"node": m.node, "sent": s.get("sent", 0),
                        "retried": retries.get(m.node, 0), "received": s.get("delivered", 0),
                        "lost": s.get("lost", 0), "collided": s.get("collided", 0)})
    path = getattr(net, "path", None)
    run = {"file": os.path.abspath(path) if path and not path.startswith("<") else None,
           "clock": net.clock.mode, "speed": net.clock.speed, "seed": net.air.seed,
           "module_ms": round(module_ms, 3), "wall_s": round(wall_s, 3),
           "version": __version__, "commit": None}
    if run["file"]:
        run["commit"] = commit(run["file"])
    return {"run": run, "modules": modules}


def table(results) -> str:
    rows = [MODULE_FIELDS] + [tuple(str(m[f]) for f in MODULE_FIELDS)
                              for m in results["modules"]]
    widths = [max(len(r[i]) for r in rows) for i in range(len(MODULE_FIELDS))]
    lines = ["  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in rows]
    run = results["run"]
    return "results after %g ms of module time (%.1f s):\n%s\n" % (
        run["module_ms"], run["wall_s"], "\n".join(lines))


def write(path: str, results):
    if path.endswith(".json"):
        with open(path, "w") as f:
            json.dump(results, f, indent=2)
            f.write("\n")
        return
    with open(path, "w", newline="") as f:
        out = csv.writer(f)
        out.writerow(RUN_FIELDS + MODULE_FIELDS)
        run = [results["run"][k] for k in RUN_FIELDS]
        for m in results["modules"]:
            out.writerow(run + [m[k] for k in MODULE_FIELDS])

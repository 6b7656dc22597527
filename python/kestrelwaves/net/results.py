"""The results of a run, with the run's parameters; as a table at the end,
and as JSON or CSV (--results FILE.json|FILE.csv):

- per module, what the air counted (frames it sent, frames delivered to it,
  lost and collided on its links) and the retries the capture shows;
- per link, transmitter to receiver, as the air counted them: frames heard,
  lost (the link's loss, or too weak), collided at the receiver, and the mean
  RSSI of those heard (dBm; None when none was); each end a node number, or
  the "HOST:PORT" of other software that the network file links by address;
- per stream, where the launcher knows what went in and came out (a module
  with input sending to a module with output): records offered, delivered,
  missing and delivered twice, and the host-to-host latency (median and
  99th percentile in ms, where the run is timed: real or paced virtual time).

JSON: {"run": {...}, "modules": [...], "links": [...], "streams": [...]},
each entry with the fields below. CSV: one row per module, link and stream,
the run's parameters first, then "table" (module, link or stream) and the
union of the fields, empty where a row has none."""
import csv
import json
import os
import subprocess

from .. import __version__

RUN_FIELDS = ("file", "clock", "speed", "seed", "module_ms", "wall_s", "version", "commit")
MODULE_FIELDS = ("node", "sent", "retried", "received", "lost", "collided")
LINK_FIELDS = ("transmitter", "receiver", "heard", "lost", "collided", "rssi")
STREAM_FIELDS = ("sender", "receiver", "offered", "delivered", "missing", "twice",
                 "latency_median_ms", "latency_p99_ms")
TABLES = (("module", "modules", MODULE_FIELDS), ("link", "links", LINK_FIELDS),
          ("stream", "streams", STREAM_FIELDS))
FORMATS = (".json", ".csv")


def place_problem(option: str, path: str):
    """The problem with where an output file of the option would go, or None."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        return "%s %s: no folder %s" % (option, path, folder)
    if os.path.isdir(path):
        return "%s %s is a folder" % (option, path)
    return None


def check_path(path: str):
    """The problem with a results file, before the run, or None."""
    if os.path.splitext(path)[1] not in FORMATS:
        return "--results takes a FILE.json or FILE.csv, not %r" % path
    return place_problem("--results", path)


def commit(path: str):
    """The commit of the checkout a file lies in, when it lies in one."""
    try:
        done = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(path)), "rev-parse",
                               "HEAD"], capture_output=True, timeout=5, text=True)
    except (OSError, subprocess.SubprocessError):
        return None
    return done.stdout.strip() if done.returncode == 0 else None


def _party(text: str):
    """A link's end as the air writes it: a node number, or HOST:PORT."""
    return int(text) if text.isascii() and text.isdigit() else text


def read_links(path: str):
    """The air's link statistics (kestrelwaves-air --link-stats), as entries
    of LINK_FIELDS; empty when the air wrote none (it was killed, say)."""
    try:
        with open(path, newline="") as f:
            rows = list(csv.DictReader(f, delimiter="\t"))
    except FileNotFoundError:
        return []
    links = []
    for r in rows:
        heard = int(r["heard"])
        links.append({"transmitter": _party(r["transmitter"]), "receiver": _party(r["receiver"]),
                      "heard": heard, "lost": int(r["lost"]), "collided": int(r["collided"]),
                      "rssi": round(int(r["rssi_sum"]) / heard, 1) if heard else None})
    return links


def collect(net, report, retries, module_ms, wall_s, links=(), streams=()):
    """The results: report is the air's last statistics (programs.parse_report),
    retries the retransmissions per node that the capture shows, links as
    read_links gives them, streams as deliveries.streams does."""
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
    return {"run": run, "modules": modules, "links": list(links), "streams": list(streams)}


def _cell(value) -> str:
    return "-" if value is None else str(value)


def _table(fields, entries) -> str:
    rows = [fields] + [tuple(_cell(e[f]) for f in fields) for e in entries]
    widths = [max(len(r[i]) for r in rows) for i in range(len(fields))]
    return "\n".join("  ".join(c.rjust(w) for c, w in zip(r, widths)) for r in rows)


def table(results) -> str:
    run = results["run"]
    text = "results after %g ms of module time (%.1f s):\n%s\n" % (
        run["module_ms"], run["wall_s"], _table(MODULE_FIELDS, results["modules"]))
    if results.get("links"):
        text += "links, by transmitter (rssi: mean of those heard, dBm):\n%s\n" % _table(
            LINK_FIELDS, results["links"])
    if results.get("streams"):
        text += "streams, host to host (latency in ms):\n%s\n" % _table(
            STREAM_FIELDS, results["streams"])
    return text


def csv_fields():
    fields = list(RUN_FIELDS) + ["table"]
    for _, _, names in TABLES:
        fields += [f for f in names if f not in fields]
    return fields


def write(path: str, results):
    if path.endswith(".json"):
        with open(path, "w") as f:
            json.dump(results, f, indent=2)
            f.write("\n")
        return
    with open(path, "w", newline="") as f:
        out = csv.DictWriter(f, fieldnames=csv_fields(), restval="")
        out.writeheader()
        for kind, key, names in TABLES:
            for entry in results.get(key, []):
                row = dict(results["run"], table=kind)
                row.update({k: "" if entry[k] is None else entry[k] for k in names})
                out.writerow(row)

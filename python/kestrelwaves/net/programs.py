"""The node's and the air's programs as the launcher and the tests meet them:
what they print."""
import re


def parse_report(text: str):
    """The last statistics report of the air in its standard error."""
    start = text.rfind("kestrelwaves-air: after ")
    if start < 0:
        return None
    report = {"nodes": {}}
    # In virtual time: "after S s of module time: N modules joined, ..., rounds: R".
    m = re.match(r"kestrelwaves-air: after ([\d.]+) s(?: of module time)?: (\d+) modules? "
                 r"(?:registered|joined), (\d+) frames", text[start:])
    report["seconds"], report["registered"], report["frames"] = float(m[1]), int(m[2]), int(m[3])
    for line in text[start:].splitlines()[2:]:
        cells = line.split()
        if len(cells) == 5 and all(c.isdigit() for c in cells):
            report["nodes"][int(cells[0])] = dict(zip(
                ("sent", "delivered", "lost", "collided"), map(int, cells[1:])))
        m = re.search(r"dropped datagrams: (\d+) malformed, (\d+) from unregistered senders, "
                      r"(\d+) with another", line)
        if m:
            report["malformed"], report["unregistered"], report["mismatched"] = map(int, m.groups())
            return report
        m = re.match(r"  rounds: (\d+)$", line)
        if m:
            report["rounds"] = int(m[1])
            return report
    return None

"""The node program (kestrelwaves) and the air medium (kestrelwaves-air) as
the launcher, the benches and the tests start them: their command lines,
and the lines they print on standard error when they are up."""
import os
import re
import secrets

from ..console import AUTO_START, READY  # noqa: F401 (for callers: the console's marks)

NODE, AIR = "kestrelwaves", "kestrelwaves-air"

# The run's token: in virtual time the air takes Joins only of the modules
# that have it. It goes in the environment, which other users cannot read (a
# command line they can see).
TOKEN_VARIABLE = "KESTRELWAVES_RUN_TOKEN"


def run_environment() -> dict:
    """The environment for the air and the modules of one run: this one's
    with a new random token."""
    env = dict(os.environ)
    env[TOKEN_VARIABLE] = secrets.token_hex(16)
    return env


def loopback(port) -> str:
    """The --air option for an air on this machine: a port, or "none"."""
    return "none" if port is None else "127.0.0.1:%d" % port


def node_command(binary: str, node: int = None, uart: str = "stdio", air=None,
                 config_pin: str = None, flash: str = None, clock: str = None,
                 eui64: str = None, wait_for_host: bool = False, uart_script: str = None,
                 address_filter: str = None, uart_times: str = None, extra=()):
    """The node program's command line. uart: stdio, pty:PATH or tcp:PORT; air:
    a port on loopback, None for no air, or an address as the node takes it."""
    cmd = [binary]
    if node is not None:
        cmd += ["--node", str(node)]
    cmd += ["--uart", uart]
    if clock:
        cmd += ["--clock", clock]
    cmd += ["--air", air if isinstance(air, str) else loopback(air)]
    if uart_script:
        cmd += ["--uart-script", uart_script]
    if uart_times:
        cmd += ["--uart-times", uart_times]
    if wait_for_host:
        cmd.append("--wait-for-host")
    if config_pin:
        cmd += ["--config-pin", config_pin]
    if flash:
        cmd += ["--flash", flash]
    if eui64:
        cmd += ["--eui64", eui64]
    if address_filter:
        cmd += ["--address-filter", address_filter]
    return cmd + list(extra)


def air_command(binary: str, port: int = 0, clock: str = None, modules: int = None,
                speed=None, run_for: int = None, seed: int = None, topology: str = None,
                pcap: str = None, pcap_form: str = None, link_stats: str = None, extra=()):
    """The air program's command line; topology is the path of a topology file,
    speed a factor or "max" (virtual time); pcap_form "frames" (the default) or
    "zep" (each transmission with its transmitter); link_stats a file for the
    per-link statistics at the end."""
    cmd = [binary, "--port", str(port)]
    if clock:
        cmd += ["--clock", clock]
    if modules is not None:
        cmd += ["--modules", str(modules)]
    if speed is not None:
        cmd += ["--speed", speed if isinstance(speed, str) else "%g" % speed]
    if run_for:
        cmd += ["--run-for", str(run_for)]
    if seed is not None:
        cmd += ["--seed", str(seed)]
    if topology:
        cmd += ["--topology", topology]
    if pcap:
        cmd += ["--pcap", pcap]
    if pcap and pcap_form:
        cmd += ["--pcap-form", pcap_form]
    if link_stats:
        cmd += ["--link-stats", link_stats]
    return cmd + list(extra)


def write_topology(folder: str, text: str) -> str:
    """The topology text in a file of folder, for --topology."""
    path = os.path.join(folder, "topology.txt")
    with open(path, "w") as f:
        f.write(text)
    return path


# "kestrelwaves-air: listening on 127.0.0.1:17754 (ZEP v2), ..." in real time,
# "... listening on 127.0.0.1:40000 (TCP, the time master)" in virtual time.
_LISTENING = re.compile(r"kestrelwaves-air: listening on (\S+):(\d+) ")


def air_listening(line: str):
    """The port of the air's start line, None for another line."""
    m = _LISTENING.search(line)
    return int(m[2]) if m else None


def air_listening_host(line: str):
    """The address (as printed: 127.0.0.1, [::1]) of the air's start line."""
    m = _LISTENING.search(line)
    return m[1] if m else None


_JOINED = re.compile(r"^kestrelwaves-air: node \d+ joined from \S+ on channel \d+$")
_VIRTUAL_START = re.compile(r"^kestrelwaves-air: (virtual time, waiting for \d+ modules?|"
                            r"\d+ modules? joined; the run starts)$")


def air_progress(line: str) -> bool:
    """Whether the line is the air's news of a module joining or of the run
    starting (a launcher shows them otherwise)."""
    return bool(_JOINED.match(line) or _VIRTUAL_START.match(line))


# "kestrelwaves: node 1 UART on /dev/pts/3 (/tmp/kestrelwaves-node1)" or "... UART on tcp ..."
UART_ON = " UART on "


def node_uart_up(line: str) -> bool:
    """Whether the line is the node's start line: its UART is open."""
    return line.startswith("kestrelwaves: node ") and UART_ON in line


def parse_report(text: str):
    """The last statistics report of the air in its standard error (SIGUSR1
    and at its end): seconds, registered, frames, per node sent, delivered,
    lost and collided, the dropped datagrams or the rounds."""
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

"""The table the launcher prints: each module's address, destination, mode
and port, the other software the links name, and where the air is."""
from . import netfile


def mode_text(m) -> str:
    names = {v: k for k, v in netfile.table.TRANSFER_MODES.items()}
    relays = {v: k for k, v in netfile.table.RELAY_MODES.items()}
    text = names.get(m.value("transfer_mode"), str(m.value("transfer_mode")))
    relay = m.value("relay_mode")
    if relay:
        text += ", %s relay" % relays.get(relay, relay)
    if m.value("channel") != netfile.table.DEFAULTS["channel"]:
        text += ", channel %d" % m.value("channel")
    if m.value("pan_id") != netfile.table.DEFAULTS["pan_id"]:
        text += ", PAN %04x" % m.value("pan_id")
    if m.value("timer"):
        text += ", timer %d ms" % m.value("timer_cycle")
    if m.value("sleep"):
        text += ", sleeps"
    return text


def port_text(m) -> str:
    return m.link if m.link else "tcp 127.0.0.1:%d" % m.tcp


def other_text(party) -> str:
    """A link's end that is no module: other software's address and port, or
    its device ID."""
    return party if isinstance(party, str) else "device ID %d" % party


def table_text(net, air_at: str, configured: bool = True, ports: str = None) -> str:
    rows = [("module", "address", "destination", "mode", "port")]
    for m in net.modules:
        dest = m.value("destination")
        if configured or m.config_pin == "low":
            rows.append((str(m.node), str(m.value("address")),
                         "everyone" if dest == 0xFFFF else str(dest), mode_text(m),
                         ports or port_text(m)))
        else:
            rows.append((str(m.node), "-", "-", "in its configuration window", port_text(m)))
    widths = [max(len(r[i]) for r in rows) for i in range(5)]
    lines = ["  ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip() for r in rows]
    others = net.others()
    if others:  # so that a mistyped node number shows
        lines.append("other software on the links: %s" % ", ".join(other_text(o) for o in others))
    lines.append("air: %s" % air_at)
    return "\n".join(lines) + "\n"

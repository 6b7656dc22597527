"""Command line of the host library.

    python3 -m kestrelwaves configure PORT channel=15 address=2 destination=1 [--save]
                                      [--mode simple|message]
    python3 -m kestrelwaves send PORT TEXT [--frame [--destination N] [--course N]]
    python3 -m kestrelwaves listen PORT [name=value ...] [--count N] [--timeout S]
    python3 -m kestrelwaves settings

PORT is a serial port path or socket://HOST:PORT. listen takes the output
settings the module runs with (rssi_output=binary transfer_mode=frame ...):
with headers or line ends it prints a line a payload, else the bytes as they
come. Installed with pip, the same is the kestrelwaves command."""
import argparse
import sys

from . import settings as table
from .module import Module, Received, ResultCode
from .stream import KestrelwavesError


def pairs(items):
    out = {}
    for item in items:
        name, sep, value = item.partition("=")
        if not sep:
            raise ValueError("settings are name=value, not %r" % item)
        out[name] = value
    return out


def show(item) -> str:
    if isinstance(item, ResultCode):
        return str(item)
    head = []
    if item.source is not None:
        head.append("from %d" % item.source)
    if item.rssi is not None:
        head.append("%d dBm" % item.rssi)
    text = item.data.decode("latin-1").encode("unicode_escape").decode()
    return ("%s: %s" % (", ".join(head), text)) if head else text


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(prog="python3 -m kestrelwaves",
                                 description=__doc__.splitlines()[0])
    ap.add_argument("--baudrate", type=int, default=115200, help="UART speed (default 115200)")
    sub = ap.add_subparsers(dest="command", required=True)
    c = sub.add_parser("configure", help="set a module up in its configuration window")
    c.add_argument("port")
    c.add_argument("settings", nargs="*", metavar="name=value")
    c.add_argument("--save", action="store_true", help="write the record to flash too")
    c.add_argument("--mode", choices=["simple", "message"], default="simple",
                   help="console mode; after message mode the module reports dropped frames")
    c.add_argument("--window", type=float, default=15.0,
                   help="seconds to wait for the configuration window")
    s = sub.add_parser("send", help="send bytes (or one Frame-mode host frame)")
    s.add_argument("port")
    s.add_argument("text")
    s.add_argument("--frame", action="store_true", help="as a Frame-mode host frame")
    s.add_argument("--destination", type=lambda v: int(v, 0))
    s.add_argument("--course", type=lambda v: int(v, 0))
    li = sub.add_parser("listen", help="print what the module delivers: a line a payload when "
                                       "it writes headers or line ends, else the bytes as they "
                                       "come")
    li.add_argument("port")
    li.add_argument("settings", nargs="*", metavar="name=value")
    li.add_argument("--count", type=int, default=0,
                    help="stop after this many payloads, or bytes of a stream (0: never)")
    li.add_argument("--timeout", type=float, default=0,
                    help="stop after this many seconds with nothing (0: never)")
    sub.add_parser("settings", help="list the setting names")
    args = ap.parse_args(argv)

    if args.command == "settings":
        for st in table.TABLE:
            print("%-15s %s  %-30s %s" % (st.name, st.letter, table.describe(st), st.doc))
        return 0
    try:
        with Module(args.port, args.baudrate) as m:
            if args.command == "configure":
                m.configure(save=args.save, window_timeout=args.window, mode=args.mode,
                            **pairs(args.settings))
                print("configured %s" % args.port)
            elif args.command == "send":
                data = args.text.encode()
                if args.frame:
                    m.send_frame(data, args.destination, args.course)
                else:
                    m.write(data)
            else:
                m.assume(**pairs(args.settings))
                print("listening on %s" % args.port, file=sys.stderr, flush=True)
                count = 0
                midline = False  # bytes of a stream went out without a line end
                while not args.count or count < args.count:
                    item = m.receive(args.timeout or 3600)
                    if item is None:
                        if args.timeout:
                            break
                        continue
                    if m.streams and isinstance(item, Received) and item.source is None:
                        # No boundaries: a payload is whatever one read brought.
                        sys.stdout.buffer.write(item.data)
                        sys.stdout.flush()
                        midline = not item.data.endswith(b"\n")
                        count += len(item.data)
                        continue
                    print(("\n" if midline else "") + show(item), flush=True)
                    midline = False
                    count += 1
                if midline:
                    print(flush=True)
    except (KestrelwavesError, ValueError, OSError) as e:
        print("kestrelwaves: %s" % e, file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())

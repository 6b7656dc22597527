"""kestrelwaves-net (also python3 -m kestrelwaves.net): starts the emulated
network a network file describes, or prints the log of a capture.

    kestrelwaves-net FILE [--view [PORT]] [--no-configure] [--clock real|virtual]
                     [--speed F|max] [--run-for MS] [--air-port N] [--bin DIR]
                     [--results FILE.json|FILE.csv] [--picture FILE.svg|FILE.png]
    kestrelwaves-net log CAPTURE [--port N] [--own]
"""
import argparse
import faulthandler
import importlib.util
import os
import shutil
import signal
import socket
import sys

from .programs import AIR, NODE

# In a checkout the package lies in python/, the programs in build/host.
CHECKOUT_BIN = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))))), "build", "host")
NEEDS_YAML = ("kestrelwaves-net: network files need PyYAML: apt install python3-yaml, or "
              "pip install './python[net]'")


def default_bin() -> str:
    """build/host of the checkout this package lies in, else the folder of
    kestrelwaves-air on PATH."""
    if os.access(os.path.join(CHECKOUT_BIN, AIR), os.X_OK):
        return CHECKOUT_BIN
    found = shutil.which(AIR)
    return os.path.dirname(found) if found else CHECKOUT_BIN


def speed(text: str):
    if text == "max":
        return text
    try:
        value = float(text)
    except ValueError:
        value = 0
    if not value > 0:
        raise argparse.ArgumentTypeError("takes a factor above 0 or max, not %r" % text)
    return value


def milliseconds(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = 0
    if value < 1:
        raise argparse.ArgumentTypeError("takes a whole number of ms above 0, not %r" % text)
    return value


def port_number(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        value = -1
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("takes a port from 0 to 65535, not %r" % text)
    return value


def view_port_free(port: int) -> bool:
    """Whether the view can serve on the port (as http.server binds it)."""
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def picture_problem(path: str):
    """The problem with a --picture file, before the run, or None."""
    if not path.endswith((".svg", ".png")):
        return "--picture takes a FILE.svg or FILE.png, not %r" % path
    if path.endswith(".png") and importlib.util.find_spec("cairosvg") is None:
        return ("--picture %s: a PNG needs CairoSVG (apt install python3-cairosvg, or pip install "
                "'./python[plot]'); FILE.svg needs nothing" % path)
    from .results import place_problem
    return place_problem("--picture", path)


def reader_gone() -> int:
    """The reader of standard output went away (| head): end quietly, with
    nothing left for the interpreter to flush into the closed pipe."""
    os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
    return 0


def main(argv=None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    # SIGUSR2 prints where every thread of the launcher is (a launcher that hangs).
    faulthandler.register(signal.SIGUSR2, all_threads=True)
    if argv[:1] == ["log"]:
        return log_main(argv[1:])
    ap = argparse.ArgumentParser(prog="kestrelwaves-net",
                                 description="Starts the emulated network a network file "
                                             "describes: the air medium and the modules, "
                                             "configured; Ctrl-C ends it.",
                                 epilog="kestrelwaves-net log CAPTURE prints a capture, a line "
                                        "a frame.")
    ap.add_argument("file", help="the network file (YAML); see examples/")
    ap.add_argument("--no-configure", action="store_true",
                    help="leave each module waiting in its configuration window for a host "
                         "program; the file's settings, input and output are not applied")
    ap.add_argument("--view", type=port_number, nargs="?", const=0, metavar="PORT",
                    help="serve a picture of the network on http://127.0.0.1:PORT/ "
                         "(without PORT: any free port, printed)")
    ap.add_argument("--clock", choices=("real", "virtual"),
                    help="run the network in real or virtual time (default: the file's, else "
                         "virtual; real time for other ZEP software on the air)")
    ap.add_argument("--speed", type=speed, metavar="F|max",
                    help="virtual time: F times the wall clock, or max (default: the file's, "
                         "else 1 without a run length: live, to type into; max with one)")
    ap.add_argument("--run-for", type=milliseconds, metavar="MS",
                    help="end after MS ms of a ready network (default: the file's, or Ctrl-C)")
    ap.add_argument("--air-port", type=int, metavar="N",
                    help="real time: the air's UDP port for other ZEP software, 0 for any free "
                         "one (default: the file's, else 17754 when free)")
    ap.add_argument("--results", metavar="FILE.json|FILE.csv",
                    help="write the results of the run (per module: sent, retried, received, "
                         "lost, collided; the run's parameters) there too")
    ap.add_argument("--picture", metavar="FILE.svg|FILE.png",
                    help="draw the network's last state there at the end (the view's picture: "
                         "modules, links and their frames, the route of the latest relayed "
                         "message)")
    ap.add_argument("--bin", help="folder of kestrelwaves and kestrelwaves-air (default: the "
                                  "checkout's build/host, else where PATH has them)")
    args = ap.parse_args(argv)
    # The parts run in a folder of their own: a relative --bin is the caller's.
    args.bin = os.path.abspath(args.bin) if args.bin else default_bin()
    if args.view and not view_port_free(args.view):
        print("kestrelwaves-net: --view %d: the port is in use" % args.view, file=sys.stderr)
        return 2
    if args.results:
        from .results import check_path
        problem = check_path(args.results)
        if problem:
            print("kestrelwaves-net: %s" % problem, file=sys.stderr)
            return 2
    if args.picture:
        problem = picture_problem(args.picture)
        if problem:
            print("kestrelwaves-net: %s" % problem, file=sys.stderr)
            return 2
    if importlib.util.find_spec("yaml") is None:
        print(NEEDS_YAML, file=sys.stderr)
        return 2
    from .launcher import Launcher
    from .parts import LaunchError
    from .netfile import LIVE_SPEED, NetFileError, load
    try:
        net = load(args.file)
    except NetFileError as e:
        print("kestrelwaves-net: %s" % e, file=sys.stderr)
        return 2
    if args.clock:
        net.clock.mode = args.clock
    if args.run_for is not None:
        net.clock.run_for = args.run_for
    if args.speed is not None:
        net.clock.speed = None if args.speed == "max" else args.speed
    virtual = net.clock.mode == "virtual"
    if virtual and net.clock.speed is None and not net.clock.run_for:
        if args.speed == "max":
            print("kestrelwaves-net: virtual time as fast as it goes needs a run length "
                  "(clock: {run_for: MS} or --run-for MS)", file=sys.stderr)
            return 2
        net.clock.speed = LIVE_SPEED  # a live network, to type into
    if args.air_port is not None:
        if not 0 <= args.air_port <= 65535:
            ap.error("--air-port must be 0 to 65535")
        net.air.port = args.air_port
    if virtual and net.air.port:
        # Other software would look for the air there and find no ZEP.
        print("kestrelwaves-net: %s %d is the UDP port other ZEP software joins on; virtual "
              "time has none: ask for real time (clock: real, or --clock real), or give no "
              "port" % ("--air-port" if args.air_port else "%s: the air port" % args.file,
                        net.air.port),
              file=sys.stderr)
        return 2
    try:
        net.check_clock()
    except NetFileError as e:
        print("kestrelwaves-net: %s" % e, file=sys.stderr)
        return 2
    if net.clock.mode == "virtual" and not net.clock.live() and (args.view is not None
                                                                 or args.no_configure):
        print("kestrelwaves-net: %s needs modules to type into: clock: real, or virtual "
              "with a speed and no run length" % ("--view" if args.view is not None
                                                  else "--no-configure"), file=sys.stderr)
        return 2
    for program in (NODE, AIR):
        if not os.access(os.path.join(args.bin, program), os.X_OK):
            print("kestrelwaves-net: no %s in %s: build it first (bash tools/setup.sh host)"
                  % (program, args.bin), file=sys.stderr)
            return 2
    try:
        return Launcher(net, args.bin, run_for=args.run_for,
                        configure=not args.no_configure, view=args.view,
                        results=args.results, picture=args.picture).run()
    except LaunchError as e:
        print("kestrelwaves-net: %s" % e, file=sys.stderr)
        return 1
    except BrokenPipeError:  # the reader of the table went away: so does the network
        return reader_gone()


def log_main(argv) -> int:
    from .capture import ZEP_PORT
    ap = argparse.ArgumentParser(prog="kestrelwaves-net log",
                                 description="one line a frame of a capture")
    ap.add_argument("capture", help="a pcap or pcapng capture: the air's (--pcap), or of ZEP "
                                    "over IPv4 or IPv6 (tshark -i lo)")
    ap.add_argument("--port", type=port_number, default=ZEP_PORT,
                    help="the air's UDP port in the capture (default %(default)s)")
    ap.add_argument("--own", action="store_true", help="use our own decoder even with tshark")
    args = ap.parse_args(argv)
    from .capture import CaptureError, log
    try:
        log(args.capture, sys.stdout, use_tshark=not args.own, port=args.port)
    except CaptureError as e:
        print("kestrelwaves-net: %s" % e, file=sys.stderr)
        return 1
    except BrokenPipeError:
        return reader_gone()
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        return reader_gone()
    return 0


if __name__ == "__main__":
    sys.exit(main())

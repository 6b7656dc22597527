#!/usr/bin/env python3
"""Starts an emulated network to type into: the air medium and N modules, each
with its UART on a pseudo-terminal /tmp/kestrelwaves-node<N>. Every module is
configured through its console in simple mode, as a host program would: own
address N, and a destination (broadcast by default, so that what is typed into
one module comes out of all the others); or, with --no-configure, left for a
host program to configure. Then it waits until Ctrl-C.

    tools/network.py [--nodes 3] [--dest broadcast|next] [--topology FILE] [--pcap FILE]
                     [--no-configure]
"""
import argparse
import os
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build", "host")
sys.path.insert(0, os.path.join(ROOT, "python"))
from kestrelwaves import Module  # noqa: E402
from kestrelwaves.emulator import free_udp_port  # noqa: E402


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nodes", type=int, default=3, help="number of modules (default 3)")
    ap.add_argument("--dest", choices=["broadcast", "next"], default="broadcast",
                    help="where each module sends: to all, or to the next node round the ring")
    ap.add_argument("--topology", help="air topology file (default: everyone hears everyone)")
    ap.add_argument("--pcap", help="capture every frame to this file")
    ap.add_argument("--no-configure", action="store_true",
                    help="leave each module's console to the host: the module opens its "
                         "configuration window when the host opens its port")
    ap.add_argument("--bin", default=BUILD, help="folder of the built programs")
    ap.add_argument("--links", default="/tmp/kestrelwaves-node",
                    help="prefix of the pseudo-terminal links (default /tmp/kestrelwaves-node)")
    args = ap.parse_args()
    if not 1 <= args.nodes <= 50:
        ap.error("--nodes must be 1 to 50")

    tmp = tempfile.mkdtemp(prefix="kestrelwaves-net-")
    air_port = free_udp_port()
    air_cmd = [os.path.join(args.bin, "kestrelwaves-air"), "--port", str(air_port)]
    if args.topology:
        air_cmd += ["--topology", os.path.abspath(args.topology)]
    if args.pcap:
        air_cmd += ["--pcap", os.path.abspath(args.pcap)]
    procs = [subprocess.Popen(air_cmd, stdin=subprocess.DEVNULL)]

    def stop(*_, status=0):
        for p in reversed(procs):
            if p.poll() is None:
                p.terminate()
        for p in procs:
            try:
                p.wait(timeout=5)
            except subprocess.TimeoutExpired:
                p.kill()
        sys.exit(status)

    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGTERM, stop)
    try:
        links = []
        for n in range(1, args.nodes + 1):
            link = "%s%d" % (args.links, n)
            procs.append(subprocess.Popen(
                [os.path.join(args.bin, "kestrelwaves"), "--node", str(n), "--uart", "pty:" + link,
                 "--air", "127.0.0.1:%d" % air_port, "--wait-for-host",
                 "--flash", os.path.join(tmp, "node%d.flash" % n)],
                stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            links.append(link)
        for n, link in enumerate(links, start=1):
            deadline = time.time() + 10
            while not os.path.islink(link):
                if time.time() > deadline:
                    raise RuntimeError("module %d did not open its pty" % n)
                time.sleep(0.05)
            if args.no_configure:
                print("node %d: %s  waits for a host in its configuration window" % (n, link),
                      flush=True)
                continue
            dest = 0xFFFF if args.dest == "broadcast" else (n % args.nodes) + 1
            with Module(link, timeout=15.0) as module:
                module.configure(address=n, destination=dest)
            print("node %d: %s  address %d, sends to %s" %
                  (n, link, n, "everyone" if dest == 0xFFFF else "node %d" % dest), flush=True)
    except Exception as e:  # pylint: disable=broad-except
        print("network: %s" % e, file=sys.stderr)
        stop(status=1)
    print("Open a module with e.g. 'picocom -b 115200 %s' and type; Ctrl-C ends the network."
          % links[0], flush=True)
    while True:
        signal.pause()


if __name__ == "__main__":
    main()

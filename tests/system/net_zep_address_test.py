#!/usr/bin/env python3
"""Boards of another stack that all send one device ID, given links of their
own by a topology that names them by UDP address and port: each hears, and is
heard by, only what its own lines say; a board the file does not name keeps
the links of its device ID. A bad address in the file is refused with its
line. A launcher network file names them the same way."""
import json
import os
import subprocess
import sys
import tempfile
import time

import deliveries
import emulator
from emulator import Net
from kestrelwaves.frames import BROADCAST, module_frame
from kestrelwaves.net.programs import air_command, write_topology
from launch import Launch, wait_file
from zep_peer import PEER, ZepPeer

WAIT = 10.0  # seconds; only a failing wait takes this long
SHARED = 52128  # the device ID every board of one binary of some stacks sends


def said(frames, device: int) -> bytes:
    """The data of device's data frames, one after the other."""
    return b"".join(deliveries.link_data(f["psdu"]) for f in frames
                    if f["device"] == device and f["psdu"][0] & 7 == 1)


def heard_at(frames, device: int):
    """The RSSI (dBm) of device's frames as they came."""
    return {f["rssi"] for f in frames if f["device"] == device}


def settle():
    """A datagram stands for a frame that has just ended: leave the one before
    it time to be off the air."""
    time.sleep(0.01)


def boards_of_one_device_id_linked_by_address(args):
    with Net(args) as net:
        air_port = emulator.free_udp_port()
        first, second, third = boards = [ZepPeer(air_port, device=SHARED) for _ in range(3)]
        try:
            # Module 1 and the first hear each other, the second hears only the
            # first; the third, not named, has the links of its device ID.
            air = net.start_air(port=air_port, topology=(
                "1 127.0.0.1:%d -50\n"
                "127.0.0.1:%d > 127.0.0.1:%d -60\n"
                "1 %d -70\n" % (first.port(), first.port(), second.port(), SHARED)))
            node = net.start_node(1, config_pin="high")
            node.configure([("e", BROADCAST)])
            for b in boards:
                b.hello(channel=0, device=SHARED)  # no channel yet
            assert air.err.wait_for(lambda d: d.count(b"node %d joined" % SHARED) == 3,
                                    WAIT), air.stderr()
            log = air.stderr()
            for b, named in ((first, True), (second, True), (third, False)):
                line = ("node %d joined from 127.0.0.1:%d on no channel yet (linked by address: "
                        "127.0.0.1:%d in the topology)" % (SHARED, b.port(), b.port()))
                assert (line in log) == named, log

            node.write(b"from the module")
            for b, dbm in ((first, -50), (third, -70)):
                got = b.wait(lambda fs: b"from the module" in said(fs, 1))
                assert heard_at(got, 1) == {dbm}, got
            settle()
            first.send(module_frame(b"from the first", dst=BROADCAST, src=PEER, seq=1))
            assert node.expect(b"from the first", WAIT) == b"from the first"
            got = second.wait(lambda fs: b"from the first" in said(fs, SHARED))
            assert heard_at(got, SHARED) == {-60}, got
            settle()
            second.send(module_frame(b"from the second", dst=BROADCAST, src=PEER, seq=2))
            settle()
            # The air takes datagrams in order: once the third's frame has come
            # through, the second's has gone to all it reaches.
            third.send(module_frame(b"from the third", dst=BROADCAST, src=PEER, seq=3))
            assert node.expect(b"from the third", WAIT) == b"from the third"
            time.sleep(0.3)  # for a copy that should not come
            everything = {b: b.wait(lambda fs: True) for b in boards}
            assert said(everything[first], SHARED) == b"", everything[first]
            assert said(everything[second], 1) == b"", everything[second]
            assert said(everything[second], SHARED) == b"from the first", everything[second]
            assert said(everything[third], SHARED) == b"", everything[third]
            report = air.stats()
            assert report["malformed"] == 0, report
            assert "refused registrations: 0" in air.stderr(), air.stderr()
        finally:
            for b in boards:
                b.close()


def a_bad_address_is_refused_with_its_line(args):
    with Net(args) as net:
        cases = [("127.0.0.1", "'127.0.0.1' has no port: write HOST:PORT"),
                 ("127.0.0.1:0", "'127.0.0.1:0': the port goes from 1 to 65535"),
                 ("::1:17900", "'::1:17900': an IPv6 address goes in brackets, as [::1]:17900")]
        for address, why in cases:
            path = write_topology(net.path, "1 2 -40\n1 %s -50\n" % address)
            done = subprocess.run(air_command(args.air, 0, topology=path), capture_output=True,
                                  timeout=5)
            want = "kestrelwaves-air: %s: line 2: %s (see --help)\n" % (path, why)
            assert done.returncode == 2 and done.stderr.decode() == want, done


def a_network_file_links_other_software(args):
    """A real-time network file's links to other software reach the air: the
    board it names by address and port hears module 1 at that link's RSSI,
    and module 1 hears it; a board of the same device ID that it does not name
    has the links of that ID (here one way: it hears, it is not heard); a
    board of another device ID is linked to nobody. The table names them, and
    the results count each link apart."""
    air_port = emulator.free_udp_port()
    named, unnamed, stranger = boards = [ZepPeer(air_port, device=SHARED),
                                         ZepPeer(air_port, device=SHARED),
                                         ZepPeer(air_port, device=7)]
    try:
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "net.yaml")
            with open(path, "w") as f:
                f.write("air:\n  links:\n"
                        "    - 1 127.0.0.1:%d -50\n"
                        "    - 1 > %d -70\n"
                        "    - '[::1]:%d 1 -60'    # nobody there\n"
                        "clock: {mode: real, run_for: 4000}\n"
                        "modules:\n  - node: 1\n    uart: %s/n1\n"
                        "    settings: {destination: 65535}\n"
                        "    input: ['1000 from the module']\n    output: one.out\n"
                        % (named.port(), SHARED, named.port(), tmp))
            net = Launch(args, tmp, path, extra=("--air-port", str(air_port), "--results",
                                                 "r.json"))
            try:
                net.wait_ready()
                assert ("other software on the links: 127.0.0.1:%d, device ID %d, [::1]:%d\n"
                        % (named.port(), SHARED, named.port())) in net.stdout(), net.stdout()
                for b in boards:
                    b.hello(channel=0, device=b.device)
                for b, dbm in ((named, -50), (unnamed, -70)):
                    got = b.wait(lambda fs: b"from the module" in said(fs, 1))
                    assert heard_at(got, 1) == {dbm}, got
                for b, text in ((unnamed, b"from the unnamed"), (stranger, b"from the stranger"),
                                (named, b"from the named")):
                    settle()
                    b.send(module_frame(text, dst=BROADCAST, src=PEER, seq=1))
                # The air takes datagrams in order: the named board's comes last.
                wait_file(os.path.join(tmp, "one.out"), lambda d: b"from the named" in d, WAIT)
                assert net.wait_exit(WAIT) == 0, net.stderr()
            finally:
                net.close()
            with open(os.path.join(tmp, "one.out"), "rb") as f:
                out = f.read()
            assert b"from the unnamed" not in out and b"from the stranger" not in out, out
            assert said(stranger.wait(lambda fs: True), 1) == b"", stranger.frames
            assert "Traceback" not in net.stderr(), net.stderr()
            # The results name each link as the file does: the two boards of
            # one device ID are two links.
            with open(os.path.join(tmp, "r.json")) as f:
                links = {(ln["transmitter"], ln["receiver"]): ln for ln in json.load(f)["links"]}
            address = "127.0.0.1:%d" % named.port()
            assert set(links) == {(1, address), (1, SHARED), (address, 1)}, links
            assert (links[1, address]["rssi"], links[1, SHARED]["rssi"],
                    links[address, 1]["rssi"]) == (-50, -70, -50), links
    finally:
        for b in boards:
            b.close()


if __name__ == "__main__":
    sys.exit(emulator.run_cases([boards_of_one_device_id_linked_by_address,
                                 a_bad_address_is_refused_with_its_line,
                                 a_network_file_links_other_software], at_once=3))

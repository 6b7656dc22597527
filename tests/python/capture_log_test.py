#!/usr/bin/env python3
"""The log of captures in the forms tshark writes: pcapng, ZEP over IPv6 on
Ethernet and on the loopback, on the port the air had (--port); each line
names the transmitter and the direction; a capture cut short ends the log
where it was cut."""
import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "python"))
from kestrelwaves.frames import lqi_from_dbm, module_frame, zep_data  # noqa: E402
from kestrelwaves.net import capture  # noqa: E402

LAUNCHER = os.path.join(ROOT, "tools", "kestrelwaves-net")
PORT = 17900
LOOP6 = b"\x00" * 15 + b"\x01"


def udp6(sport: int, dport: int, payload: bytes) -> bytes:
    """An IPv6 packet on the loopback with a UDP datagram (checksum left 0)."""
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    return struct.pack(">IHBB", 6 << 28, len(udp), 17, 64) + LOOP6 + LOOP6 + udp


def udp4(sport: int, dport: int, payload: bytes) -> bytes:
    udp = struct.pack(">HHHH", sport, dport, 8 + len(payload), 0) + payload
    return struct.pack(">BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0,
                       b"\x7f\x00\x00\x01", b"\x7f\x00\x00\x01") + udp


def ethernet(packet: bytes, ethertype: int) -> bytes:
    return b"\x00" * 12 + struct.pack(">H", ethertype) + packet


def pcapng(path: str, linktype: int, packets):
    """A pcapng file of one interface, as tshark writes it (microseconds)."""
    def block(kind: int, body: bytes) -> bytes:
        body += b"\x00" * (-len(body) % 4)
        return struct.pack("<II", kind, 12 + len(body)) + body + struct.pack("<I", 12 + len(body))
    out = block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1))
    out += block(1, struct.pack("<HHI", linktype, 0, 65535))
    for i, p in enumerate(packets):
        t = 1000000 * (100 + i)
        out += block(6, struct.pack("<IIIII", 0, t >> 32, t & 0xFFFFFFFF, len(p), len(p)) + p)
    with open(path, "wb") as f:
        f.write(out)


FRAME = module_frame(b"hi", dst=2, src=1, seq=7)
ACK = bytes([0x02, 0x00, 7])
ACK += struct.pack("<H", capture.fcs(ACK))
# Node 1 sends to the air, the air gives node 2 its copy, node 2's acknowledgement;
# a datagram on another port, which is some other air's.
DATAGRAMS = [(40001, PORT, zep_data(1, 15, FRAME)),
             (PORT, 40002, zep_data(1, 15, FRAME, lqi_from_dbm(-62))),
             (40002, PORT, zep_data(2, 15, ACK)),
             (40009, capture.ZEP_PORT, zep_data(9, 15, FRAME))]


class LogTest(unittest.TestCase):
    def lines(self, path: str, port: int = PORT):
        out = io.StringIO()
        self.assertEqual(capture.log(path, out, use_tshark=False, port=port), "own")
        return out.getvalue().splitlines()

    def test_pcapng_ipv6_and_ipv4_on_any_port(self):
        forms = {"ethernet-v6": (capture.LINKTYPE_ETHERNET,
                                 [ethernet(udp6(*d), 0x86DD) for d in DATAGRAMS]),
                 "raw-v6": (capture.LINKTYPE_RAW, [udp6(*d) for d in DATAGRAMS]),
                 "ethernet-v4": (capture.LINKTYPE_ETHERNET,
                                 [ethernet(udp4(*d), 0x0800) for d in DATAGRAMS])}
        with tempfile.TemporaryDirectory() as tmp:
            for name, (linktype, packets) in forms.items():
                path = os.path.join(tmp, name + ".pcapng")
                pcapng(path, linktype, packets)
                lines = self.lines(path)
                self.assertEqual(len(lines), 3, (name, lines))
                self.assertTrue(lines[0].startswith("  0.000000  ch 15     - dBm  data 1 > 2  "
                                                    "seq   7"), (name, lines[0]))
                self.assertTrue(lines[0].endswith("acked  tx node 1  > air"), (name, lines[0]))
                self.assertTrue(lines[1].startswith("  1.000000  ch 15   -62 dBm  data 1 > 2"),
                                (name, lines[1]))
                self.assertTrue(lines[1].endswith("tx node 1  air > :40002"), (name, lines[1]))
                self.assertTrue(lines[2].endswith("ack       seq   7  tx node 2  > air"),
                                (name, lines[2]))
                # The default port: only the other air's datagram.
                (other,) = self.lines(path, capture.ZEP_PORT)
                self.assertIn("tx node 9  > air", other)
                if shutil.which("tshark"):
                    done = subprocess.run([sys.executable, LAUNCHER, "log", path, "--port",
                                           str(PORT)], capture_output=True, timeout=120)
                    self.assertEqual((done.returncode, done.stderr), (0, b""), name)
                    self.assertEqual(done.stdout.decode().splitlines(), lines, name)

    def test_cut_short_and_not_a_capture(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "c.pcapng")
            pcapng(path, capture.LINKTYPE_RAW, [udp6(*d) for d in DATAGRAMS[:3]])
            with open(path, "rb") as f:
                whole = f.read()
            with open(path, "wb") as f:
                f.write(whole[:-20])  # the last record half written
            self.assertEqual(len(self.lines(path)), 2)
            with open(path, "wb") as f:
                f.write(b"\x0a\x0d\x0d\x0a" + b"\xff" * 40)
            self.assertRaisesRegex(capture.CaptureError, "not a pcap or pcapng capture",
                                   capture.read, path)
            self.assertRaisesRegex(capture.CaptureError, "No such file",
                                   capture.read, os.path.join(tmp, "none.pcap"))


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets: one input per path that the
targets should start from. Run from anywhere; rewrites corpus/*/seed-*."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "python"))
from kestrelwaves.frames import (JOIN, control, module_frame, with_fcs, zep_data,  # noqa: E402
                                 zep_hello)


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "seed-" + name), "wb") as f:
        f.write(bytes(data))


# senders: [settings: mode | unicast << 2] + host bytes
def host_frame(data, dst=0x0002, course=0xFFFF):
    # not frames.host_frame: these seeds include lengths a host must not send
    return [0x40, 0x40, len(data), dst >> 8, dst & 0xFF, course >> 8, course & 0xFF] + list(data)


write("senders", "discharge-broadcast", [0] + list(b"hello"))
write("senders", "discharge-unicast-long", [4] + [i & 0xFF for i in range(250)])
write("senders", "flag-discharge", [1] + list(b"x" * 200))
write("senders", "frame-plain", [2] + host_frame(b"hello"))
write("senders", "frame-course", [6] + host_frame(b"via", dst=0x0003, course=0x0004))
write("senders", "frame-two", [2] + host_frame(b"one") + host_frame(b"two"))
write("senders", "frame-bad-start", [2] + list(b"x@@") + host_frame(b"after"))
write("senders", "frame-zero-length", [2] + [0x40, 0x40, 0, 0, 2, 0xFF, 0xFF])
write("senders", "frame-too-long", [2] + host_frame(b"z" * 93))


# receive: [settings, node hi, node lo, rssi threshold] + records [rssi, length, frame]
def air_frame(data, dst=0x0001, src=0x0A05, pan=0x1234, seq=0x40, **link):
    # as the radio hands frames over: without FCS; every one asks for an acknowledgement
    f = list(module_frame(data, dst, src, pan, seq, ack=True, fcs_bytes=False, **link))
    return [0xD8, len(f)] + f  # rssi -40


def settings(relay=0, frame_pass=False, src_out=0, crlf=0, rssi_out=0):
    return relay | (4 if frame_pass else 0) | src_out << 3 | crlf << 4 | rssi_out << 5


NODE = [0x00, 0x01, 0]
write("receive", "discharge-own", [settings(src_out=1, crlf=1)] + NODE + air_frame(b"hello"))
write("receive", "discharge-broadcast", [settings()] + NODE + air_frame(b"all", dst=0xFFFF))
write("receive", "multihop-relay", [settings(relay=1)] + NODE + air_frame(b"on", dst=0x0007, hop=3))
write("receive", "course-step2", [settings(relay=2, frame_pass=True)] + NODE
      + air_frame(b"hop", course1=0x0009, course2=0x0005, step=2))
write("receive", "course-step3", [settings(relay=2, frame_pass=True)] + NODE
      + air_frame(b"back", course1=0x0009, course2=0x0005, step=3))
write("receive", "frame-header-raw", [settings(frame_pass=True, rssi_out=1)] + NODE
      + air_frame(b"raw"))
write("receive", "frame-header-text", [settings(frame_pass=True, rssi_out=2, crlf=1)] + NODE
      + air_frame(b"text"))
write("receive", "claims-too-much", [settings()] + NODE + air_frame(b"ab", claimed=90))
write("receive", "rssi-threshold", [settings(), 0x00, 0x01, 30] + air_frame(b"weak"))
write("receive", "two-frames", [settings(relay=1)] + NODE + air_frame(b"a", seq=1)
      + air_frame(b"b", dst=0x0003, seq=2, hop=2))
# Frames of the full 127 bytes: 104 data bytes, the most a received frame can hold.
FULL = bytes(range(104))
write("receive", "full-own", [settings(crlf=1)] + NODE + air_frame(FULL))
write("receive", "full-multihop", [settings(relay=1)] + NODE
      + air_frame(FULL[:102], dst=0x0007, hop=2) + air_frame(FULL, dst=0x0007, hop=2))
write("receive", "full-course", [settings(relay=2, frame_pass=True, rssi_out=2)] + NODE
      + air_frame(FULL[:102], course1=0x0009, course2=0x0005, step=2))


# console: chunks [pause in 10 ms][length][bytes], from the console transcripts' scripts
ESCAPES = {"r": b"\r", "n": b"\n", "t": b"\t", "s": b" ", "\\": b"\\"}


def script_chunks(path):
    out, last = [], 0
    for line in open(path):
        line = line.rstrip("\n")
        if not line or line.startswith("#"):
            continue
        ms, _, text = line.partition(" ")
        data = bytearray()
        i = 0
        while i < len(text):
            c = text[i]
            if c == "\\" and i + 1 < len(text):
                e = text[i + 1]
                if e == "x":
                    data.append(int(text[i + 2:i + 4], 16))
                    i += 4
                    continue
                data += ESCAPES[e]
                i += 2
                continue
            data.append(ord(c))
            i += 1
        pause = (int(ms) - last + 9) // 10
        last = int(ms)
        while pause > 255:
            out += [255, 0]
            pause -= 255
        while data:
            out += [pause, min(len(data), 255)] + list(data[:255])
            data = data[255:]
            pause = 0
    return out


TRANSCRIPTS = os.path.join(HERE, "..", "transcripts")
for name in sorted(os.listdir(TRANSCRIPTS)):
    if name.startswith("console_") and name.endswith(".in"):
        args = open(os.path.join(TRANSCRIPTS, name[:-3] + ".args")).read()
        if "--config-pin low" not in args:
            write("console", name[len("console_"):-3],
                  script_chunks(os.path.join(TRANSCRIPTS, name)))


# air: [settings, rssi threshold] + records [pause ms, length, ZEP v2 data datagram]
def zep(psdu_without_fcs, channel=11, lqi=88, device=2, seq=1, good_fcs=True):
    psdu = with_fcs(bytes(psdu_without_fcs))
    if not good_fcs:
        psdu = psdu[:-2] + bytes(b ^ 0xFF for b in psdu[-2:])
    d = list(zep_data(device, channel, psdu, lqi, seq))
    return [5, len(d)] + d


def air_psdu(data, **kw):
    return air_frame(data, **kw)[2:]  # without the rssi and length of the receive records


write("air", "own", [settings(crlf=1), 0] + zep(air_psdu(b"hello")))
write("air", "broadcast", [settings(), 0] + zep(air_psdu(b"all", dst=0xFFFF)))
write("air", "relay", [settings(relay=1), 0] + zep(air_psdu(b"on", dst=0x0007, hop=3)))
write("air", "course", [settings(relay=2, frame_pass=True, rssi_out=1), 0]
      + zep(air_psdu(b"via", course1=0x0009, course2=0x0005, step=2)))
write("air", "bad-fcs", [settings(), 0] + zep(air_psdu(b"bad"), good_fcs=False))
write("air", "other-channel", [settings(), 0] + zep(air_psdu(b"ch12"), channel=12))
write("air", "promiscuous", [settings() | 0x80, 0] + zep(air_psdu(b"x", dst=0x0042, pan=0x4321)))
write("air", "back-to-back",
      [settings(), 0] + zep(air_psdu(b"one", seq=1)) + zep(air_psdu(b"two", seq=2)))
ack = [ord("E"), ord("X"), 2, 2, 0, 0, 0, 7]
write("air", "zep-ack", [settings(), 0, 1, len(ack)] + ack)


# medium: records [sender | ms << 2, length, datagram] from four loopback endpoints
def zep_raw(psdu, channel=11, device=1, seq=1, lqi=131, crc_mode=1):
    return list(zep_data(device, channel, bytes(psdu), lqi, seq, crc_mode))


def join(device, channel=11, seq=1):
    return list(control(JOIN, device, channel, seq=seq))


def rec(sender, ms, datagram):
    return [sender | ms << 2, len(datagram)] + datagram


FRAME = list(with_fcs(air_psdu(b"hello", dst=0x0002, src=0x0001)))
write("medium", "two-modules-one-frame", rec(0, 1, join(1)) + rec(1, 1, join(2))
      + rec(0, 5, zep_raw(FRAME, device=1, seq=2)))
write("medium", "unregistered-frame", rec(2, 1, zep_raw(FRAME, device=3)))
write("medium", "mismatched-device", rec(0, 1, join(1)) + rec(0, 1, zep_raw(FRAME, device=9)))
write("medium", "other-channel", rec(0, 1, join(1)) + rec(1, 1, join(2, channel=15))
      + rec(0, 2, zep_raw(FRAME, device=1)))
write("medium", "overlap", rec(0, 0, join(1)) + rec(1, 0, join(2))
      + rec(2, 0, join(3)) + rec(0, 1, zep_raw(FRAME, device=1))
      + rec(1, 0, zep_raw(FRAME, device=2)))
write("medium", "hello-then-frame", rec(0, 1, join(1)) + rec(3, 1, list(zep_hello(11)))
      + rec(3, 1, zep_raw(FRAME, device=7)) + rec(0, 1, zep_raw(FRAME, device=1)))
write("medium", "leave", rec(0, 1, join(1)) + rec(0, 1, list(control(4, 1))) + rec(1, 1, join(1)))
write("medium", "ack-from-module", rec(0, 1, [ord("E"), ord("X"), 2, 2, 0, 0, 0, 1]))
write("medium", "expiry", rec(0, 1, join(1)) + rec(1, 63, join(2)) * 90)


# protocol: [own PAN, own short address (both low byte first), flags] + PSDU
def own(flags, frame):
    return [0x34, 0x12, 0x01, 0x00, flags] + list(with_fcs(frame))


write("protocol", "data-own", own(0, [0x61, 0x88, 1, 0x34, 0x12, 0x01, 0x00, 0x07, 0x00, 1]))
write("protocol", "data-relay", own(1, [0x41, 0x88, 2, 0x34, 0x12, 0x02, 0x00, 0x07, 0x00]))
write("protocol", "data-long", own(0, [0x21, 0xCC, 3, 0x34, 0x12] + list(range(8, 0, -1))
                                   + [0x21, 0x43] + list(range(8))))
write("protocol", "beacon", own(0, [0x00, 0x80, 4, 0x34, 0x12, 0x07, 0x00, 0, 0]))
write("protocol", "ack", own(0, [0x12, 0x00, 5]))
write("protocol", "reserved-mode", own(0, [0x41, 0x84, 6, 0x34, 0x12]))
write("protocol", "zep-data", zep_raw(FRAME, device=2))
write("protocol", "zep-ack", [ord("E"), ord("X"), 2, 2, 0, 0, 0, 9])


# vtime: [round start, 8][grant, 8] + messages (header: magic, type, flags,
# payload length 4, time 8; little-endian)
def vmsg(kind, time_ns, payload=b"", flags=0):
    return (b"KV" + bytes([kind, flags]) + len(payload).to_bytes(4, "little")
            + (time_ns % (1 << 64)).to_bytes(8, "little") + bytes(payload))


def vround(start, grant):
    return start.to_bytes(8, "little") + grant.to_bytes(8, "little")


V_PSDU = bytes(with_fcs([0x41, 0x88, 1, 0x34, 0x12, 0xFF, 0xFF, 0x01, 0x00, ord("h"), ord("i")]))
V_NEVER = (1 << 63) - 1
write("vtime", "member-round", vround(1000, 2000) + vmsg(1, 0, b"\x01\x00")
      + vmsg(3, 1500, bytes([11, 0]) + V_PSDU)
      + vmsg(4, 2000, (3000).to_bytes(8, "little") + bytes([11]) + (2500).to_bytes(8, "little"))
      + vmsg(6, 2100))
write("vtime", "master-round", vround(0, 2000) + vmsg(5, 1500, bytes([11, 191]) + V_PSDU)
      + vmsg(2, 4000) + vmsg(2, 9000, flags=1))
write("vtime", "near-the-end", vround(0, 2000) + vmsg(3, V_NEVER - 10, bytes([11, 0]) + V_PSDU)
      + vmsg(5, V_NEVER - 10, bytes([11, 191]) + V_PSDU)
      + vmsg(4, 0, V_NEVER.to_bytes(8, "little") + bytes([26]) + V_NEVER.to_bytes(8, "little")))
write("vtime", "bad-fields", vround(5000, 6000) + vmsg(3, 10, bytes([0, 0]) + V_PSDU)
      + vmsg(4, 0, (10).to_bytes(8, "little") + bytes([255]) + (10).to_bytes(8, "little"))
      + vmsg(5, 0, bytes([11, 1]))
      + vmsg(2, 100))

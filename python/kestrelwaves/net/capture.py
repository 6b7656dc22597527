"""Captures of the air: pcap files of ZEP datagrams (the air's own capture,
raw IPv4, one datagram a transmission; or a capture of live traffic on the
loopback: raw IPv4, Ethernet, Linux cooked or BSD loopback) or of bare IEEE
802.15.4 frames (link type 195 with FCS, or 230 without), decoded into one
readable line a frame.

The log says, for each frame: the time since the first frame, the channel and
RSSI where the capture carries them (ZEP datagrams do; the air's own records,
one per transmission, have no receiver and so no RSSI), source and
destination, sequence number, the module's link header (course addresses,
step, hop counter, data length), a preview of the data, whether the frame was
acknowledged, repeated (a retry) or neither, and the node that transmitted it
where the capture tells (the ZEP device ID: a relayed copy keeps the MAC
source of the original), and for a capture of ZEP datagrams their direction:
to the air ("> air", a module's transmission) or from it to a receiver's
port ("air > :PORT", the copy it hears).

The log reads capture files with dpkt (Debian's python3-dpkt): pcap and
pcapng, and the link, IPv4, IPv6 and UDP layers of their records, which
tshark writes in more forms than a reader of our own would keep up with.
The launcher's follower of its own air's capture, which only ever holds what
our air writes, needs nothing beyond the standard library."""
import dataclasses
import os
import shutil
import struct
import subprocess
import sys
from dataclasses import dataclass
from typing import Iterator, List, Optional

from kestrelwaves.frames import BROADCAST, LINK_HEADER, NO_COURSE, fcs, parse_zep

LINKTYPE_IEEE802_15_4_WITHFCS = 195
LINKTYPE_IEEE802_15_4_NOFCS = 230
LINKTYPE_NULL = 0
LINKTYPE_ETHERNET = 1
LINKTYPE_LINUX_SLL = 113
LINKTYPE_RAW_IPV4 = 228
LINKTYPE_RAW = 101
LINKTYPE_RAW_IPV6 = 229
LINKTYPE_LINUX_SLL2 = 276
ZEP_PORT = 17754
NEEDS_DPKT = ("the log reads captures with dpkt: apt install python3-dpkt, or "
              "pip install './python[net]'")

FRAME_TYPES = {0: "beacon", 1: "data", 2: "ack", 3: "command"}
ACK_REQUEST = 0x0020
PAN_ID_COMPRESSION = 0x0040


class CaptureError(Exception):
    pass


class Disagreement(CaptureError):
    """tshark does not see the frames our decoder sees."""


@dataclass
class Frame:
    time: float  # s since the first record
    psdu: bytes  # with its FCS where the capture has one
    has_fcs: bool
    channel: Optional[int] = None
    rssi: Optional[int] = None
    # ZEP device ID: the transmitting node (our air gives every copy it
    # forwards its sender's ID, and its capture records the transmission).
    device: Optional[int] = None
    kind: str = "?"
    seq: Optional[int] = None
    ack_request: bool = False
    dst_pan: Optional[int] = None
    dst: Optional[int] = None
    src: Optional[int] = None
    payload: bytes = b""
    fcs_ok: Optional[bool] = None
    fate: str = ""  # acked, retry, no ack
    direction: str = ""  # of a ZEP datagram: "> air", "air > :PORT"

    def link_header(self):
        """(course1, course2, step, hop, length, data) of a module's data frame, or None."""
        p = self.payload
        if self.kind != "data" or len(p) < LINK_HEADER:
            return None
        c1, c2, step, hop, length = struct.unpack(">HHBBB", p[:7])
        return c1, c2, step, hop, length, p[LINK_HEADER:LINK_HEADER + length]


ORDERS = {b"\xd4\xc3\xb2\xa1": ("<", 1e-6), b"\xa1\xb2\xc3\xd4": (">", 1e-6),
          b"\x4d\x3c\xb2\xa1": ("<", 1e-9), b"\xa1\xb2\x3c\x4d": (">", 1e-9)}


class Tail:
    """Reads a pcap file as it grows: each call of new() gives the records
    completed since the last one, from at most CHUNK bytes (a capture that is
    no file, /dev/zero say, must not be read without end); every() reads to
    the end."""

    CHUNK = 1 << 22

    def __init__(self, path: str):
        self.path = path
        self.offset = 0
        self.head = None  # (byte order, time unit, link type)

    def new(self) -> List[tuple]:
        """(seconds, link type, bytes) of the records written since the last call."""
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read(self.CHUNK)
        except FileNotFoundError:
            return []
        except OSError as e:
            raise CaptureError("%s: %s" % (self.path, e.strerror))
        at = 0
        if self.head is None:
            if len(data) < 24:
                return []
            magic = data[:4]
            if magic not in ORDERS:
                if magic == b"\x0a\x0d\x0d\x0a":
                    raise CaptureError("%s: a pcapng capture; write pcap (tshark -F pcap)"
                                       % self.path)
                raise CaptureError("%s: not a pcap capture" % self.path)
            order, unit = ORDERS[magic]
            self.head = (order, unit, struct.unpack(order + "I", data[20:24])[0] & 0xFFFF)
            at = 24
        order, unit, linktype = self.head
        out = []
        while len(data) - at >= 16:
            sec, frac, incl, _ = struct.unpack(order + "IIII", data[at:at + 16])
            if len(data) - at - 16 < incl:
                break  # a record still being written
            out.append((sec + frac * unit, linktype, data[at + 16:at + 16 + incl]))
            at += 16 + incl
        self.offset += at
        return out

    def every(self) -> List[tuple]:
        """The records written since the last call, to the end of the file."""
        out = []
        while True:
            got = self.new()
            if not got:
                return out
            out += got


def records(path: str) -> Iterator[tuple]:
    """(seconds, link type, bytes) of each record of a pcap file."""
    tail = Tail(path)
    if not os.path.exists(path):
        raise CaptureError("%s: No such file or directory" % path)
    got = tail.every()
    if tail.head is None:
        raise CaptureError("%s: not a pcap capture (too short)" % path)
    return iter(got)


# The air's own records come from UDP port 0: no socket sent them.
AIR_RECORD_PORT = 0


def _udp_payload(linktype: int, data: bytes):
    """(source port, the UDP payload) to or from the ZEP port, or None."""
    if linktype == LINKTYPE_ETHERNET:
        if len(data) < 14 or data[12:14] != b"\x08\x00":
            return None
        data = data[14:]
    elif linktype == LINKTYPE_LINUX_SLL:
        if len(data) < 16 or data[14:16] != b"\x08\x00":
            return None
        data = data[16:]
    elif linktype == LINKTYPE_NULL:
        if len(data) < 4 or data[:4] not in (b"\x02\x00\x00\x00", b"\x00\x00\x00\x02"):
            return None
        data = data[4:]
    elif linktype not in (LINKTYPE_RAW_IPV4, LINKTYPE_RAW):
        return None
    if len(data) < 20 or data[0] >> 4 != 4 or data[9] != 17:
        return None
    ihl = (data[0] & 0x0F) * 4
    udp = data[ihl:]
    if len(udp) < 8:
        return None
    sport, dport = struct.unpack(">HH", udp[:4])
    if ZEP_PORT not in (sport, dport):
        return None
    return sport, udp[8:]


def decode_mac(frame: Frame):
    """Fills in the MAC header fields of frame.psdu."""
    p = frame.psdu
    body = p[:-2] if frame.has_fcs else p
    if frame.has_fcs and len(p) >= 2:
        frame.fcs_ok = fcs(body) == struct.unpack("<H", p[-2:])[0]
    if len(body) < 3:
        frame.kind = "short"
        return
    fcf, frame.seq = struct.unpack("<HB", body[:3])
    frame.kind = FRAME_TYPES.get(fcf & 7, "reserved")
    frame.ack_request = bool(fcf & ACK_REQUEST)
    at = 3
    dst_mode, src_mode = (fcf >> 10) & 3, (fcf >> 14) & 3
    size = {0: 0, 2: 2, 3: 8}
    if dst_mode in (1,) or src_mode in (1,):
        frame.kind += " (reserved addressing)"
        return
    need = (2 + size[dst_mode] if dst_mode else 0) + size[src_mode]
    need += 2 if src_mode and not (fcf & PAN_ID_COMPRESSION) else 0
    if len(body) < at + need:
        frame.kind += " (cut short)"
        return
    if dst_mode:
        frame.dst_pan = struct.unpack("<H", body[at:at + 2])[0]
        at += 2
        frame.dst = int.from_bytes(body[at:at + size[dst_mode]], "little")
        at += size[dst_mode]
    if src_mode:
        if not fcf & PAN_ID_COMPRESSION:
            at += 2
        frame.src = int.from_bytes(body[at:at + size[src_mode]], "little")
        at += size[src_mode]
    frame.payload = body[at:]


def frame_of(t: float, linktype: int, data: bytes) -> Optional[Frame]:
    """The decoded frame of one record, or None for a record that holds none
    (a registration, a ZEP acknowledgement, other traffic)."""
    if linktype in (LINKTYPE_IEEE802_15_4_WITHFCS, LINKTYPE_IEEE802_15_4_NOFCS):
        fr = Frame(t, data, linktype == LINKTYPE_IEEE802_15_4_WITHFCS)
    else:
        udp = _udp_payload(linktype, data)
        got = parse_zep(udp[1]) if udp is not None else None
        if not got or got[0] != "data" or not got[1]["psdu"]:
            return None
        z = got[1]
        rssi = None if udp[0] == AIR_RECORD_PORT else z["rssi"]  # a transmission, no receiver
        fr = Frame(t, z["psdu"], z["crc_mode"] == 1, z["channel"], rssi, z["device"])
    decode_mac(fr)
    return fr


def _dpkt():
    try:
        import dpkt
    except ImportError:
        raise CaptureError(NEEDS_DPKT) from None
    return dpkt


def file_records(path: str) -> List[tuple]:
    """(seconds, link type, bytes) of each record of a pcap or pcapng file; a
    record cut short at the end (a capture still being written) ends it."""
    dpkt = _dpkt()
    try:
        f = open(path, "rb")
    except OSError as e:
        raise CaptureError("%s: %s" % (path, e.strerror))
    with f:
        try:
            reader = dpkt.pcap.UniversalReader(f)
        except (ValueError, dpkt.Error, struct.error):
            raise CaptureError("%s: not a pcap or pcapng capture" % path) from None
        linktype = reader.datalink()
        out = []
        try:
            for t, data in reader:
                out.append((float(t), linktype, bytes(data)))
        except (ValueError, dpkt.Error, struct.error):
            pass
    return out


def _ip_of(dpkt, linktype: int, data: bytes):
    """The IP packet (dpkt) of a record, or None."""
    if linktype == LINKTYPE_ETHERNET:
        return dpkt.ethernet.Ethernet(data).data
    if linktype == LINKTYPE_LINUX_SLL:
        return dpkt.sll.SLL(data).data
    if linktype == LINKTYPE_LINUX_SLL2:
        return dpkt.sll2.SLL2(data).data
    if linktype == LINKTYPE_NULL:
        return dpkt.loopback.Loopback(data).data
    if linktype in (LINKTYPE_RAW, LINKTYPE_RAW_IPV4, LINKTYPE_RAW_IPV6) and data:
        return (dpkt.ip.IP if data[0] >> 4 == 4 else dpkt.ip6.IP6)(data)
    return None


def zep_datagram(linktype: int, data: bytes, port: int = ZEP_PORT):
    """(source port, destination port, UDP payload) of a record that is a
    datagram to or from the port, over IPv4 or IPv6; else None."""
    dpkt = _dpkt()
    try:
        ip = _ip_of(dpkt, linktype, data)
    except (dpkt.Error, struct.error, ValueError):
        return None
    if not isinstance(ip, (dpkt.ip.IP, dpkt.ip6.IP6)) or not isinstance(ip.data, dpkt.udp.UDP):
        return None
    udp = ip.data
    if port not in (udp.sport, udp.dport):
        return None
    return udp.sport, udp.dport, bytes(udp.data)


def logged_frame(t: float, linktype: int, data: bytes, port: int = ZEP_PORT):
    """As frame_of, for the log: any capture form dpkt reads, ZEP on the port."""
    if linktype in (LINKTYPE_IEEE802_15_4_WITHFCS, LINKTYPE_IEEE802_15_4_NOFCS):
        return frame_of(t, linktype, data)
    udp = zep_datagram(linktype, data, port)
    got = parse_zep(udp[2]) if udp is not None else None
    if not got or got[0] != "data" or not got[1]["psdu"]:
        return None
    sport, dport, _ = udp
    z = got[1]
    # The air's records and a sender's datagrams have no receiver: their LQI says nothing.
    to_air = dport == port and sport != port
    heard = sport != AIR_RECORD_PORT and not to_air
    fr = Frame(t, z["psdu"], z["crc_mode"] == 1, z["channel"], z["rssi"] if heard else None,
               z["device"])
    if sport != AIR_RECORD_PORT:
        fr.direction = TO_AIR if to_air else "air > :%d" % dport
    decode_mac(fr)
    return fr


def read(path: str, port: int = ZEP_PORT) -> List[Frame]:
    """Every frame of the capture, decoded, with its fate (acked, retry)."""
    frames = [f for f in (logged_frame(*r, port=port) for r in file_records(path))
              if f is not None]
    start = frames[0].time if frames else 0.0
    for fr in frames:
        fr.time -= start
    mark_log_fates(frames)
    return frames


TO_AIR = "> air"


def mark_log_fates(frames: List[Frame]):
    """Fates of a log's frames. Where the capture holds the transmissions (to
    the air, or the air's records), the copies the air gave the receivers are
    no retries: each copy takes its transmission's fate."""
    if not any(fr.direction == TO_AIR for fr in frames):
        mark_fates(frames)
        return
    mark_fates([fr for fr in frames if fr.direction == TO_AIR])
    sent = {}
    for fr in frames:
        if fr.direction == TO_AIR:
            sent[(fr.device, fr.psdu)] = fr
        else:
            fr.fate = sent[(fr.device, fr.psdu)].fate if (fr.device, fr.psdu) in sent else ""


class Fates:
    """An acknowledgement answers the latest unanswered data frame with its
    sequence number; a data frame that repeats one still unanswered, from the
    same transmitter where the capture tells, is a retry (a relayed copy is
    the same frame from another node). Frames are taken in the order of the
    capture."""

    def __init__(self):
        self.waiting = {}  # seq -> the data frame waiting for its acknowledgement
        self.sent = {}  # (transmitter, seq) -> its last data frame with that number

    def take(self, fr: Frame):
        if fr.kind == "ack":
            sent = self.waiting.pop(fr.seq, None)
            if sent is not None:
                sent.fate = "acked"
            return
        if fr.kind != "data" or not fr.ack_request:
            return
        # A relay sends its copy with the original's number while the
        # original may still wait: the transmitter's own last frame decides.
        own = self.sent.get((fr.device, fr.seq))
        if own is not None and own.fate != "acked" and (own.src, own.dst, own.payload) == (
                fr.src, fr.dst, fr.payload):
            fr.fate = "retry"
        before = self.waiting.get(fr.seq)
        if before is not None and not before.fate:
            before.fate = "no ack"
        self.waiting[fr.seq] = fr
        self.sent[(fr.device, fr.seq)] = fr

    def finish(self):
        for fr in self.waiting.values():
            if not fr.fate:
                fr.fate = "no ack"


def mark_fates(frames: List[Frame]):
    fates = Fates()
    for fr in frames:
        fates.take(fr)
    fates.finish()


def preview(data: bytes, width: int = 24) -> str:
    text = data[:width].decode("latin-1").encode("unicode_escape").decode()
    text = text.replace('"', '\\"')
    return '"%s"%s' % (text, "..." if len(data) > width else "")


def address(a: Optional[int]) -> str:
    if a is None:
        return "-"
    if a == BROADCAST:
        return "all"
    return "%d" % a if a <= 0xFFFF else "%016x" % a


def line(fr: Frame, radio: bool = True) -> str:
    """The frame's log line; radio: with the channel and RSSI cells."""
    cells = ["%10.6f" % fr.time]
    if radio:
        cells += ["ch %s" % (fr.channel if fr.channel is not None else "-"),
                  "%4s dBm" % (fr.rssi if fr.rssi is not None else "-")]
    if fr.seq is None:
        cells.append("%s frame (%d bytes)" % (fr.kind, len(fr.psdu)))
    elif fr.kind == "ack":
        cells.append("ack       seq %3d" % fr.seq)
    else:
        cells.append("%s %s > %s" % (fr.kind, address(fr.src), address(fr.dst)))
        if fr.seq is not None:
            cells.append("seq %3d" % fr.seq)
        if fr.dst_pan is not None:
            cells.append("pan %04x" % fr.dst_pan)
        head = fr.link_header()
        if head:
            c1, c2, step, hop, length, data = head
            courses = "/".join("-" if c == NO_COURSE else str(c) for c in (c1, c2))
            cells.append("course %s step %d hop %d len %d" % (courses, step, hop, length))
            cells.append(preview(data))
        elif fr.payload:
            cells.append(preview(fr.payload))
        if fr.fate:
            cells.append(fr.fate)
    if fr.fcs_ok is False:
        cells.append("BAD FCS")
    if fr.device is not None:
        cells.append("tx node %d" % fr.device)  # a relayed copy keeps its original's source
    if fr.direction:
        cells.append(fr.direction)
    return "  ".join(cells)


TSHARK_FIELDS = ("wpan.frame_type", "wpan.seq_no", "wpan.ack_request", "wpan.dst_pan",
                 "wpan.dst16", "wpan.src16", "wpan.fcs_ok", "zep.channel_id", "zep.lqi")


def _number(text: str):
    return int(text, 0) if text else None


def tshark_merge(path: str, frames: List[Frame], port: int = ZEP_PORT):
    """Takes the MAC header fields of every frame from tshark's dissection;
    the module's link header and data stay ours (tshark does not know them)."""
    # ZEP on the port only: a capture of the loopback may hold other airs' too.
    cmd = ["tshark", "-n", "-r", path, "-Y", "wpan.frame_type && (!udp || udp.port == %d)" % port,
           "-T", "fields", "-E", "separator=\t"]
    if port != ZEP_PORT:
        cmd += ["-d", "udp.port==%d,zep" % port]
    for f in TSHARK_FIELDS:
        cmd += ["-e", f]
    done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
    if done.returncode != 0:
        said = [t for t in done.stderr.decode(errors="replace").splitlines()
                if "Running as user" not in t]
        raise CaptureError("tshark: %s" % (said[-1] if said else "failed"))
    rows = [r.split("\t") for r in done.stdout.decode().splitlines()]
    if len(rows) != len(frames):
        raise Disagreement("tshark dissects %d frames, our decoder %d" % (len(rows), len(frames)))
    for fr, row in zip(frames, rows):
        kind, seq, ack, pan, dst, src, fcs_ok, channel, lqi = (row + [""] * 9)[:9]
        fr.kind = FRAME_TYPES.get(_number(kind), "reserved")
        fr.seq = _number(seq)
        fr.ack_request = ack in ("1", "True")
        fr.dst_pan, fr.dst, fr.src = _number(pan), _number(dst), _number(src)
        if fcs_ok:
            fr.fcs_ok = fcs_ok in ("1", "True")
        if channel:
            fr.channel = int(channel)
    mark_log_fates(frames)


def log(path: str, out, use_tshark: bool = True, err=sys.stderr, port: int = ZEP_PORT) -> str:
    """Writes one line a frame; returns the decoder used: tshark or own."""
    frames = read(path, port)
    used = "own"
    if use_tshark and shutil.which("tshark"):
        merged = [dataclasses.replace(fr, fate="") for fr in frames]
        try:
            tshark_merge(path, merged, port)
            frames, used = merged, "tshark"
        except Disagreement as e:
            err.write("kestrelwaves-net: %s: the log is our decoder's\n" % e)
    for fr in frames:
        out.write(line(fr) + "\n")
    return used

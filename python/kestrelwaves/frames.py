"""Bytes on the air and on the wire: the IEEE 802.15.4 FCS, the module's data
frame with its link header, the Frame-mode host frame and ZEP v2 datagrams."""
import struct

BROADCAST = 0xFFFF
NO_COURSE = 0xFFFF
LINK_HEADER = 14  # course 1, course 2, step, hop counter, data length, 7 reserved
HOST_FRAME_MAX = 92  # data bytes of one Frame-mode host frame


def fcs(data: bytes) -> int:
    """The IEEE 802.15.4 FCS, CRC-16/KERMIT."""
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0x8408 if crc & 1 else crc >> 1
    return crc


def with_fcs(frame: bytes) -> bytes:
    return bytes(frame) + struct.pack("<H", fcs(frame))


def mac_header(pan: int, dst: int, src: int, seq: int, ack: bool = None) -> bytes:
    """A data frame's MAC header: short addresses, PAN ID compression; the
    acknowledgement is requested unless dst is the broadcast address."""
    if ack is None:
        ack = dst != BROADCAST
    fcf = 0x8841 | (0x20 if ack else 0)
    return struct.pack("<HBHHH", fcf, seq & 0xFF, pan, dst, src)


def data_frame(pan: int, dst: int, src: int, seq: int, payload: bytes, ack: bool = None) -> bytes:
    """A data frame with short addresses and PAN ID compression, with FCS."""
    return with_fcs(mac_header(pan, dst, src, seq, ack) + bytes(payload))


def link_header(length: int, course1: int = NO_COURSE, course2: int = NO_COURSE, step: int = 2,
                hop: int = 1) -> bytes:
    """The module's own header at the start of the MAC payload; course
    addresses go high byte first."""
    return struct.pack(">HHBBB", course1, course2, step, hop, length) + bytes(7)


def module_frame(data: bytes, dst: int, src: int, pan: int = 0x1234, seq: int = 0,
                 course1: int = NO_COURSE, course2: int = NO_COURSE, step: int = 2, hop: int = 1,
                 claimed: int = None, ack: bool = None, fcs_bytes: bool = True) -> bytes:
    """A frame as a module sends it: MAC header, link header (claimed: another
    data length than the real one), data, and the FCS unless told otherwise."""
    frame = mac_header(pan, dst, src, seq, ack)
    frame += link_header(len(data) if claimed is None else claimed, course1, course2, step, hop)
    frame += bytes(data)
    return with_fcs(frame) if fcs_bytes else frame


def host_frame(data: bytes, destination: int = 0, course: int = NO_COURSE) -> bytes:
    """The Frame-mode host frame: "@@", length, destination and course address
    (high byte first), data. Destination 0 means the module's own destination
    setting. Raises ValueError outside 1 to 92 data bytes."""
    data = bytes(data)
    if not 1 <= len(data) <= HOST_FRAME_MAX:
        raise ValueError("a host frame carries 1 to %d bytes, not %d" % (HOST_FRAME_MAX, len(data)))
    for name, value in (("destination", destination), ("course", course)):
        if not 0 <= value <= 0xFFFF:
            raise ValueError("%s must be 0 to 65535, not %r" % (name, value))
    return b"@@" + struct.pack(">BHH", len(data), destination, course) + data


# ---- ZEP v2 ---------------------------------------------------------------------
ZEP_PORT = 17754


# The LQI byte is link quality, 0 to 255 for -100 to -20 dBm (protocol/zep.h).
def lqi_from_dbm(dbm: int) -> int:
    return ((max(-100, min(-20, dbm)) + 100) * 255 + 40) // 80


def dbm_from_lqi(lqi: int) -> int:
    return -100 + (lqi * 80 + 127) // 255


def zep_data(device: int, channel: int, psdu: bytes, lqi: int = 255, seq: int = 0,
             crc_mode: int = 1, power_reduction: int = 0) -> bytes:
    """A ZEP v2 data datagram carrying psdu (with its FCS); power_reduction: the
    sender's transmit power in dB below +3 dBm, in the first reserved byte."""
    header = b"EX" + bytes([2, 1, channel]) + struct.pack(">HBB", device, crc_mode, lqi)
    header += struct.pack(">QIB", 0, seq, power_reduction) + bytes(9) + bytes([len(psdu)])
    return header + bytes(psdu)


def zep_hello(channel: int, device: int = 0) -> bytes:
    """A ZEP v2 hello (type 255): a board of another stack saying it is there."""
    d = bytearray(zep_data(device, channel, b""))
    d[3] = 255
    return bytes(d)


def zep_ack(seq: int) -> bytes:
    return b"EX\x02\x02" + struct.pack(">I", seq)


def parse_zep(datagram: bytes):
    """Returns ('data', dict) or ('ack', seq), or None for anything else."""
    if len(datagram) < 4 or datagram[:3] != b"EX\x02":
        return None
    if datagram[3] == 2 and len(datagram) == 8:
        return ("ack", struct.unpack(">I", datagram[4:8])[0])
    if datagram[3] != 1 or len(datagram) < 32 or len(datagram) != 32 + datagram[31]:
        return None
    device, mode, lqi = struct.unpack(">HBB", datagram[5:9])
    return ("data", {"channel": datagram[4], "device": device, "crc_mode": mode, "lqi": lqi,
                     "rssi": dbm_from_lqi(lqi), "seq": struct.unpack(">I", datagram[17:21])[0],
                     "psdu": datagram[32:]})


# ---- Joining the air (protocol/registration.h) ------------------------------------
# Our modules' control datagrams beside ZEP: "KW", version 1, type, node,
# channel, reason, sequence (a frame start: PSDU length, power reduction, zeros).
# ZEP software and Wireshark's ZEP dissector pass over them.
JOIN, WELCOME, REFUSE, LEAVE, FRAME_START = 1, 2, 3, 4, 5


def control(kind: int, node: int, channel: int = 0, reason: int = 0, seq: int = 0) -> bytes:
    return b"KW\x01" + struct.pack(">BHBBI", kind, node, channel, reason, seq)


def parse_control(datagram: bytes):
    """A control datagram as a dict (kind, node, channel, reason, seq), or None."""
    if len(datagram) != 12 or datagram[:3] != b"KW\x01":
        return None
    kind, node, channel, reason, seq = struct.unpack(">BHBBI", datagram[3:])
    return {"kind": kind, "node": node, "channel": channel, "reason": reason, "seq": seq}

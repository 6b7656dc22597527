"""Other ZEP software, written from the conventions alone (tools/air/README.md),
for tests and benchmarks: a board of another stack and a plain forwarder."""
import socket
import struct
import threading
import time

from kestrelwaves.frames import parse_zep, with_fcs, zep_data, zep_hello

PEER = 9  # the board's device ID and short address
PAN = 0x1234
WAIT = 10.0  # seconds; only a failing wait takes this long


class ZepPeer:
    """A board of another stack, written from the conventions alone: it says
    hello, sends its frames with link quality 0xFF (best), acknowledges a frame
    for it as soon as it arrives, and sends a frame again when no
    acknowledgement comes. reply(frame), if set, gives a PSDU to send at once
    when a data frame comes (or None). Boards of one binary of some stacks all
    send one device ID (RIOT's: 52128) and say hello on no channel (0)."""

    def __init__(self, port: int, lqi: int = 0xFF, device: int = PEER, channel: int = 11):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.connect(("127.0.0.1", port))
        self.lqi = lqi
        self.device = device
        self.channel = channel
        self.seq = 0
        self.frames = []  # (time, frame dict) of every data frame that came
        self.acked = []  # (time the frame came, time our acknowledgement left, frame)
        self.other = []  # anything else that came: a forwarder passes on what it gets
        self.reply = None
        self.cond = threading.Condition()
        self.closed = False
        threading.Thread(target=self._loop, daemon=True).start()

    def send(self, psdu: bytes, lqi: int = None):
        self.seq += 1
        self.sock.send(zep_data(self.device, self.channel, psdu,
                                lqi=self.lqi if lqi is None else lqi, seq=self.seq))

    def hello(self, channel: int = 11, device: int = 0):
        self.sock.send(zep_hello(channel, device))

    def port(self) -> int:
        return self.sock.getsockname()[1]

    def _loop(self):
        while not self.closed:
            try:
                raw = self.sock.recv(2048)
            except ConnectionRefusedError:
                continue
            except OSError:
                return
            came = time.time()
            got = parse_zep(raw)
            if not got or got[0] != "data":
                with self.cond:
                    self.other.append(raw)
                continue
            f = got[1]
            psdu = f["psdu"]
            if psdu[0] & 7 == 1 and psdu[0] & 0x20 and len(psdu) >= 9 and struct.unpack(
                    "<HH", psdu[3:7]) == (PAN, PEER):
                self.send(with_fcs(bytes([0x02, 0x00, psdu[2]])))
                self.acked.append((came, time.time(), f))
            answer = self.reply(f) if self.reply and psdu[0] & 7 == 1 else None
            if answer:
                self.send(answer)
            with self.cond:
                self.frames.append((came, f))
                self.cond.notify_all()

    def wait(self, predicate, timeout: float = WAIT):
        """Waits until predicate(frames so far) holds; returns the frames."""
        with self.cond:
            if not self.cond.wait_for(lambda: predicate([f for _, f in self.frames]), timeout):
                raise AssertionError("the peer did not get what was waited for: %r" % self.frames)
            return [f for _, f in self.frames]

    def send_acknowledged(self, psdu: bytes, tries: int = 3, wait: float = 0.5):
        """Sends a frame until its acknowledgement comes; returns how often it
        went and how long the acknowledgement took after the last send (s)."""
        for attempt in range(1, tries + 1):
            before = len(self.frames)
            sent_at = time.time()
            self.send(psdu)
            try:
                self.wait(lambda fs: any(f["psdu"][0] & 7 == 2 and f["psdu"][2] == psdu[2]
                                         for f in fs[before:]), wait)
            except AssertionError:
                continue
            came = [t for t, f in self.frames[before:] if f["psdu"][0] & 7 == 2][0]
            return attempt, came - sent_at
        raise AssertionError("no acknowledgement of sequence number %d" % psdu[2])

    def close(self):
        self.closed = True
        self.sock.close()


class FlatForwarder:
    """A plain ZEP forwarder: every datagram goes to every other address that
    has sent one; it answers nothing and knows no channels or links."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.senders = []
        self.closed = False
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while not self.closed:
            try:
                raw, sender = self.sock.recvfrom(2048)
            except socket.timeout:
                continue
            except OSError:
                return
            if sender not in self.senders:
                self.senders.append(sender)
            for other in self.senders:
                if other != sender:
                    try:
                        self.sock.sendto(raw, other)
                    except OSError:
                        pass

    def close(self):
        self.closed = True
        self.sock.close()

// The protocol library's parsers on arbitrary bytes: the MAC header parser,
// the address filter and the frame utilities, and the ZEP datagram parser.
// Input: [own PAN ID, 2][own short address, 2][flags][PSDU...]; flags bit 0:
// frames to other nodes of the own PAN pass (relay). The whole input is also
// parsed as a ZEP datagram.
// A parsed header fits before the FCS and builds back to the same octets; the
// filter passes only frames for the receiver, its PAN or broadcast; whatever
// the receiver acknowledges passes its filter; ZEP round-trips.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <vector>

#include "mac_frame.h"
#include "phy.h"
#include "registration.h"
#include "zep.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "protocol fuzz: broken invariant: %s\n", what);
    abort();
  }
}

// The frame control bits the parser reads; the others are not built again.
constexpr uint16_t kKnownFcfBits =
    mac::kFrameTypeMask | mac::kFramePending | mac::kAckRequest | mac::kPanIdCompression |
    mac::kAddressingModeMask << mac::kDstModeShift | mac::kAddressingModeMask << mac::kSrcModeShift;

void checkMac(const uint8_t* psdu, size_t size, const mac::Address& self, bool othersInPan) {
  mac::Header h;
  bool parsed = mac::parseHeader(psdu, size, &h);
  if (mac::isAck(psdu, size))
    check(parsed && h.length == mac::kAddressingOffset, "an acknowledgement is a bare header");
  if (!parsed)
    return;
  check(h.length + mac::kFcsBytes <= size, "the header fits before the FCS");
  uint8_t built[32];
  size_t n = mac::buildHeader(h, built);
  check(n == h.length, "a header builds back to its length");
  std::vector<uint8_t> expected(psdu, psdu + h.length);
  expected[0] = (uint8_t)(expected[0] & kKnownFcfBits);
  expected[1] = (uint8_t)(expected[1] & (kKnownFcfBits >> 8));
  check(std::equal(expected.begin(), expected.end(), built), "a header builds back to itself");

  bool passes = mac::passesFilter(h, self, othersInPan);
  if (passes && h.type != mac::kTypeBeacon) {
    check(h.dstPan == self.pan || h.dstPan == mac::kBroadcast, "a passed frame is for our PAN");
    bool broadcast = h.dstMode == mac::kModeShort && h.dstShort == mac::kBroadcast;
    check(broadcast || mac::addressedTo(h, self) || (othersInPan && h.dstPan == self.pan),
          "a passed frame is for us, a broadcast or relayed");
  }
  if (mac::wantsAck(h, self))
    check(passes && h.ackRequest, "only frames that pass and ask are acknowledged");
  auto ack = mac::buildImmediateAck(h.seq, h.framePending);
  check(mac::isAck(ack.data(), ack.size()) && mac::fcsGood(ack.data(), ack.size()),
        "a built acknowledgement is one");
}

void checkZep(const uint8_t* data, size_t size) {
  zep::Data d;
  uint32_t sequence = 0;
  zep::Kind kind = zep::parse(data, size, &d, &sequence);
  switch (kind) {
    case zep::Kind::Data:
    case zep::Kind::Hello: {
      check(d.psdu.size() <= phy::kMaxPsdu, "a decoded PSDU fits 127 bytes");
      std::vector<uint8_t> expected(data, data + size);
      std::fill(expected.begin() + 22, expected.begin() + 31, 0);  // reserved
      std::vector<uint8_t> again = zep::encodeData(d);
      if (kind == zep::Kind::Hello)
        again[offsetof(zep::DataHeader, type)] = zep::kTypeHello;
      check(again == expected, "a data datagram or hello encodes back to itself");
      break;
    }
    case zep::Kind::Ack:
      check(zep::encodeAck(sequence) == std::vector<uint8_t>(data, data + size),
            "an acknowledgement encodes back to itself");
      break;
    case zep::Kind::Invalid:
      break;
  }
  registration::Message m;
  if (registration::parse(data, size, &m)) {
    check(kind == zep::Kind::Invalid, "a control datagram is no ZEP");
    check(registration::encode(m) == std::vector<uint8_t>(data, data + size),
          "a control datagram encodes back to itself");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkZep(data, size);
  if (size < 5)
    return 0;
  const uint8_t eui64[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  mac::Address self;
  self.pan = (uint16_t)(data[0] | data[1] << 8);
  self.shortAddress = (uint16_t)(data[2] | data[3] << 8);
  self.eui64 = eui64;
  // The PSDU on its own heap block, so that a read past it is caught.
  std::vector<uint8_t> psdu(data + 5, data + size);
  checkMac(psdu.data(), psdu.size(), self, (data[4] & 1) != 0);
  return 0;
}

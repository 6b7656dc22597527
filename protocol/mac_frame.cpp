/*
 * Converts between PSDU bytes and a Header, computes and checks the FCS, and applies the
 * receiver's address rules. For a received frame, fcsGood judges integrity and parseHeader fills
 * the Header that addressedTo, passesFilter and wantsAck then decide on; neither parseHeader nor
 * the filter looks at the FCS value. Nothing is kept between calls, but a parsed Header's long
 * addresses point into the PSDU, so that buffer must outlive the Header.
 */
#include "mac_frame.h"

namespace mac {
namespace {

constexpr uint16_t kFcsPolynomial = 0x8408;  // x^16 + x^12 + x^5 + 1 (0x1021), bits reflected

// Low byte first: the bytes 0x41 0x88 give 0x8841.
uint16_t get16(const uint8_t* p) {
  return (uint16_t)(p[0] | p[1] << 8);
}

void put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// The two addresses are held in opposite octet order, so onAir[0] is compared with eui64[7]. A
// receiver without an EUI-64 matches no long address.
bool isOwnLong(const uint8_t* onAir, const uint8_t* eui64) {
  if (!eui64)
    return false;
  for (size_t i = 0; i < kLongAddressBytes; i++) {
    if (onAir[i] != eui64[kLongAddressBytes - 1 - i])
      return false;
  }
  return true;
}

bool destinationPanMatches(const Header& h, const Address& self) {
  return h.dstPan == self.pan || h.dstPan == kBroadcast;
}

}  // namespace

uint16_t fcs(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    // Bits go in least significant first, hence the right shift and the reflected polynomial. The
    // single byte 0x01 ends as 0x1189.
    for (int bit = 0; bit < 8; bit++)
      crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ kFcsPolynomial) : crc >> 1;
  }
  return crc;
}

bool fcsGood(const uint8_t* psdu, size_t size) {
  // Must come first: with fewer than two bytes the unsigned subtraction below would wrap.
  if (size < kFcsBytes)
    return false;
  return get16(psdu + size - kFcsBytes) == fcs(psdu, size - kFcsBytes);
}

// size includes the two FCS bytes and must be at least 2.
void putFcs(uint8_t* psdu, size_t size) {
  put16(psdu + size - kFcsBytes, fcs(psdu, size - kFcsBytes));
}

std::vector<uint8_t> withFcs(std::vector<uint8_t> frame) {
  frame.resize(frame.size() + kFcsBytes);
  putFcs(frame.data(), frame.size());
  return frame;
}

bool parseHeader(const uint8_t* psdu, size_t size, Header* h) {
  if (size < kMinPsdu)
    return false;
  // Addressing fields must end here, so FCS bytes are never read as part of an address.
  const size_t end = size - kFcsBytes;
  // For example 0x8841 is a data frame (type 1) with PAN ID compression and short addresses (mode
  // 2) on both sides.
  const uint16_t fcf = get16(psdu);
  h->type = fcf & kFrameTypeMask;
  h->framePending = (fcf & kFramePending) != 0;
  h->ackRequest = (fcf & kAckRequest) != 0;
  h->panIdCompression = (fcf & kPanIdCompression) != 0;
  h->dstMode = (fcf >> kDstModeShift) & kAddressingModeMask;
  h->srcMode = (fcf >> kSrcModeShift) & kAddressingModeMask;
  h->seq = psdu[kSequenceOffset];
  // From here on a false return leaves *h partly filled, so callers must not use it.
  if (h->dstMode == kModeReserved || h->srcMode == kModeReserved)
    return false;
  size_t at = kAddressingOffset;
  auto take16 = [&](uint16_t* field) {
    if (at + 2 > end)
      return false;
    *field = get16(psdu + at);
    at += 2;
    return true;
  };
  auto takeLong = [&](const uint8_t** field) {
    if (at + kLongAddressBytes > end)
      return false;
    *field = psdu + at;
    at += kLongAddressBytes;
    return true;
  };
  if (h->dstMode != kModeNone) {
    if (!take16(&h->dstPan))
      return false;
    if (h->dstMode == kModeShort ? !take16(&h->dstShort) : !takeLong(&h->dstLong))
      return false;
  }
  if (h->srcMode != kModeNone) {
    // Compression applies only when there is a destination PAN to copy; otherwise the source PAN
    // is read from the frame.
    if (h->panIdCompression && h->dstMode != kModeNone) {
      h->srcPan = h->dstPan;
    } else if (!take16(&h->srcPan)) {
      return false;
    }
    if (h->srcMode == kModeShort ? !take16(&h->srcShort) : !takeLong(&h->srcLong))
      return false;
  }
  // Short addresses on both sides with compression give 3 + 2 + 2 + 2 = 9.
  h->length = at;
  return true;
}

// The longest result is 3 + 2 * (2 + 8) = 23 octets, for two long addresses without compression.
size_t buildHeader(const Header& h, uint8_t* out) {
  uint16_t fcf = (uint16_t)(h.type & kFrameTypeMask);
  if (h.framePending)
    fcf |= kFramePending;
  if (h.ackRequest)
    fcf |= kAckRequest;
  if (h.panIdCompression)
    fcf |= kPanIdCompression;
  fcf |= (uint16_t)((h.dstMode & kAddressingModeMask) << kDstModeShift);
  fcf |= (uint16_t)((h.srcMode & kAddressingModeMask) << kSrcModeShift);
  put16(out, fcf);
  out[kSequenceOffset] = h.seq;
  size_t at = kAddressingOffset;
  auto give16 = [&](uint16_t v) {
    put16(out + at, v);
    at += 2;
  };
  // Copies the address as it stands, so it must already be in on-air order, as parseHeader leaves
  // it. A null address becomes eight zero octets.
  auto giveLong = [&](const uint8_t* address) {
    for (size_t i = 0; i < kLongAddressBytes; i++) out[at + i] = address ? address[i] : 0;
    at += kLongAddressBytes;
  };
  if (h.dstMode == kModeShort || h.dstMode == kModeLong) {
    give16(h.dstPan);
    if (h.dstMode == kModeShort) {
      give16(h.dstShort);
    } else {
      giveLong(h.dstLong);
    }
  }
  if (h.srcMode == kModeShort || h.srcMode == kModeLong) {
    // The same condition as in parseHeader; if they differed, a built header would not read back.
    if (!(h.panIdCompression && h.dstMode != kModeNone))
      give16(h.srcPan);
    if (h.srcMode == kModeShort) {
      give16(h.srcShort);
    } else {
      giveLong(h.srcLong);
    }
  }
  return at;
}

// At this size no octet is left for addresses, so parseHeader also turns down a frame whose modes
// announce some.
bool isAck(const uint8_t* psdu, size_t size) {
  Header h;
  return size == kAckPsdu && parseHeader(psdu, size, &h) && h.type == kTypeAck;
}

bool ackRequested(const uint8_t* psdu, size_t size) {
  return size >= 2 && (get16(psdu) & kAckRequest) != 0;
}

bool framePendingSet(const uint8_t* psdu, size_t size) {
  return size >= 2 && (get16(psdu) & kFramePending) != 0;
}

std::array<uint8_t, kAckPsdu> buildImmediateAck(uint8_t seq, bool framePending) {
  std::array<uint8_t, kAckPsdu> ack{};
  put16(ack.data(), (uint16_t)(kTypeAck | (framePending ? kFramePending : 0)));
  ack[kSequenceOffset] = seq;
  putFcs(ack.data(), ack.size());
  return ack;
}

// A short address of 0xFFFF never counts as the receiver's own, even while its short address still
// has that default value.
bool addressedTo(const Header& h, const Address& self) {
  if (!destinationPanMatches(h, self))
    return false;
  if (h.dstMode == kModeShort)
    return h.dstShort == self.shortAddress && h.dstShort != kBroadcast;
  if (h.dstMode == kModeLong)
    return isOwnLong(h.dstLong, self.eui64);
  return false;
}

bool passesFilter(const Header& h, const Address& self, bool othersInPan) {
  // Beacons are judged by their source PAN; a receiver whose own PAN is still 0xFFFF takes them
  // from every PAN.
  if (h.type == kTypeBeacon)
    return h.srcMode != kModeNone && (self.pan == kBroadcast || h.srcPan == self.pan);
  if (h.type != kTypeData && h.type != kTypeCommand)
    return false;
  if (h.dstMode == kModeNone)
    return false;  // only a PAN coordinator takes these
  if (!destinationPanMatches(h, self))
    return false;
  if (h.dstMode == kModeShort && h.dstShort == kBroadcast)
    return true;
  if (addressedTo(h, self))
    return true;
  // The PAN is compared again because destinationPanMatches also lets the broadcast PAN through.
  return othersInPan && h.dstMode == kModeShort && h.dstPan == self.pan;
}

// Relying on addressedTo rather than passesFilter keeps broadcasts and frames for other nodes
// unacknowledged.
bool wantsAck(const Header& h, const Address& self) {
  return h.ackRequest && (h.type == kTypeData || h.type == kTypeCommand) && addressedTo(h, self);
}

}  // namespace mac

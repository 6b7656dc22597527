/*
 * Translates between ZEP datagrams and Data values, keeping no state between calls. parse reads
 * the four leading bytes both layouts share, picks the layout from the type, and writes to the
 * caller's outputs only after its checks pass. The encoders stamp those same four bytes and leave
 * reserved octets zero. Multi-byte numbers are shifted byte by byte, so the host's byte order does
 * not matter.
 */
#include "zep.h"

#include <time.h>

#include <cstring>

#include "phy.h"

namespace zep {
namespace {

constexpr uint8_t kPreamble[2] = {'E', 'X'};
constexpr uint64_t kNtpEpochOffset = 2208988800u;  // seconds from 1900 to 1970

uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

template <typename Datagram>
void stamp(Datagram* d, uint8_t type) {
  memcpy(d->preamble, kPreamble, sizeof kPreamble);
  d->version = kVersion;
  d->type = type;
}

}  // namespace

Kind parse(const uint8_t* datagram, size_t size, Data* data, uint32_t* ackSequence) {
  AckDatagram ack;
  if (size < offsetof(AckDatagram, sequence))
    return Kind::Invalid;
  // With 4 to 7 bytes the sequence stays partly unset; it is read only once the size is known to
  // be kAckSize.
  memcpy(&ack, datagram, size < kAckSize ? size : kAckSize);
  if (memcmp(ack.preamble, kPreamble, sizeof kPreamble) != 0 || ack.version != kVersion)
    return Kind::Invalid;
  if (ack.type == kTypeAck) {
    if (size != kAckSize)
      return Kind::Invalid;
    if (ackSequence)
      *ackSequence = get32(ack.sequence);
    return Kind::Ack;
  }
  if ((ack.type != kTypeData && ack.type != kTypeHello) || size < kDataHeader)
    return Kind::Invalid;
  DataHeader h;
  memcpy(&h, datagram, kDataHeader);
  // The size must match exactly: length 5 needs 37 bytes, so trailing bytes are rejected too.
  if (h.length > phy::kMaxPsdu || size != kDataHeader + h.length || h.crcMode > 1)
    return Kind::Invalid;
  // Either output may be null; the kind is still returned.
  if (data) {
    data->channel = h.channel;
    data->device = (uint16_t)(h.device[0] << 8 | h.device[1]);
    data->crcMode = h.crcMode == 1;
    data->lqi = h.lqi;
    data->ntp = (uint64_t)get32(h.ntp) << 32 | get32(h.ntp + 4);
    data->sequence = get32(h.sequence);
    data->powerReduction = h.powerReduction;
    data->psdu.assign(datagram + kDataHeader, datagram + size);
  }
  return ack.type == kTypeHello ? Kind::Hello : Kind::Data;
}

std::vector<uint8_t> encodeData(const Data& data) {
  DataHeader h{};
  stamp(&h, kTypeData);
  h.channel = data.channel;
  h.device[0] = (uint8_t)(data.device >> 8);
  h.device[1] = (uint8_t)data.device;
  h.crcMode = data.crcMode ? 1 : 0;
  h.lqi = data.lqi;
  put32(h.ntp, (uint32_t)(data.ntp >> 32));
  put32(h.ntp + 4, (uint32_t)data.ntp);
  put32(h.sequence, data.sequence);
  h.powerReduction = data.powerReduction;
  // A longer PSDU is cut to the limit without an error, before the length field and buffer size
  // are derived from it.
  size_t length = data.psdu.size() > phy::kMaxPsdu ? phy::kMaxPsdu : data.psdu.size();
  h.length = (uint8_t)length;
  std::vector<uint8_t> out(kDataHeader + length);
  memcpy(out.data(), &h, kDataHeader);
  if (length)
    memcpy(out.data() + kDataHeader, data.psdu.data(), length);
  return out;
}

std::vector<uint8_t> encodeAck(uint32_t sequence) {
  AckDatagram a{};
  stamp(&a, kTypeAck);
  put32(a.sequence, sequence);
  std::vector<uint8_t> out(kAckSize);
  memcpy(out.data(), &a, kAckSize);
  return out;
}

uint64_t ntpNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t seconds = (uint64_t)ts.tv_sec + kNtpEpochOffset;
  // Scales nanoseconds to units of 1/2^32 second: 500000000 gives 0x80000000. The result stays
  // below 2^32, so it cannot spill into the seconds.
  uint64_t fraction = ((uint64_t)ts.tv_nsec << 32) / 1000000000u;
  return seconds << 32 | fraction;
}

}  // namespace zep

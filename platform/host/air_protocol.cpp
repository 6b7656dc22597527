/*
 * Builds and checks the datagrams by hand, byte by byte, with multi-byte fields high byte first
 * whatever the host's order. Encoding and parsing rely on the same fixed offsets, so a layout
 * change has to be made in both. The checksum functions stand apart: parsing accepts a PSDU whose
 * FCS is wrong.
 */
#include "air_protocol.h"

#include <time.h>

namespace air {

uint16_t fcs(const uint8_t* data, size_t size) {
  uint16_t crc = 0;
  for (size_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc & 1) ? (uint16_t)((crc >> 1) ^ 0x8408) : crc >> 1;
  }
  return crc;
}

// The FCS of no bytes is 0, so a two-byte PSDU of 00 00 passes.
bool fcsGood(const uint8_t* psdu, size_t size) {
  if (size < 2)
    return false;
  uint16_t crc = fcs(psdu, size - 2);
  return psdu[size - 2] == (uint8_t)crc && psdu[size - 1] == (uint8_t)(crc >> 8);
}

namespace {

uint32_t get32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void put32(std::vector<uint8_t>* out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out->push_back((uint8_t)(v >> shift));
}

}  // namespace

// Every check comes before the first write, so an Invalid datagram leaves the outputs untouched;
// either pointer may be null.
ZepKind zepParse(const uint8_t* d, size_t size, ZepData* data, uint32_t* ackSequence) {
  if (size < 4 || d[0] != 'E' || d[1] != 'X' || d[2] != 2)
    return ZepKind::Invalid;
  if (d[3] == kZepTypeAck) {
    if (size != kZepAckSize)
      return ZepKind::Invalid;
    if (ackSequence)
      *ackSequence = get32(d + 4);
    return ZepKind::Ack;
  }
  if (d[3] != kZepTypeData || size < kZepDataHeader)
    return ZepKind::Invalid;
  // Readable because size is at least 32 here. A length of 5 requires a datagram of exactly 37
  // bytes.
  size_t length = d[31];
  if (length > kMaxPsdu || size != kZepDataHeader + length)
    return ZepKind::Invalid;
  if (d[7] > 1)
    return ZepKind::Invalid;
  if (data) {
    data->channel = d[4];
    data->device = (uint16_t)(d[5] << 8 | d[6]);
    data->crcMode = d[7] == 1;
    data->lqi = d[8];
    data->ntp = (uint64_t)get32(d + 9) << 32 | get32(d + 13);
    data->sequence = get32(d + 17);
    data->psdu.assign(d + kZepDataHeader, d + size);
  }
  return ZepKind::Data;
}

std::vector<uint8_t> zepEncodeData(const ZepData& data) {
  std::vector<uint8_t> out = {'E',
                              'X',
                              2,
                              kZepTypeData,
                              data.channel,
                              (uint8_t)(data.device >> 8),
                              (uint8_t)data.device,
                              (uint8_t)(data.crcMode ? 1 : 0),
                              data.lqi};
  put32(&out, (uint32_t)(data.ntp >> 32));
  put32(&out, (uint32_t)data.ntp);
  put32(&out, data.sequence);
  // 21 bytes are written so far; ten more put the length at offset 31, where zepParse reads it.
  out.resize(out.size() + 10, 0);  // reserved
  size_t length = data.psdu.size() > kMaxPsdu ? kMaxPsdu : data.psdu.size();
  out.push_back((uint8_t)length);
  out.insert(out.end(), data.psdu.begin(), data.psdu.begin() + (long)length);
  return out;
}

std::vector<uint8_t> zepEncodeAck(uint32_t sequence) {
  std::vector<uint8_t> out = {'E', 'X', 2, kZepTypeAck};
  put32(&out, sequence);
  return out;
}

uint64_t ntpNow() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  uint64_t seconds = (uint64_t)ts.tv_sec + 2208988800u;  // 1900 to 1970
  // Nanoseconds stay below 2^30, so the shift fits in 64 bits; 500000000 gives 0x80000000, half a
  // second.
  uint64_t fraction = ((uint64_t)ts.tv_nsec << 32) / 1000000000u;
  return seconds << 32 | fraction;
}

}  // namespace air

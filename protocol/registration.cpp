/*
 * Encodes and decodes the fixed 12-byte control datagrams. isControl looks at the preamble alone,
 * while parse also checks size, version and type. The type decides in both directions what bytes 7
 * to 11 hold: a frame start's length and power reduction, or a reason and a sequence number.
 */
#include "registration.h"

#include <cstring>

#include "phy.h"

namespace registration {
namespace {

constexpr uint8_t kPreamble[2] = {'K', 'W'};

}  // namespace

bool isControl(const uint8_t* datagram, size_t size) {
  return size >= sizeof kPreamble && memcmp(datagram, kPreamble, sizeof kPreamble) == 0;
}

// *m stays untouched when size, preamble, version or type is wrong, but is already overwritten
// when a FrameStart fails its own checks.
bool parse(const uint8_t* d, size_t size, Message* m) {
  if (size != kSize || !isControl(d, size) || d[2] != kVersion)
    return false;
  if (d[3] < (uint8_t)Type::Join || d[3] > (uint8_t)Type::FrameStart)
    return false;
  *m = Message{};
  m->type = (Type)d[3];
  m->node = (uint16_t)(d[4] << 8 | d[5]);
  m->channel = d[6];
  if (m->type == Type::FrameStart) {
    m->length = d[7];
    m->powerReduction = d[8];
    return m->length >= 1 && m->length <= phy::kMaxPsdu && (d[9] | d[10] | d[11]) == 0;
  }
  // The reason is not range-checked; refusalText answers unknown values with its default text.
  m->reason = (Refusal)d[7];
  m->sequence = (uint32_t)d[8] << 24 | (uint32_t)d[9] << 16 | (uint32_t)d[10] << 8 | d[11];
  return true;
}

std::vector<uint8_t> encode(const Message& m) {
  // Filled in place in a fixed array: a message has one size, and growing a
  // vector by initializer lists draws a false -Warray-bounds from GCC 12 at -O3.
  uint8_t out[kSize] = {kPreamble[0],           kPreamble[1],    kVersion, (uint8_t)m.type,
                        (uint8_t)(m.node >> 8), (uint8_t)m.node, m.channel};
  // The initializer leaves the remaining bytes zero, so bytes 9 to 11 of a FrameStart are the zero
  // padding that parse demands.
  if (m.type == Type::FrameStart) {
    out[7] = m.length;
    out[8] = m.powerReduction;
  } else {
    out[7] = (uint8_t)m.reason;
    out[8] = (uint8_t)(m.sequence >> 24);
    out[9] = (uint8_t)(m.sequence >> 16);
    out[10] = (uint8_t)(m.sequence >> 8);
    out[11] = (uint8_t)m.sequence;
  }
  return std::vector<uint8_t>(out, out + kSize);
}

const char* refusalText(Refusal reason) {
  switch (reason) {
    case Refusal::DuplicateNode:
      return "another module has this node number";
    case Refusal::SourceLimit:
      return "this address has as many modules registered as one address may";
    case Refusal::TableFull:
      return "the air medium has as many modules as it can take";
    default:
      return "no reason given";
  }
}

}  // namespace registration

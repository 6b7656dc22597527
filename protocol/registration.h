// How a module joins and leaves the air medium, on top of ZEP v2.
//
// A registration is a ZEP data datagram with an empty PSDU: device ID = node
// number, channel = the radio's channel. The air accepts it with a ZEP ack of
// the same sequence number, or refuses it with a data datagram with an empty
// PSDU on channel 0 (no 2.4 GHz channel, so no module mistakes it for a frame):
// device ID = the refused node number, the reason in the LQI byte. A module
// that ends says so with the same shape: empty PSDU on channel 0, its own
// device ID, LQI 0. Other ZEP software never sends either.
#pragma once

#include <cstdint>

#include "zep.h"

namespace registration {

constexpr uint8_t kControlChannel = 0;

enum class Refusal : uint8_t {
  Leave = 0,          // module to air: the module ends
  DuplicateNode = 1,  // another module has the node number
  SourceLimit = 2,    // this source address has as many modules as it may
  TableFull = 3,      // the air has as many modules as it can take
};

inline bool isControl(const zep::Data& d) {
  return d.psdu.empty() && d.channel == kControlChannel;
}

inline zep::Data control(uint16_t node, Refusal what, uint32_t sequence) {
  zep::Data d;
  d.channel = kControlChannel;
  d.device = node;
  d.lqi = (uint8_t)what;
  d.sequence = sequence;
  d.ntp = zep::ntpNow();
  return d;
}

// Why the air refused, in words for the refused module's last line.
inline const char* refusalText(uint8_t reason) {
  switch ((Refusal)reason) {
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

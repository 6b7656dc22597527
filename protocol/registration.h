// How our modules join and leave the air medium, and tell it when a frame
// starts: small control datagrams on the air's port, beside ZEP. They start with "KW", not ZEP's
// "EX", so ZEP software drops them and Wireshark's ZEP dissector passes them over (it shows them as
// UDP data, with no error); a plain ZEP forwarder that hands them to other modules does no harm,
// since a module only takes an answer from the air.
//
// Layout, 12 bytes, big-endian: "KW", version, type, node (2), channel,
// reason, sequence (4).
//   Join    module to air: register or keep alive; node, the radio's channel.
//   Welcome air to module: the Join of that sequence number is accepted.
//   Refuse  air to module: the Join of that sequence number is refused; reason.
//   Leave   module to air: the module ends; its number is free at once.
//   FrameStart  module to air, air to our modules: a frame of node starts now
//           (a ZEP datagram stands for a frame that has ended, so this is how
//           CCA and collisions stay exact among our modules). Bytes 7 and 8
//           are the PSDU's length and the sender's power reduction (as in
//           zep::Data), 9 to 11 zero; no sequence number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace registration {

constexpr uint8_t kVersion = 1;
constexpr size_t kSize = 12;
// A module that has not kept alive (joined again) for this long has lapsed:
// the air forgets it and another module may take its number.
constexpr int64_t kLapseNs = 5000000000;

enum class Type : uint8_t { Join = 1, Welcome = 2, Refuse = 3, Leave = 4, FrameStart = 5 };

enum class Refusal : uint8_t {
  None = 0,
  DuplicateNode = 1,  // another module has the node number
  SourceLimit = 2,    // this source address has as many modules as it may
  TableFull = 3,      // the air has as many modules as it can take
};

struct Message {
  Type type = Type::Join;
  uint16_t node = 0;
  uint8_t channel = 0;
  Refusal reason = Refusal::None;
  uint32_t sequence = 0;
  uint8_t length = 0;          // FrameStart: PSDU octets, FCS included
  uint8_t powerReduction = 0;  // FrameStart: dB below full power
};

// Whether the datagram is one of ours (its preamble); parse judges the rest.
bool isControl(const uint8_t* datagram, size_t size);
// Decodes a control datagram: exact size, version, a known type, a frame
// start's PSDU length and padding.
bool parse(const uint8_t* datagram, size_t size, Message* message);
std::vector<uint8_t> encode(const Message& message);

// Why the air refused, in words for the refused module's last line.
const char* refusalText(Refusal reason);

}  // namespace registration

// How our modules join and leave the air medium: small control datagrams on
// the air's port, beside ZEP. They start with "KW", not ZEP's "EX", so ZEP
// software drops them and Wireshark's ZEP dissector passes them over (it shows
// them as UDP data, with no error); a plain ZEP forwarder that hands them to
// other modules does no harm, since a module only takes an answer from the air.
//
// Layout, 12 bytes, big-endian: "KW", version, type, node (2), channel,
// reason, sequence (4).
//   Join    module to air: register or keep alive; node, the radio's channel.
//   Welcome air to module: the Join of that sequence number is accepted.
//   Refuse  air to module: the Join of that sequence number is refused; reason.
//   Leave   module to air: the module ends; its number is free at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace registration {

constexpr uint8_t kVersion = 1;
constexpr size_t kSize = 12;

enum class Type : uint8_t { Join = 1, Welcome = 2, Refuse = 3, Leave = 4 };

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
};

// Whether the datagram is one of ours (its preamble); parse judges the rest.
bool isControl(const uint8_t* datagram, size_t size);
// Decodes a control datagram: exact size, version, a known type.
bool parse(const uint8_t* datagram, size_t size, Message* message);
std::vector<uint8_t> encode(const Message& message);

// Why the air refused, in words for the refused module's last line.
const char* refusalText(Refusal reason);

}  // namespace registration

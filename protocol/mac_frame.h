// IEEE 802.15.4 MAC frames: the frame control field, the addressing fields,
// the immediate acknowledgement, the FCS and the receiver's address filter.
// Pure functions over PSDU bytes (FCS included, no length byte).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace mac {

// ---- Frame control field (two octets, least significant first) -----------------
constexpr uint16_t kFrameTypeMask = 0x0007;     // bits 0-2: the frame type
constexpr uint16_t kFramePending = 0x0010;      // the sender holds more data for the receiver
constexpr uint16_t kAckRequest = 0x0020;        // the receiver is to acknowledge the frame
constexpr uint16_t kPanIdCompression = 0x0040;  // source PAN ID left out: the destination's
constexpr int kDstModeShift = 10;               // bits 10-11: destination addressing mode
constexpr int kSrcModeShift = 14;               // bits 14-15: source addressing mode
constexpr uint16_t kAddressingModeMask = 0x3;   // an addressing mode once shifted down

// Frame types.
constexpr int kTypeBeacon = 0;
constexpr int kTypeData = 1;
constexpr int kTypeAck = 2;
constexpr int kTypeCommand = 3;

// Addressing modes.
constexpr int kModeNone = 0;
constexpr int kModeReserved = 1;
constexpr int kModeShort = 2;  // 16-bit short address
constexpr int kModeLong = 3;   // EUI-64, least significant octet first on the air

// ---- Layout ----------------------------------------------------------------------
constexpr size_t kSequenceOffset = 2;    // after the frame control field
constexpr size_t kAddressingOffset = 3;  // the addressing fields follow the sequence number
constexpr size_t kFcsBytes = 2;
constexpr size_t kLongAddressBytes = 8;
constexpr size_t kMinPsdu = 5;           // frame control, sequence number, FCS
constexpr size_t kAckPsdu = 5;           // the immediate acknowledgement: nothing more
constexpr uint16_t kBroadcast = 0xFFFF;  // broadcast PAN ID and short address

// ---- FCS: CRC-16/KERMIT (reflected 0x1021, initial 0), sent low byte first ---------
uint16_t fcs(const uint8_t* data, size_t size);
// Whether the last two bytes of psdu are the FCS of the bytes before them.
bool fcsGood(const uint8_t* psdu, size_t size);
// Writes the FCS of the first size - 2 bytes into the last two.
void putFcs(uint8_t* psdu, size_t size);
// The frame with its FCS appended.
std::vector<uint8_t> withFcs(std::vector<uint8_t> frame);

// ---- Header ----------------------------------------------------------------------
// The addressing fields of a MAC frame. Long addresses point into the PSDU.
struct Header {
  int type = 0;
  bool framePending = false;
  bool ackRequest = false;
  bool panIdCompression = false;
  int dstMode = kModeNone, srcMode = kModeNone;
  uint8_t seq = 0;
  uint16_t dstPan = 0, srcPan = 0;
  uint16_t dstShort = 0, srcShort = 0;
  const uint8_t* dstLong = nullptr;
  const uint8_t* srcLong = nullptr;
  size_t length = 0;  // octets from the frame control field to the end of the addressing fields
};

// Parses the header of a PSDU (FCS included); false when it does not fit
// before the FCS or uses the reserved addressing mode.
bool parseHeader(const uint8_t* psdu, size_t size, Header* h);
// Writes the header (frame control from the fields, version 0); returns its length.
// out needs room for 23 octets.
size_t buildHeader(const Header& h, uint8_t* out);

// ---- Frame utilities -------------------------------------------------------------
// Whether the PSDU is an immediate acknowledgement.
bool isAck(const uint8_t* psdu, size_t size);
// Whether the frame asks for an acknowledgement (frame control only).
bool ackRequested(const uint8_t* psdu, size_t size);
// Whether an acknowledgement says that the sender holds more data.
bool framePendingSet(const uint8_t* psdu, size_t size);
// The immediate acknowledgement of sequence number seq, FCS included.
std::array<uint8_t, kAckPsdu> buildImmediateAck(uint8_t seq, bool framePending);

// ---- Address filter --------------------------------------------------------------
// Who a receiver is: its PAN ID, short address and EUI-64 (most significant
// octet first, as the radio library holds it).
struct Address {
  uint16_t pan = kBroadcast;
  uint16_t shortAddress = kBroadcast;
  const uint8_t* eui64 = nullptr;
};

// Whether a frame is addressed to this receiver itself (not a broadcast).
bool addressedTo(const Header& h, const Address& self);
// The receiver's address filter: whether a parsed frame goes to the firmware.
// With othersInPan, frames to another short address of the own PAN pass too
// (the multi-hop relay wants them).
bool passesFilter(const Header& h, const Address& self, bool othersInPan);
// Whether the receiver acknowledges a frame that arrived intact.
bool wantsAck(const Header& h, const Address& self);

}  // namespace mac

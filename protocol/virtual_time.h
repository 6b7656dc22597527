// Virtual time across modules: the messages between kestrelwaves-air as the
// time master and each module, over one TCP connection per module (ZEP stays
// the format of real-time frames). Every message is a fixed header and a
// payload; multi-byte fields little-endian.
//
// A round: the air sends a module the frames that reach it (Deliver, stamped
// with the frame's start in module time) and a Grant; the module runs up to
// the granted time, then sends the frames it put on the air (Frame, stamped
// likewise) and a Report with the earliest time at which it could start
// another and the time up to which it idles. The air grants up to the
// earliest such frame start in the network, and only to the modules that
// need it: one idle beyond the grant, to which nothing is delivered, waits
// for a later grant (deliveries then carry times ahead of the module's own).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mac_frame.h"
#include "phy.h"

namespace vtime {

enum class Type : uint8_t {
  Join = 1,     // module -> air: payload node (2 bytes), the run's token (0 to kMaxToken); time 0
  Grant = 2,    // air -> module: run up to time; flags kFinal: the run ends there;
                // kSpin (below)
  Frame = 3,    // module -> air: a frame it started at time; payload channel, power (dB below
                // full power, as ZEP's powerReduction), PSDU
  Report = 4,   // module -> air: reached time; payload the earliest start of its next frame (8),
                // the radio's channel (1), the time up to which it idles unless a frame
                // reaches it (8; the reached time when its firmware runs)
  Deliver = 5,  // air -> module: a frame that starts at it at time; payload channel, RSSI, PSDU
  Wake = 6,     // module -> air, while it waits for a grant: outside input came; paced to
                // the wall clock, the air grants up to the present at once
};

constexpr uint8_t kFinal = 1;
// On a grant over the Unix socket: this machine has a core for the air and for
// each module on it, and the run is not paced. The module then looks for its
// next grant for a short while before it sleeps, and the air likewise for the
// reports: each side is then usually awake when the other sends, and a round
// costs system calls instead of two wake-ups of sleeping processes. A module
// that does not know the flag sleeps as before.
constexpr uint8_t kSpin = 2;
constexpr int64_t kSpinNs = 200000;

// The run's token: the launcher makes one for each run and gives it to the
// air and to its modules in this environment variable, which other users
// cannot read (a command line they can). A module's Join carries it; an air
// that has one closes every Join without it.
constexpr const char* kTokenVariable = "KESTRELWAVES_RUN_TOKEN";
constexpr size_t kMaxToken = 64;

// On one machine the same messages go over a Unix socket instead, cheaper per
// message than TCP over loopback: an air that takes TCP on a loopback address
// (or on every address) also listens on this abstract name (with a NUL before
// it) of that address and port, which no other air can hold; a module told of
// that address tries it first.
inline std::string localName(const std::string& loopback, uint16_t port) {
  return "kestrelwaves-air." + loopback + ":" + std::to_string(port);
}

constexpr uint8_t kMagic[2] = {'K', 'V'};
constexpr size_t kHeaderSize = 16;  // magic 2, type, flags, payload length 4, time 8
constexpr uint32_t kMaxPayload = 2 + 127;

struct Message {
  Type type = Type::Join;
  uint8_t flags = 0;
  int64_t time = 0;
  std::vector<uint8_t> payload;
};

inline void putLe(std::vector<uint8_t>* out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) out->push_back((uint8_t)(v >> (8 * i)));
}

inline uint64_t getLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; i++) v |= (uint64_t)p[i] << (8 * i);
  return v;
}

// Appends the message's bytes to *out.
inline void encodeTo(std::vector<uint8_t>* out, const Message& m) {
  out->insert(out->end(), {kMagic[0], kMagic[1], (uint8_t)m.type, m.flags});
  putLe(out, m.payload.size(), 4);
  putLe(out, (uint64_t)m.time, 8);
  out->insert(out->end(), m.payload.begin(), m.payload.end());
}

inline std::vector<uint8_t> encode(const Message& m) {
  std::vector<uint8_t> out;
  encodeTo(&out, m);
  return out;
}

// The messages, as each end builds them.
Message join(uint16_t node, const std::string& token = "");
Message grant(int64_t until, bool final);
Message frame(int64_t start, uint8_t channel, uint8_t power, const std::vector<uint8_t>& psdu);
Message report(int64_t reached, int64_t earliestFrame, uint8_t channel, int64_t idleUntil);
Message deliver(int64_t start, uint8_t channel, uint8_t lqi, const std::vector<uint8_t>& psdu);
Message wake(int64_t now);

// Their payloads, as each end reads them from a message it has checked.
struct Report {
  int64_t earliestFrame;
  uint8_t channel;
  int64_t idleUntil;
};
Report reportOf(const Message& m);  // a Report of 17 bytes
struct Carried {                    // a Frame's or a Deliver's
  uint8_t channel;
  uint8_t second;  // a Frame's transmit power, a Deliver's link quality
  std::vector<uint8_t> psdu;
};
Carried carriedOf(const Message& m);  // a payload of 2 bytes or more
// A Join's node number and token; false when the payload is not one.
bool joinOf(const Message& m, uint16_t* node, std::string* token);
// Whether a Join's token is the run's, in a time that tells nothing of how
// much of it was right.
bool sameToken(const std::string& given, const std::string& run);

// One end's byte stream from the other: what has come, taken a whole message
// at a time.
class Stream {
 public:
  enum class Next {
    More,     // no whole message has come yet
    Message,  // *m is the next one
    Garbage,  // what has come starts with something that is no header of ours
  };
  void append(const uint8_t* bytes, size_t size);
  Next next(Message* m);
  // The next message's header alone, without taking it: Message when it has
  // come (*m without its payload, whose length is *length).
  Next peek(Message* m, uint32_t* length) const;
  // Bytes that have come and were not taken.
  size_t buffered() const { return in_.size() - taken_; }

 private:
  std::vector<uint8_t> in_;
  size_t taken_ = 0;
};

// Checks a header; the payload length in *length. False for anything that is
// not a header of ours.
inline bool parseHeader(const uint8_t* h, Message* m, uint32_t* length) {
  if (h[0] != kMagic[0] || h[1] != kMagic[1] || h[2] < (uint8_t)Type::Join ||
      h[2] > (uint8_t)Type::Wake)
    return false;
  m->type = (Type)h[2];
  m->flags = h[3];
  *length = (uint32_t)getLe(h + 4, 4);
  m->time = (int64_t)getLe(h + 8, 8);
  return *length <= kMaxPayload;
}

// Module times a message may carry: the end of a frame and the next grant
// stay far from overflow (about 146 years of module time).
constexpr int64_t kMaxTime = INT64_C(1) << 62;

// Whether a message that a member sends the air is one it may send in a
// round that began at roundStart and granted up to grant: a frame of a PSDU
// on a channel started within the round, a report of a next frame and an
// idle time not before the grant and of a radio's channel, or a wake. Else *why says what is wrong.
inline bool fromMemberOk(const Message& m, int64_t roundStart, int64_t grant, const char** why) {
  switch (m.type) {
    case Type::Frame:
      if (m.payload.size() < 2 + mac::kMinPsdu || !phy::validChannel(m.payload[0])) {
        *why = "a frame without a PSDU on a channel of 11 to 26";
        return false;
      }
      if (m.time < roundStart || m.time > kMaxTime) {
        *why = "a frame that did not start within its grant";
        return false;
      }
      return true;
    case Type::Report:
      if (m.payload.size() != 17) {
        *why = "a report of another length";
        return false;
      }
      if ((int64_t)getLe(m.payload.data(), 8) < grant) {
        *why = "a next frame before its grant";
        return false;
      }
      if ((int64_t)getLe(m.payload.data() + 9, 8) < grant) {
        *why = "an idle time before its grant";
        return false;
      }
      if (!phy::validChannel(m.payload[8])) {
        *why = "a report of a channel outside 11 to 26";
        return false;
      }
      return true;
    case Type::Wake:
      return true;
    default:
      *why = "a message of another kind than it may send";
      return false;
  }
}

// Whether a message from the time master is one a module takes, after the
// grant it has reached: a grant that moves on, or a frame of a PSDU on a
// channel within the run.
inline bool fromMasterOk(const Message& m, int64_t reached) {
  if (m.type == Type::Grant)
    return m.time > reached;
  if (m.type == Type::Deliver)
    return m.payload.size() >= 2 + mac::kMinPsdu && phy::validChannel(m.payload[0]) &&
           m.time >= 0 && m.time <= kMaxTime;
  return false;
}

}  // namespace vtime

// The virtual-time messages on arbitrary bytes, as both ends of the channel
// take them: input [round start, 8][grant, 8] then a stream of messages, each
// parsed as the air and the module read one (header, then its payload).
// A parsed message encodes back to its own bytes; whatever the air takes from
// a member or a module from its time master has the sizes, channel and times
// its user relies on, and the end of an accepted frame does not overflow.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "phy.h"
#include "virtual_time.h"

namespace {

void check(bool condition, const char* what) {
  if (!condition) {
    fprintf(stderr, "vtime fuzz: broken invariant: %s\n", what);
    abort();
  }
}

void checkFrame(const vtime::Message& m, int64_t notBefore) {
  size_t psdu = m.payload.size() - 2;
  check(psdu >= mac::kMinPsdu && psdu <= phy::kMaxPsdu, "an accepted frame has a PSDU");
  check(phy::validChannel(m.payload[0]), "an accepted frame is on a channel");
  check(m.time >= notBefore && m.time <= vtime::kMaxTime, "an accepted frame's time is in range");
  int64_t end = m.time + phy::airtimeNs(psdu);  // UBSan: no overflow
  check(end > m.time, "a frame ends after it starts");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16)
    return 0;
  const int64_t roundStart = (int64_t)vtime::getLe(data, 8);
  const int64_t grant = (int64_t)vtime::getLe(data + 8, 8);
  size_t at = 16;
  while (at + vtime::kHeaderSize <= size) {
    vtime::Message m;
    uint32_t length = 0;
    if (!vtime::parseHeader(data + at, &m, &length))
      break;
    check(length <= vtime::kMaxPayload, "a payload fits the largest message");
    if (at + vtime::kHeaderSize + length > size)
      break;
    m.payload.assign(data + at + vtime::kHeaderSize, data + at + vtime::kHeaderSize + length);
    std::vector<uint8_t> again = vtime::encode(m);
    check(again.size() == vtime::kHeaderSize + length &&
              memcmp(again.data(), data + at, again.size()) == 0,
          "a message encodes back to its bytes");
    at += vtime::kHeaderSize + length;

    const char* why = nullptr;
    if (vtime::fromMemberOk(m, roundStart, grant, &why)) {
      if (m.type == vtime::Type::Frame)
        checkFrame(m, roundStart);
      if (m.type == vtime::Type::Report) {
        check(m.payload.size() == 17, "a report has its earliest time, channel and idle time");
        check((int64_t)vtime::getLe(m.payload.data(), 8) >= grant, "a report looks ahead");
        check((int64_t)vtime::getLe(m.payload.data() + 9, 8) >= grant, "it idles from its grant");
        check(phy::validChannel(m.payload[8]), "a report names a channel");
      }
      check(m.type == vtime::Type::Frame || m.type == vtime::Type::Report ||
                m.type == vtime::Type::Wake,
            "a member sends frames, reports and wakes");
    } else {
      check(why != nullptr && *why != 0, "a refusal says why");
    }
    if (vtime::fromMasterOk(m, grant)) {
      check(m.type == vtime::Type::Grant || m.type == vtime::Type::Deliver,
            "the master sends grants and deliveries");
      if (m.type == vtime::Type::Grant)
        check(m.time > grant, "a grant moves on");
      else
        checkFrame(m, 0);
    }
  }
  return 0;
}

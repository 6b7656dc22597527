// The virtual-time messages on arbitrary bytes, as both ends of the channel
// take them: input [round start, 8][grant, 8] then a stream of messages, each
// parsed as the air and the module read one (header, then its payload).
// A parsed message encodes back to its own bytes, and the stream reader both
// ends use, fed the bytes in pieces, takes the same messages; whatever the air
// takes from a member or a module from its time master has the sizes, channel
// and times its user relies on, reads back through the payload readers into
// the message the builders make, and the end of an accepted frame does not
// overflow.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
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

// The messages a stream reader takes from the bytes, fed `piece` at a time,
// up to the first garbage.
std::vector<vtime::Message> streamed(const uint8_t* data, size_t size, size_t piece) {
  vtime::Stream in;
  std::vector<vtime::Message> got;
  for (size_t at = 0; at < size; at += piece) {
    in.append(data + at, std::min(piece, size - at));
    vtime::Message m;
    vtime::Stream::Next next;
    while ((next = in.next(&m)) == vtime::Stream::Next::Message) got.push_back(m);
    if (next == vtime::Stream::Next::Garbage)
      break;
  }
  return got;
}

bool same(const vtime::Message& a, const vtime::Message& b) {
  return a.type == b.type && a.flags == b.flags && a.time == b.time && a.payload == b.payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 16)
    return 0;
  const int64_t roundStart = (int64_t)vtime::getLe(data, 8);
  const int64_t grant = (int64_t)vtime::getLe(data + 8, 8);
  std::vector<vtime::Message> parsed;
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
    parsed.push_back(m);

    const char* why = nullptr;
    if (vtime::fromMemberOk(m, roundStart, grant, &why)) {
      if (m.type == vtime::Type::Frame) {
        checkFrame(m, roundStart);
        vtime::Carried f = vtime::carriedOf(m);
        vtime::Message again = vtime::frame(m.time, f.channel, f.second, f.psdu);
        again.flags = m.flags;
        check(same(again, m), "a frame reads back into the frame built of it");
      }
      if (m.type == vtime::Type::Report) {
        check(m.payload.size() == 17, "a report has its earliest time, channel and idle time");
        vtime::Report r = vtime::reportOf(m);
        check(r.earliestFrame >= grant, "a report looks ahead");
        check(r.idleUntil >= grant, "it idles from its grant");
        check(phy::validChannel(r.channel), "a report names a channel");
        vtime::Message again = vtime::report(m.time, r.earliestFrame, r.channel, r.idleUntil);
        again.flags = m.flags;
        check(same(again, m), "a report reads back into the report built of it");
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
    uint16_t node = 0;
    std::string token;
    if (vtime::joinOf(m, &node, &token)) {
      check(token.size() <= vtime::kMaxToken, "a join's token is of a bounded size");
      vtime::Message again = vtime::join(node, token);
      again.flags = m.flags;
      again.time = m.time;
      check(same(again, m), "a join reads back into the join built of it");
      check(vtime::sameToken(token, token) && !vtime::sameToken(token + "x", token) &&
                (token.empty() || !vtime::sameToken(token.substr(1), token)),
            "a token is only itself");
    }
  }
  const size_t piece = 1 + size % 23;
  std::vector<vtime::Message> got = streamed(data + 16, size - 16, piece);
  check(got.size() == parsed.size(), "the stream takes the messages a parse does");
  for (size_t i = 0; i < got.size(); i++)
    check(same(got[i], parsed[i]), "the stream takes each message whole");
  return 0;
}

// Datagrams from modules into the air medium (kestrelwaves-air's logic, without
// sockets). Input: records of [sender (bits 0-1) | milliseconds since the
// previous datagram (bits 2-7)][length][datagram], from four loopback endpoints.
// Whatever the medium sends goes only to endpoints that registered (a join, a
// hello or a frame): sound ZEP data of at most 127 bytes carrying a PSDU that
// some module put on the air, none louder than a module at full power; or the
// answer to a join, to the module that asked.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "phy.h"
#include "registration.h"
#include "zep.h"
#include "fuzz_module.h"
#include "medium.h"

namespace {

constexpr int kMaxDatagrams = 32;

air::Endpoint endpoint(int k) {
  air::Endpoint e;
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&e.addr);
  in->sin_family = AF_INET;
  in->sin_port = htons((uint16_t)(40000 + k));
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  e.length = sizeof(sockaddr_in);
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInput in(data, size);
  air::Medium medium(air::Topology{}, 1);
  std::set<std::vector<uint8_t>> onAir;
  medium.onFrame = [&onAir](const std::vector<uint8_t>& psdu, uint16_t, uint8_t) {
    onAir.insert(psdu);
  };
  std::set<std::string> registered;
  int64_t now = 1000000000;
  for (int i = 0; i < kMaxDatagrams && in.left() >= 2; i++) {
    uint8_t head = in.byte();
    int k = head & 3;
    now += (int64_t)(head >> 2) * 1000000;
    std::vector<uint8_t> datagram = in.take(in.byte());
    zep::Data sent;
    registration::Message asked;
    bool join = registration::parse(datagram.data(), datagram.size(), &asked) &&
                asked.type == registration::Type::Join;
    zep::Kind sentKind = zep::parse(datagram.data(), datagram.size(), &sent, nullptr);
    if (join || sentKind == zep::Kind::Data || sentKind == zep::Kind::Hello)
      registered.insert(endpoint(k).key());
    std::vector<air::Outgoing> out;
    medium.receive(datagram.data(), datagram.size(), endpoint(k), now, &out);
    for (const air::Outgoing& o : out) {
      fuzzCheck(registered.count(o.to.key()) == 1, "the medium sends only to registered modules");
      registration::Message answer;
      if (registration::parse(o.datagram.data(), o.datagram.size(), &answer)) {
        if (answer.type == registration::Type::FrameStart) {
          fuzzCheck(asked.type == registration::Type::FrameStart && o.datagram == datagram &&
                        o.to.key() != endpoint(k).key(),
                    "a frame start goes on from its sender to others");
          continue;
        }
        fuzzCheck(join && o.to.key() == endpoint(k).key() && answer.sequence == asked.sequence,
                  "a welcome or refusal answers the join that asked");
        fuzzCheck(answer.type == registration::Type::Welcome ||
                      (answer.type == registration::Type::Refuse &&
                       answer.reason != registration::Refusal::None),
                  "the air answers a join with a welcome, or a refusal with a reason");
        continue;
      }
      zep::Data d;
      zep::Kind kind = zep::parse(o.datagram.data(), o.datagram.size(), &d, nullptr);
      fuzzCheck(kind == zep::Kind::Data, "the medium sends sound ZEP data");
      {
        fuzzCheck(d.psdu.size() <= phy::kMaxPsdu, "a forwarded PSDU fits 127 bytes");
        fuzzCheck(onAir.count(d.psdu) == 1, "a forwarded PSDU is one a module put on the air");
        // Every link of the default topology is -40 dBm at full power.
        fuzzCheck(d.lqi <= zep::lqiFromDbm(-40), "nobody is heard louder than at full power");
      }
    }
    medium.expire(now);
    fuzzCheck(medium.registered() <= air::Medium::kMaxModules, "registrations are bounded");
  }
  std::string report = medium.report(1.0);
  fuzzCheck(!report.empty(), "the statistics print");
  return 0;
}

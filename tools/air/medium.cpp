#include "medium.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>

#include "mac_frame.h"
#include "phy.h"

namespace air {

std::string Endpoint::key() const {
  char host[INET6_ADDRSTRLEN] = "?";
  int port = 0;
  if (addr.ss_family == AF_INET) {
    auto* in = (const sockaddr_in*)&addr;
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = (const sockaddr_in6*)&addr;
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    port = ntohs(in6->sin6_port);
  }
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

Medium::Medium(Topology topology, uint64_t seed) : topology_(std::move(topology)), rng_(seed) {}

void Medium::occupy(Module* m, int64_t now, int64_t end, bool delivery) {
  ModuleStats& s = stats_[m->node];
  if (m->busyUntil > now) {
    if (!m->latestCounted)
      s.collided++;  // what was already there collides too
    if (delivery)
      s.collided++;
    m->latestCounted = true;
  } else {
    m->latestCounted = !delivery;
  }
  m->busyUntil = std::max(m->busyUntil, end);
}

void Medium::receive(const uint8_t* datagram, size_t size, const Endpoint& from, int64_t now,
                     std::vector<Outgoing>* out) {
  zep::Data data;
  if (zep::parse(datagram, size, &data, nullptr) != zep::Kind::Data || !data.crcMode ||
      !phy::validChannel(data.channel) || data.device == 0 ||
      (!data.psdu.empty() && data.psdu.size() < mac::kMinPsdu)) {
    drops_.malformed++;
    return;
  }
  std::string key = from.key();
  auto it = modules_.find(key);
  if (data.psdu.empty()) {
    // Registration or keep-alive: remember the module and answer.
    if (it == modules_.end() && modules_.size() >= kMaxModules) {
      drops_.unregistered++;
      return;
    }
    Module& m = modules_[key];
    if (m.node != data.device)
      m.busyUntil = 0;
    m.endpoint = from;
    m.node = data.device;
    m.channel = data.channel;
    m.lastSeen = now;
    stats_[m.node];
    out->push_back({from, zep::encodeAck(data.sequence)});
    return;
  }
  if (it == modules_.end()) {
    drops_.unregistered++;
    return;
  }
  Module& sender = it->second;
  if (data.device != sender.node || data.channel != sender.channel) {
    drops_.mismatched++;
    return;
  }
  sender.lastSeen = now;
  frames_++;
  stats_[sender.node].sent++;
  if (onFrame)
    onFrame(data.psdu);
  int64_t end = now + phy::airtimeNs(data.psdu.size());
  occupy(&sender, now, end, false);
  int txPower = zep::dbmFromLqi(data.lqi);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  for (auto& entry : modules_) {
    Module& r = entry.second;
    if (&r == &sender || r.channel != sender.channel)
      continue;
    const Link* link = topology_.link(sender.node, r.node);
    if (!link)
      continue;
    if (link->loss > 0 && uniform(rng_) < link->loss) {
      stats_[r.node].lost++;
      continue;
    }
    zep::Data copy;
    copy.channel = data.channel;
    copy.device = sender.node;
    copy.lqi = zep::lqiFromDbm(link->rssi + (txPower - 3));
    copy.ntp = zep::ntpNow();
    copy.sequence = ++r.sequence;
    copy.psdu = data.psdu;
    stats_[r.node].delivered++;
    occupy(&r, now, end, true);
    out->push_back({r.endpoint, zep::encodeData(copy)});
  }
}

void Medium::expire(int64_t now) {
  for (auto it = modules_.begin(); it != modules_.end();) {
    if (now - it->second.lastSeen > kExpiryNs) {
      it = modules_.erase(it);
    } else {
      ++it;
    }
  }
}

std::string Medium::report(double seconds) const {
  char line[160];
  snprintf(line, sizeof line,
           "kestrelwaves-air: after %.3f s: %zu module%s registered, %llu frames on the air\n",
           seconds, modules_.size(), modules_.size() == 1 ? "" : "s", (unsigned long long)frames_);
  std::string text = line;
  text += "   node       sent  delivered       lost   collided\n";
  for (const auto& entry : stats_) {
    const ModuleStats& s = entry.second;
    snprintf(line, sizeof line, "  %5u %10llu %10llu %10llu %10llu\n", entry.first,
             (unsigned long long)s.sent, (unsigned long long)s.delivered,
             (unsigned long long)s.lost, (unsigned long long)s.collided);
    text += line;
  }
  snprintf(line, sizeof line,
           "  dropped datagrams: %llu malformed, %llu from unregistered senders, %llu with another "
           "device ID or channel than registered\n",
           (unsigned long long)drops_.malformed, (unsigned long long)drops_.unregistered,
           (unsigned long long)drops_.mismatched);
  text += line;
  return text;
}

}  // namespace air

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

std::string Endpoint::address() const {
  std::string k = key();
  return k.substr(0, k.rfind(':'));
}

std::string Endpoint::source() const {
  bool loopback = false;
  if (addr.ss_family == AF_INET)
    loopback = (ntohl(((const sockaddr_in*)&addr)->sin_addr.s_addr) >> 24) == 127;
  else if (addr.ss_family == AF_INET6)
    loopback = IN6_IS_ADDR_LOOPBACK(&((const sockaddr_in6*)&addr)->sin6_addr) ||
               (IN6_IS_ADDR_V4MAPPED(&((const sockaddr_in6*)&addr)->sin6_addr) &&
                ((const sockaddr_in6*)&addr)->sin6_addr.s6_addr[12] == 127);
  return loopback ? key() : address();
}

Medium::Medium(Topology topology, uint64_t seed) : physics_(std::move(topology), seed) {}

ModuleStats& Medium::statsOf(uint16_t node) {
  return node ? stats_[node] : unnumbered_;
}

void Medium::occupy(Module* m, int64_t now, int64_t start, int64_t end, bool delivery,
                    LinkCount* link) {
  // A frame still to come began at most this long ago; what ended before is done.
  const int64_t horizon = now - phy::airtimeNs(phy::kMaxPsdu) - kStartHeldNs;
  m->recent.occupy(&statsOf(m->node), horizon, start, end, delivery, link);
}

void Medium::receive(const uint8_t* datagram, size_t size, const Endpoint& from, int64_t now,
                     std::vector<Outgoing>* out) {
  if (registration::isControl(datagram, size)) {
    registration::Message message;
    if (!registration::parse(datagram, size, &message)) {
      drops_.malformed++;
      return;
    }
    control(message, from, now, out);
    return;
  }
  zep::Data data;
  zep::Kind kind = zep::parse(datagram, size, &data, nullptr);
  if (kind == zep::Kind::Hello) {
    // Another stack's board says it is there: it hears the channel it names, if any.
    uint8_t channel = phy::validChannel(data.channel) ? data.channel : 0;
    auto it = modules_.find(from.key());
    Module* m = nullptr;
    registration::Refusal why;
    if (it != modules_.end()) {
      m = &it->second;
      if (!m->ours && channel)
        m->channel = channel;
    } else {
      m = admit(data.device, channel, false, from, now, &why);
    }
    if (m)
      m->lastSeen = now;
    return;
  }
  if (kind != zep::Kind::Data || !data.crcMode || !phy::validChannel(data.channel) ||
      data.device == 0 || data.psdu.size() < mac::kMinPsdu) {
    drops_.malformed++;
    return;
  }
  auto it = modules_.find(from.key());
  Module* sender = it == modules_.end() ? nullptr : &it->second;
  if (sender && sender->ours) {
    if (data.device != sender->node || data.channel != sender->channel) {
      drops_.mismatched++;
      return;
    }
  } else {
    // Other software registers by its first frame and may change number and channel.
    registration::Refusal why;
    sender = admit(data.device, data.channel, false, from, now, &why);
    if (!sender)
      return;
  }
  sender->lastSeen = now;
  sender->framed = true;
  forward(sender, data, now, out);
}

void Medium::control(const registration::Message& message, const Endpoint& from, int64_t now,
                     std::vector<Outgoing>* out) {
  registration::Message answer;
  answer.node = message.node;
  answer.channel = message.channel;
  answer.sequence = message.sequence;
  switch (message.type) {
    case registration::Type::Join: {
      if (message.node == 0 || !phy::validChannel(message.channel)) {
        drops_.malformed++;
        return;
      }
      Module* m = admit(message.node, message.channel, true, from, now, &answer.reason);
      if (m)
        m->lastSeen = now;
      answer.type = m ? registration::Type::Welcome : registration::Type::Refuse;
      out->push_back({from, registration::encode(answer)});
      return;
    }
    case registration::Type::FrameStart: {
      auto it = modules_.find(from.key());
      if (it == modules_.end() || !it->second.ours) {
        drops_.unregistered++;
        return;
      }
      frameStarts(&it->second, message, now, out);
      return;
    }
    case registration::Type::Leave: {
      // A module that ends says so; a leave from anyone else changes nothing.
      auto it = modules_.find(from.key());
      if (it != modules_.end() && it->second.ours && it->second.node == message.node)
        forget(it, "ended");
      else
        drops_.unregistered++;
      return;
    }
    default:
      drops_.malformed++;  // answers go from the air, not to it
      return;
  }
}

template <typename Visit>
void Medium::reach(const Module& sender, uint8_t powerReduction, Visit visit) {
  for (auto& entry : modules_) {
    Module& r = entry.second;
    // A hello may name no channel (0): such a sender may be listening on any.
    bool onChannel = countsAt(r.channel, sender.channel);
    if (&r == &sender || (r.ours && !onChannel))
      continue;
    int rssi = 0;
    const Link* link = physics_.reach(sender.party(), r.party(), powerReduction, &rssi);
    if (link)
      visit(r, *link, rssi, onChannel);
  }
}

// Our module's frame starts: the air places the frame from now, and our
// modules that hear the sender find the channel busy. Other software gets
// nothing: it knows no such message.
void Medium::frameStarts(Module* sender, const registration::Message& message, int64_t now,
                         std::vector<Outgoing>* out) {
  if (message.node != sender->node || message.channel != sender->channel) {
    drops_.mismatched++;
    return;
  }
  sender->lastSeen = now;
  sender->started = true;
  sender->startedAt = now;
  sender->startedLength = message.length;
  sender->startedHeard.clear();
  std::vector<uint8_t> datagram = registration::encode(message);
  reach(*sender, message.powerReduction, [&](Module& r, const Link& link, int rssi, bool) {
    bool gets = physics_.heard(link, rssi);
    sender->startedHeard[r.endpoint.key()] = gets;
    if (gets && r.ours)
      out->push_back({r.endpoint, datagram});
  });
}

void Medium::forward(Module* sender, const zep::Data& data, int64_t now,
                     std::vector<Outgoing>* out) {
  frames_++;
  stats_[sender->node].sent++;
  if (onFrame)
    onFrame(data.psdu, sender->node, data.channel);
  // The frame has just ended: it began when its sender said, or its airtime ago.
  int64_t airtime = phy::airtimeNs(data.psdu.size());
  bool announced = sender->started && sender->startedLength == data.psdu.size() &&
                   now - sender->startedAt <= airtime + kStartHeldNs;
  // A sender's frames do not overlap: one sent at once after its previous one
  // began when that one ended.
  int64_t start = announced ? sender->startedAt : std::max(now - airtime, sender->lastEnd);
  // A start that came late (the sender's host ran it late) puts the frame's
  // end late too. Our modules send a frame's contents at its end, so it was
  // over when they came, and the acknowledgement sent after them is no
  // collision; an acknowledgement's contents go at its start.
  int64_t end = !announced                                       ? now
                : mac::isAck(data.psdu.data(), data.psdu.size()) ? start + airtime
                                                                 : std::min(start + airtime, now);
  sender->started = false;
  sender->lastEnd = end;
  occupy(sender, now, start, end, false);
  // The sender's LQI byte says nothing here.
  // A copy that other software filters out (another channel) is no frame at it.
  reach(*sender, data.powerReduction, [&](Module& r, const Link& link, int rssi, bool onChannel) {
    auto told =
        announced ? sender->startedHeard.find(r.endpoint.key()) : sender->startedHeard.end();
    if (!(told != sender->startedHeard.end() ? told->second : physics_.heard(link, rssi))) {
      if (onChannel) {
        statsOf(r.node).lost++;  // lost on the link, or too weak to be heard
        physics_.count(sender->party(), r.party(), false, rssi);
      }
      return;
    }
    zep::Data copy;
    copy.channel = data.channel;
    copy.device = sender->node;
    copy.lqi = zep::lqiFromDbm(rssi);
    copy.ntp = zep::ntpNow();
    copy.sequence = ++r.sequence;
    copy.psdu = data.psdu;
    if (onChannel) {
      statsOf(r.node).delivered++;
      occupy(&r, now, start, end, true, physics_.count(sender->party(), r.party(), true, rssi));
    }
    out->push_back({r.endpoint, zep::encodeData(copy)});
  });
}

bool Medium::refusal(uint16_t node, bool ours, const Endpoint& from, bool known, int64_t now,
                     registration::Refusal* why, std::string* detail) {
  std::string key = from.key();
  auto owner = node == 0 ? nodeOwner_.end() : nodeOwner_.find(node);
  if (owner != nodeOwner_.end() && owner->second != key) {
    auto holder = modules_.find(owner->second);
    if (now - holder->second.lastSeen <= kExpiryNs) {
      *why = registration::Refusal::DuplicateNode;
      *detail = "node " + std::to_string(node) + " from " + key + ": node " + std::to_string(node) +
                " is registered from " + owner->second;
      return true;
    }
    // Lapsed: its number is free for another of our modules. Other software
    // only shares it as a label, and the module back from a stall has it still.
    if (ours)
      forget(holder, "silent for 5 s");
  }
  if (known)
    return false;
  std::string source = from.source();
  auto count = perSource_.find(source);
  if (count != perSource_.end() && count->second >= kMaxPerSource && !makeRoom(now, &source)) {
    *why = registration::Refusal::SourceLimit;
    *detail = "modules from " + source + ": it has " + std::to_string(count->second) +
              " registered, the most one address may have";
    return true;
  }
  if (modules_.size() >= kMaxModules && !makeRoom(now, nullptr)) {
    *why = registration::Refusal::TableFull;
    *detail = "modules: " + std::to_string(modules_.size()) + " are registered, the most it takes";
    return true;
  }
  return false;
}

Medium::Module* Medium::admit(uint16_t node, uint8_t channel, bool ours, const Endpoint& from,
                              int64_t now, registration::Refusal* why) {
  std::string key = from.key();
  auto it = modules_.find(key);
  bool known = it != modules_.end();
  bool renumbered = known && it->second.node != node;
  if (!known || renumbered || (ours && !it->second.ours)) {
    std::string detail;
    if (refusal(node, ours, from, known, now, why, &detail)) {
      drops_.refused++;
      // Logged once per refused registration (or source address), however often it is tried.
      std::string logKey = *why == registration::Refusal::DuplicateNode
                               ? key + " " + std::to_string(node)
                           : *why == registration::Refusal::SourceLimit ? "limit " + from.source()
                                                                        : "full";
      if (refusalsLogged_.size() >= kMaxModules)
        refusalsLogged_.clear();  // bounded, whatever a flood sends
      if (refusalsLogged_.insert(logKey).second)
        log("refused " + detail);
      return nullptr;
    }
    if (renumbered && it->second.node != 0) {
      forget(it, "changed its node number");
      known = false;
    }
  }
  Module& m = modules_[key];
  if (!known || m.node != node) {
    if (!known) {
      m.recent.clear();
      m.started = false;
      m.endpoint = from;
      m.named = physics_.topology().named((const sockaddr*)&from.addr, from.length);
      perSource_[from.source()]++;
    }
    m.node = node;
    std::string on =
        channel ? " on channel " + std::to_string(channel) : std::string(" on no channel yet");
    if (m.named)
      on += " (linked by address: " + physics_.topology().address(m.named) + " in the topology)";
    if (node != 0) {
      stats_[node];
      log("node " + std::to_string(node) + " joined from " + key + on);
    } else {
      log("a ZEP sender without a node number joined from " + key + on);
    }
  }
  if (ours)
    nodeOwner_[node] = key;  // other software holds no number: its device ID is a label
  m.ours = m.ours || ours;
  m.framed = m.framed || ours;
  m.channel = channel;
  *why = registration::Refusal::None;
  return &m;
}

void Medium::forget(std::map<std::string, Module>::iterator it, const char* why) {
  const Module& m = it->second;
  log("node " + std::to_string(m.node) + " at " + it->first + " left (" + why + ")");
  std::string source = m.endpoint.source();
  auto owner = nodeOwner_.find(m.node);
  if (owner != nodeOwner_.end() && owner->second == it->first)
    nodeOwner_.erase(owner);
  if (--perSource_[source] == 0)
    perSource_.erase(source);
  modules_.erase(it);
  // Room again: the next refusal for want of room is worth a line.
  refusalsLogged_.erase("limit " + source);
  refusalsLogged_.erase("full");
}

bool Medium::makeRoom(int64_t now, const std::string* source) {
  auto oldest = modules_.end();
  for (auto it = modules_.begin(); it != modules_.end(); ++it) {
    const Module& m = it->second;
    if (m.ours || m.framed || now - m.lastSeen <= kHelloOnlyNs ||
        (source && m.endpoint.source() != *source))
      continue;
    if (oldest == modules_.end() || m.lastSeen < oldest->second.lastSeen)
      oldest = it;
  }
  if (oldest == modules_.end())
    return false;
  forget(oldest, "said hello only, silent for 3 s, and its place is needed");
  return true;
}

void Medium::expire(int64_t now) {
  for (auto it = modules_.begin(); it != modules_.end();) {
    bool ours = it->second.ours;
    if (now - it->second.lastSeen > (ours ? kExpiryNs : kForeignExpiryNs)) {
      auto gone = it++;
      forget(gone, ours ? "silent for 5 s" : "silent for 10 min");
    } else {
      ++it;
    }
  }
}

void Medium::log(const std::string& line) const {
  if (onLog)
    onLog(line);
}

std::string Medium::report(double seconds) const {
  char line[160];
  snprintf(line, sizeof line,
           "kestrelwaves-air: after %.3f s: %zu module%s registered, %llu frames on the air\n",
           seconds, modules_.size(), modules_.size() == 1 ? "" : "s", (unsigned long long)frames_);
  std::string text = line;
  text += statsTable(stats_);
  snprintf(line, sizeof line,
           "  dropped datagrams: %llu malformed, %llu from unregistered senders, %llu with another "
           "device ID or channel than registered\n",
           (unsigned long long)drops_.malformed, (unsigned long long)drops_.unregistered,
           (unsigned long long)drops_.mismatched);
  text += line;
  snprintf(line, sizeof line, "  refused registrations: %llu\n",
           (unsigned long long)drops_.refused);
  text += line;
  return text;
}

}  // namespace air

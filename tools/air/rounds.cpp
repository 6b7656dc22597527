#include "rounds.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

#include "phy.h"
#include "zep.h"

namespace air {

Rounds::Rounds(const Options& options, const Topology& topology, uint64_t seed, PcapWriter* pcap)
    : o_(options), physics_(topology, seed), pcap_(pcap), end_(options.end) {}

Rounds::Joined Rounds::join(uint16_t node, const std::string& token) {
  // First: a stranger learns nothing of the run's node numbers.
  if (!o_.token.empty() && !vtime::sameToken(token, o_.token))
    return Joined::NotThisRun;
  if (node == 0)
    return Joined::NoSuchNode;
  if (std::any_of(members_.begin(), members_.end(),
                  [&](const Member& other) { return other.node == node; }))
    return Joined::Taken;
  Member m;
  m.node = node;
  stats_[node];
  members_.push_back(std::move(m));
  return Joined::Yes;
}

void Rounds::start() {
  std::sort(members_.begin(), members_.end(),
            [](const Member& a, const Member& b) { return a.node < b.node; });
}

bool Rounds::take(size_t member, const vtime::Message& msg, bool* reported, const char** why) {
  Member& m = members_[member];
  *reported = false;
  if (!m.reportDue) {
    if (msg.type != vtime::Type::Wake) {
      *why = "a message of another kind than it may send";
      return false;
    }
    m.woke = true;
    return true;
  }
  if (!vtime::fromMemberOk(msg, m.grantedFrom, now_, why))
    return false;
  if (msg.type == vtime::Type::Frame) {
    // The grants rest on it: a frame sooner than its sender said would reach
    // its receivers late.
    if (msg.time < m.earliest) {
      *why = "a frame sooner than the earliest start it reported";
      return false;
    }
    vtime::Carried f = vtime::carriedOf(msg);
    m.frames.push_back({msg.time, m.node, f.channel, f.second, std::move(f.psdu)});
  } else if (msg.type == vtime::Type::Report) {
    vtime::Report r = vtime::reportOf(msg);
    m.earliest = r.earliestFrame;
    m.channel = r.channel;
    m.idleUntil = r.idleUntil;
    m.reportDue = false;
    *reported = true;
  }  // a wake that crossed its grant is moot
  return true;
}

int64_t Rounds::plan(bool* nothingLeft) {
  *nothingLeft = false;
  // Every frame of the round, in time order, then by node: the same run gives
  // the same capture and the same draws.
  std::vector<Frame> frames;
  for (Member& m : members_) {
    std::move(m.frames.begin(), m.frames.end(), std::back_inserter(frames));
    m.frames.clear();
  }
  std::stable_sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
    return a.start != b.start ? a.start < b.start : a.node < b.node;
  });
  int64_t until = INT64_MAX;
  for (const Member& m : members_) until = std::min(until, m.earliest);
  for (const Frame& f : frames) {
    // Nothing at a receiver can answer before the frame has ended there.
    until = std::min(until, f.start + phy::airtimeNs(f.psdu.size()));
    deliver(f);
  }
  if (until == INT64_MAX && end_ == INT64_MAX && !o_.paced) {
    // As fast as it goes without an end: once nothing is left to happen,
    // nothing will (paced, a person may still type).
    *nothingLeft = true;
    end_ = now_ + 1;
  }
  until = std::min(until, end_);
  if (o_.grants == Grants::Halved && until != INT64_MAX && until - now_ >= 2)
    until = now_ + (until - now_) / 2;
  return std::max(until, now_ + 1);  // a module at its grant always moves on
}

bool Rounds::grant(int64_t until) {
  until = std::max(until, now_ + 1);
  const bool final = until >= end_;
  for (Member& m : members_) {
    // One idle beyond the grant, to which nothing is delivered, waits for a
    // later one: its report stays true until then.
    bool needs =
        final || o_.grants != Grants::Needed || m.mustRun || m.idleUntil <= until || m.woke;
    m.ranLast = needs;
    if (!needs)
      continue;
    m.woke = false;
    m.mustRun = false;
    m.grantedFrom = m.reached;
    m.reached = until;
    m.reportDue = true;
    grants_++;
    m.out.push_back(vtime::grant(until, final));
  }
  now_ = until;
  rounds_++;
  return final;
}

void Rounds::deliver(const Frame& f) {
  const int64_t end = f.start + phy::airtimeNs(f.psdu.size());
  // The capture's time stamp is the frame's end, when it has been received.
  if (pcap_)
    pcap_->write(f.psdu, f.node, f.channel, end);
  frames_++;
  for (Member& r : members_) {
    ModuleStats& stats = stats_[r.node];
    if (r.node == f.node) {
      stats.sent++;
      r.onAir.occupy(&stats, f.start, end, false);
      continue;
    }
    int rssi = 0;
    const Link* link = physics_.reach(f.node, r.node, f.power, &rssi);
    if (!link)
      continue;
    // Every frame goes to every module it reaches (its radio takes only its
    // channel's), but is counted as in real time: for modules on its channel.
    bool counted = countsAt(r.channel, f.channel);
    if (!physics_.heard(*link, rssi)) {
      if (counted) {
        stats.lost++;
        physics_.count(f.node, r.node, false, rssi);
      }
      continue;
    }
    if (counted) {
      stats.delivered++;
      r.onAir.occupy(&stats, f.start, end, true, physics_.count(f.node, r.node, true, rssi));
    }
    // A receiver that has run nothing since it reached its grant and idles
    // past the frame's start has the channel it reported when the frame
    // starts: its radio drops a frame of another, so the frame waits for its
    // next grant rather than waking it. It takes it at the same module time.
    bool dropped =
        !r.ranLast && r.reached <= f.start && f.start < r.idleUntil && f.channel != r.channel;
    if (!dropped)
      r.mustRun = true;
    r.out.push_back(vtime::deliver(f.start, f.channel, zep::lqiFromDbm(rssi), f.psdu));
  }
}

std::string Rounds::statistics(int64_t at) const {
  char head[160];
  snprintf(head, sizeof head,
           "kestrelwaves-air: after %.3f s of module time: %zu module%s joined, %llu frames on "
           "the air\n",
           (double)at / 1e9, members_.size(), members_.size() == 1 ? "" : "s",
           (unsigned long long)frames_);
  return head + statsTable(stats_) + "  rounds: " + std::to_string(rounds_) + "\n";
}

}  // namespace air

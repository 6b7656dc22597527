// The rounds of a virtual-time run, without sockets or clocks: who has
// joined, what each member reported, which frames reach whom, up to when the
// next round grants and to whom. The time master's I/O (virtual_air.cpp)
// hands it each member's messages and sends what it queues.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "pcap.h"
#include "physics.h"
#include "stats.h"
#include "topology.h"
#include "virtual_time.h"

namespace air {

class Rounds {
 public:
  // Which members a round grants: those that need it; every one every round;
  // or every one, each grant split in two. The outputs are the same.
  enum class Grants { Needed, Everyone, Halved };
  struct Options {
    int modules = 1;
    int64_t end = INT64_MAX;  // module time the run ends at; INT64_MAX: none
    bool paced = false;       // a person may still type when nothing is left to happen
    Grants grants = Grants::Needed;
    std::string token;  // the run's (vtime::kTokenVariable); empty: every Join is taken
  };

  Rounds(const Options& options, const Topology& topology, uint64_t seed, PcapWriter* pcap);

  enum class Joined { Yes, NotThisRun, NoSuchNode, Taken };
  // Before the start: a module's Join of its node number, with its token.
  Joined join(uint16_t node, const std::string& token = "");
  bool everyoneJoined() const { return (int)members_.size() >= o_.modules; }
  // The run starts: the members in the order of their node numbers, which
  // index them from here on.
  void start();

  size_t size() const { return members_.size(); }
  uint16_t node(size_t member) const { return members_[member].node; }
  // Whether the member owes the report of the round it was granted.
  bool owesReport(size_t member) const { return members_[member].reportDue; }

  // A member's message. Owing its report: frames of its round, then the
  // report (*reported), a wake that crossed its grant being moot; having
  // reported: a wake only (outside input came, paced). False with *why for
  // anything else.
  bool take(size_t member, const vtime::Message& m, bool* reported, const char** why);
  // Whether a member woke since its latest grant.
  bool woke(size_t member) const { return members_[member].woke; }

  // Once every member has reported: the round's frames go to their receivers
  // (queued, and into the capture), and the grant the network allows comes
  // back; *nothingLeft when the run ends there since nothing is left to
  // happen (as fast as it goes, without an end).
  int64_t plan(bool* nothingLeft);
  // Grants up to `until` (at least a step past the present) to the members
  // that need it, queued; whether it is the final grant.
  bool grant(int64_t until);

  // Whether the member was granted in the latest round: what is queued for
  // it is to be sent (a member that was not keeps its deliveries for its next
  // grant).
  bool granted(size_t member) const { return members_[member].ranLast; }
  // What is queued for the member, taken by the caller to send.
  std::vector<vtime::Message>& queued(size_t member) { return members_[member].out; }

  int64_t now() const { return now_; }
  int64_t end() const { return end_; }
  uint64_t rounds() const { return rounds_; }
  uint64_t grants() const { return grants_; }
  // The statistics as SIGUSR1 and the end print them, after `at`.
  std::string statistics(int64_t at) const;
  // What each link carried, transmitter to receiver, so far.
  const LinkCounts& links() const { return physics_.links(); }
  const Topology& topology() const { return physics_.topology(); }

 private:
  struct Frame {
    int64_t start;
    uint16_t node;
    uint8_t channel;
    uint8_t power;  // the sender's, in dB below full power (as ZEP's powerReduction)
    std::vector<uint8_t> psdu;
  };
  struct Member {
    uint16_t node = 0;
    int64_t earliest = 0;       // the soonest its next frame can start
    int64_t idleUntil = 0;      // nothing happens in it before, unless a frame reaches it
    int64_t reached = 0;        // its latest grant
    int64_t grantedFrom = 0;    // the grant before it: its frames of the round start after
    bool reportDue = true;      // it runs to the latest grant and has not reported since
    bool ranLast = true;        // the latest grant was its
    bool mustRun = false;       // a frame it may take waits for it
    bool woke = false;          // outside input came to it while it waited, paced
    uint8_t channel = 0;        // the radio's, as of its latest report
    Occupancy onAir;            // on that channel
    std::vector<Frame> frames;  // it started in the round
    std::vector<vtime::Message> out;
  };

  void deliver(const Frame& f);

  Options o_;
  Propagation physics_;
  PcapWriter* pcap_;
  std::vector<Member> members_;
  std::map<uint16_t, ModuleStats> stats_;
  int64_t now_ = 0;
  int64_t end_;
  uint64_t frames_ = 0;
  uint64_t rounds_ = 0;
  uint64_t grants_ = 0;  // grants sent, summed over the members
};

}  // namespace air

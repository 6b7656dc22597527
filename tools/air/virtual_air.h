// The air medium as the time master of a network in virtual time: it waits
// for every module to join over TCP (or its Unix socket), then grants module
// time round by round up to the earliest time at which any module could start
// a frame, and carries the frames between them stamped with module time. The
// rounds themselves are Rounds; this is their I/O, deadlines and pacing.
#pragma once

#include <cstdint>
#include <string>

#include "pcap.h"
#include "rounds.h"
#include "topology.h"

namespace air {

struct VirtualRun {
  std::string bind = "127.0.0.1";
  int port = 0;
  int modules = 1;
  int64_t runForMs = -1;  // -1: until a module leaves or a signal
  double speed = 0;       // module time per wall-clock time; 0: as fast as it goes
  // Wall-clock time a member has to answer a grant (or end after the final
  // one) before the run ends naming it; 0: no limit.
  int64_t timeoutMs = 60000;
  // Which modules a round grants (Rounds::Grants): the default, or ways to
  // show that the outputs do not depend on it.
  using Grants = Rounds::Grants;
  Grants grants = Grants::Needed;
  std::string token;      // the run's, which every Join must carry; empty: none
  std::string linksFile;  // where the per-link statistics go at the end, when set
};

// Runs the network; the exit status: 0 when it ended at --run-for with every
// module, 1 when a module left or the run could not start.
int runVirtual(const VirtualRun& options, const Topology& topology, uint64_t seed,
               PcapWriter* pcap);

}  // namespace air

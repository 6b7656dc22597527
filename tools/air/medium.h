// The air medium's logic, apart from sockets: registrations, delivery over
// the topology's links with their RSSI and loss, airtime overlap for the
// statistics, and the checks every datagram goes through.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "zep.h"
#include "topology.h"

namespace air {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t length = 0;
  std::string key() const;  // "host:port", also used in messages
};

struct Outgoing {
  Endpoint to;
  std::vector<uint8_t> datagram;
};

struct ModuleStats {
  uint64_t sent = 0;       // frames the module put on the air
  uint64_t delivered = 0;  // frames forwarded to it
  uint64_t lost = 0;       // frames its links lost
  uint64_t collided = 0;   // frames forwarded to it that overlapped another at it
};

struct DropStats {
  uint64_t malformed = 0;     // not a ZEP v2 datagram a module sends, or bad fields
  uint64_t unregistered = 0;  // a frame from an endpoint that has not registered
  uint64_t mismatched = 0;    // device ID or channel other than registered
};

class Medium {
 public:
  // A module that has not kept alive for this long is forgotten.
  static constexpr int64_t kExpiryNs = 5000000000;
  // Registrations beyond this are refused (and counted as unregistered).
  static constexpr size_t kMaxModules = 1024;

  Medium(Topology topology, uint64_t seed);

  // Handles one datagram that arrived from `from` at monotonic time now (ns);
  // appends what is to be sent.
  void receive(const uint8_t* datagram, size_t size, const Endpoint& from, int64_t now,
               std::vector<Outgoing>* out);
  void expire(int64_t now);

  // Called with every frame put on the air (PSDU with its FCS).
  std::function<void(const std::vector<uint8_t>& psdu)> onFrame;

  const std::map<uint16_t, ModuleStats>& stats() const { return stats_; }
  const DropStats& drops() const { return drops_; }
  size_t registered() const { return modules_.size(); }
  uint64_t frames() const { return frames_; }
  // The statistics as printed on SIGUSR1 and at exit.
  std::string report(double seconds) const;

 private:
  struct Module {
    Endpoint endpoint;
    uint16_t node = 0;
    uint8_t channel = 0;
    int64_t lastSeen = 0;
    uint32_t sequence = 0;
    int64_t busyUntil = 0;      // something this module hears, or sends, is on the air
    bool latestCounted = true;  // what occupies it now is counted already, or not a delivery
  };

  void occupy(Module* m, int64_t now, int64_t end, bool delivery);

  Topology topology_;
  std::mt19937_64 rng_;
  std::map<std::string, Module> modules_;
  std::map<uint16_t, ModuleStats> stats_;
  DropStats drops_;
  uint64_t frames_ = 0;
};

}  // namespace air

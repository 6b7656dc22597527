// The air medium's logic, apart from sockets: registrations, delivery over
// the topology's links with their RSSI and loss, airtime overlap for the
// statistics, and the checks every datagram goes through. A data datagram
// stands for a frame that has just ended; our modules also say when a frame
// starts (registration::Type::FrameStart), which places it exactly.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "physics.h"
#include "registration.h"
#include "stats.h"
#include "topology.h"
#include "zep.h"

namespace air {

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t length = 0;
  std::string key() const;      // "host:port", also used in messages
  std::string address() const;  // the host part alone
  // What the per-source limit counts: the address, except on loopback, where
  // every module of the machine comes from and any process may take any
  // 127.x address anyway; there each sender (address and port) is its own.
  std::string source() const;
};

struct Outgoing {
  Endpoint to;
  std::vector<uint8_t> datagram;
};

struct DropStats {
  uint64_t malformed = 0;     // not a ZEP v2 datagram a module sends, or bad fields
  uint64_t unregistered = 0;  // a leave from an endpoint that has not registered
  uint64_t mismatched = 0;    // device ID or channel other than registered
  uint64_t refused = 0;       // registrations refused (node number taken, limits)
};

class Medium {
 public:
  // A module that has not kept alive for this long is forgotten; until then
  // its number is its own, and only another of our modules takes it after.
  static constexpr int64_t kExpiryNs = registration::kLapseNs;
  // Other ZEP software keeps no registration alive: a sender that registered by
  // a hello or a frame is forgotten when silent this long. It is known by its
  // address and port; its device ID is a label that several may share (boards
  // of one binary do), and it holds no node number against our modules.
  static constexpr int64_t kForeignExpiryNs = 600000000000;  // 10 min
  // A sender of other software that has said hello but sent no frame, silent
  // this long, gives its place to a newcomer when there is no other room: a
  // burst of hellos cannot hold the table.
  static constexpr int64_t kHelloOnlyNs = 3000000000;
  // Registrations beyond these are refused, and the module is told why.
  static constexpr size_t kMaxModules = 1024;
  static constexpr size_t kMaxPerSource = 256;  // from one source, so that others get in
  // A frame start of one of our modules places its next frame of that length
  // if the frame comes within its airtime and this much more.
  static constexpr int64_t kStartHeldNs = 1000000000;

  Medium(Topology topology, uint64_t seed);

  // Handles one datagram that arrived from `from` at monotonic time now (ns);
  // appends what is to be sent.
  void receive(const uint8_t* datagram, size_t size, const Endpoint& from, int64_t now,
               std::vector<Outgoing>* out);
  void expire(int64_t now);

  // Called with every frame put on the air (PSDU with its FCS), its
  // transmitter's node and the channel.
  std::function<void(const std::vector<uint8_t>& psdu, uint16_t node, uint8_t channel)> onFrame;
  // Called with a line for the log: a module joined or left, a registration refused.
  std::function<void(const std::string& line)> onLog;

  const std::map<uint16_t, ModuleStats>& stats() const { return stats_; }
  const DropStats& drops() const { return drops_; }
  // Per link, transmitter to receiver, counted as stats() are.
  const LinkCounts& links() const { return physics_.links(); }
  const Topology& topology() const { return physics_.topology(); }
  size_t registered() const { return modules_.size(); }
  uint64_t frames() const { return frames_; }
  // The statistics as printed on SIGUSR1 and at exit.
  std::string report(double seconds) const;

 private:
  struct Module {
    Endpoint endpoint;
    uint16_t node = 0;
    Party named = 0;  // the topology's name for its address, if it has one
    uint8_t channel = 0;
    int64_t lastSeen = 0;
    uint32_t sequence = 0;
    bool ours = false;    // registered by a join: it keeps alive, its number is fixed
    bool framed = false;  // has sent a frame (or joined): more than a hello
    Overlaps recent;      // frames at this module, heard or sent
    // Its latest frame start that no frame has taken yet, and who hears that
    // frame (by endpoint key): the loss is drawn once, at the start.
    bool started = false;
    int64_t startedAt = 0;
    uint8_t startedLength = 0;
    std::map<std::string, bool> startedHeard;
    int64_t lastEnd = 0;  // when its latest frame ended
    // Whose links it has: its address's when the topology names it, else its number's.
    Party party() const { return named ? named : node; }
  };

  void occupy(Module* m, int64_t now, int64_t start, int64_t end, bool delivery,
              LinkCount* link = nullptr);
  void frameStarts(Module* sender, const registration::Message& message, int64_t now,
                   std::vector<Outgoing>* out);
  // The receivers that the sender's frame reaches, with its RSSI at each and
  // whether it is on the sender's channel (or may be: not known). Other
  // software gets frames of every channel and filters, as its own dispatcher
  // has it; our modules only those of their channel.
  template <typename Visit>
  void reach(const Module& sender, uint8_t powerReduction, Visit visit);
  ModuleStats& statsOf(uint16_t node);
  void control(const registration::Message& message, const Endpoint& from, int64_t now,
               std::vector<Outgoing>* out);
  // Registers from as node on channel (node 0: a sender that has not said its
  // number yet), or tells why not, logged once; the module, or nullptr.
  Module* admit(uint16_t node, uint8_t channel, bool ours, const Endpoint& from, int64_t now,
                registration::Refusal* why);
  void forward(Module* sender, const zep::Data& data, int64_t now, std::vector<Outgoing>* out);
  // Why a registration of node from a new or renumbered endpoint is refused;
  // false when it is accepted.
  bool refusal(uint16_t node, bool ours, const Endpoint& from, bool known, int64_t now,
               registration::Refusal* why, std::string* detail);
  void forget(std::map<std::string, Module>::iterator it, const char* why);
  // Forgets the longest silent hello-only sender (of that source, when given)
  // silent for kHelloOnlyNs; false when there is none.
  bool makeRoom(int64_t now, const std::string* source);
  void log(const std::string& line) const;

  Propagation physics_;
  std::map<std::string, Module> modules_;
  std::map<uint16_t, std::string> nodeOwner_;  // node number to our module that has it
  std::map<std::string, size_t> perSource_;    // registrations per Endpoint::source()
  std::map<uint16_t, ModuleStats> stats_;
  ModuleStats unnumbered_;  // senders that have not said their number: not reported
  DropStats drops_;
  uint64_t frames_ = 0;
  // Refusals already logged (endpoint and node, or a source address), so that
  // a module or a flood that keeps trying is logged once.
  std::set<std::string> refusalsLogged_;
};

}  // namespace air

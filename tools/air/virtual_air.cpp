#include "virtual_air.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>

#include "medium.h"
#include "monotonic_clock.h"
#include "net_endpoint.h"
#include "phy.h"
#include "stats.h"
#include "virtual_time.h"
#include "zep.h"

namespace air {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr double kForeverNs = 1e17;  // three years

struct Frame {
  int64_t start;
  uint16_t node;
  uint8_t channel;
  uint8_t power;  // the sender's, in dB below full power (as ZEP's powerReduction)
  std::vector<uint8_t> psdu;
};

// What is on the air at a module, on its channel. Frames come in the order
// of their starts: one forwarded while the module hears or sends another
// collides, and so does the one already there (counted once).
struct Occupancy {
  int64_t busyUntil = 0;
  bool latestCounted = true;  // what occupies it now is counted already, or not a delivery
  void occupy(ModuleStats* stats, int64_t start, int64_t end, bool delivery) {
    if (busyUntil > start) {
      if (!latestCounted)
        stats->collided++;
      if (delivery)
        stats->collided++;
      latestCounted = true;
    } else {
      latestCounted = !delivery;
    }
    busyUntil = std::max(busyUntil, end);
  }
};

struct Member {
  int fd = -1;
  uint16_t node = 0;
  int64_t earliest = 0;  // the soonest its next frame can start
  std::vector<uint8_t> out;
  uint8_t channel = 0;  // the radio's, as of its latest report
  Occupancy onAir;      // on that channel
};

volatile sig_atomic_t gReportAsked = 0;  // SIGUSR1: print the statistics

void onReportSignal(int) {
  gReportAsked = 1;
}

class Run {
 public:
  Run(const VirtualRun& options, const Topology& topology, uint64_t seed, PcapWriter* pcap)
      : o_(options), topology_(topology), rng_(seed), pcap_(pcap) {}

  int go(int listener) {
    listener_ = listener;
    if (!join())
      return 1;
    int64_t now = 0;
    int64_t end = o_.runForMs >= 0 ? o_.runForMs * kNsPerMs : INT64_MAX;
    const int64_t wallStart = hostutil::monotonicNs();
    for (;;) {
      std::vector<Frame> frames;
      for (Member& m : members_) {
        if (!readReport(&m, &frames))
          return left(m, now);
      }
      reportIfAsked(now);
      // Every frame of the round, in time order, then by node: the same run
      // gives the same capture and the same draws.
      std::sort(frames.begin(), frames.end(), [](const Frame& a, const Frame& b) {
        return a.start != b.start ? a.start < b.start : a.node < b.node;
      });
      int64_t grant = INT64_MAX;
      for (const Member& m : members_) grant = std::min(grant, m.earliest);
      for (const Frame& f : frames) {
        // Nothing at a receiver can answer before the frame has ended there.
        grant = std::min(grant, f.start + phy::airtimeNs(f.psdu.size()));
        deliver(f);
      }
      if (grant == INT64_MAX && end == INT64_MAX && o_.speed <= 0) {
        // As fast as it goes without an end: once nothing is left to happen, nothing
        // will (paced, a person may still type).
        fprintf(stderr, "kestrelwaves-air: nothing is left to happen in the network\n");
        end = now + 1;
      }
      grant = std::min(grant, end);
      if (grant <= now)
        grant = now + 1;  // a module at its grant always moves on
      if (o_.speed > 0) {
        const Member* gone = nullptr;
        grant = pace(wallStart, now, grant, &gone);
        if (gone)
          return left(*gone, now);
      }
      bool final = grant >= end;
      for (Member& m : members_) {
        send(&m, vtime::Type::Grant, final ? vtime::kFinal : 0, grant, {});
        if (!flush(&m))
          return left(m, now);
      }
      now = grant;
      rounds_++;
      if (final)
        return finish(end);
    }
  }

 private:
  bool join() {
    fprintf(stderr, "kestrelwaves-air: virtual time, waiting for %d module%s\n", o_.modules,
            o_.modules == 1 ? "" : "s");
    fflush(stderr);
    while ((int)members_.size() < o_.modules) {
      pollfd p = {listener_, POLLIN, 0};
      if (poll(&p, 1, -1) < 0 && errno != EINTR)
        return false;
      if (!(p.revents & POLLIN))
        continue;
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0)
        continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      Member m;
      m.fd = fd;
      vtime::Message first;
      if (!read(m.fd, &first) || first.type != vtime::Type::Join || first.payload.size() != 2) {
        close(fd);
        continue;  // not a module of ours
      }
      m.node = (uint16_t)vtime::getLe(first.payload.data(), 2);
      for (const Member& other : members_) {
        if (other.node == m.node) {
          fprintf(stderr, "kestrelwaves-air: node %u joined twice\n", m.node);
          return false;
        }
      }
      stats_[m.node];
      members_.push_back(std::move(m));
    }
    std::sort(members_.begin(), members_.end(),
              [](const Member& a, const Member& b) { return a.node < b.node; });
    fprintf(stderr, "kestrelwaves-air: %d module%s joined; the run starts\n", o_.modules,
            o_.modules == 1 ? "" : "s");
    fflush(stderr);
    return true;
  }

  static bool readAll(int fd, uint8_t* buffer, size_t size) {
    size_t done = 0;
    while (done < size) {
      ssize_t n = recv(fd, buffer + done, size - done, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += (size_t)n;
    }
    return true;
  }

  static bool read(int fd, vtime::Message* m) {
    uint8_t header[vtime::kHeaderSize];
    uint32_t length = 0;
    if (!readAll(fd, header, sizeof header) || !vtime::parseHeader(header, m, &length))
      return false;
    m->payload.resize(length);
    return length == 0 || readAll(fd, m->payload.data(), length);
  }

  bool readReport(Member* m, std::vector<Frame>* frames) {
    for (;;) {
      vtime::Message msg;
      if (!read(m->fd, &msg))
        return false;
      if (msg.type == vtime::Type::Frame && msg.payload.size() >= 2 + 5) {
        frames->push_back({msg.time, m->node, msg.payload[0], msg.payload[1],
                           std::vector<uint8_t>(msg.payload.begin() + 2, msg.payload.end())});
      } else if (msg.type == vtime::Type::Report && msg.payload.size() == 9) {
        m->earliest = (int64_t)vtime::getLe(msg.payload.data(), 8);
        m->channel = msg.payload[8];
        return true;
      } else if (msg.type != vtime::Type::Wake) {  // a wake that crossed its grant is moot
        return false;
      }
    }
  }

  void deliver(const Frame& f) {
    const int64_t end = f.start + phy::airtimeNs(f.psdu.size());
    // The capture's time stamp is the frame's end, when it has been received.
    if (pcap_)
      pcap_->write(f.psdu, end);
    frames_++;
    std::uniform_real_distribution<double> uniform(0.0, 1.0);
    for (Member& r : members_) {
      ModuleStats& stats = stats_[r.node];
      if (r.node == f.node) {
        stats.sent++;
        r.onAir.occupy(&stats, f.start, end, false);
        continue;
      }
      const Link* link = topology_.link(f.node, r.node);
      if (!link)
        continue;
      // Every frame goes to every module it reaches (its radio takes only its
      // channel's), but is counted as in real time: for modules on its channel.
      bool counted = r.channel == f.channel;
      // As in real time: the link's RSSI is at full power, nothing weaker than the
      // receiver's range is heard.
      int rssi = link->rssi + (zep::txPowerDbm(f.power) - zep::kFullPowerDbm);
      if ((link->loss > 0 && uniform(rng_) < link->loss) || rssi < zep::kLqiWorstDbm) {
        if (counted)
          stats.lost++;
        continue;
      }
      if (counted) {
        stats.delivered++;
        r.onAir.occupy(&stats, f.start, end, true);
      }
      std::vector<uint8_t> payload = {f.channel, zep::lqiFromDbm(rssi)};
      payload.insert(payload.end(), f.psdu.begin(), f.psdu.end());
      send(&r, vtime::Type::Deliver, 0, f.start, payload);
    }
  }

  static void send(Member* m, vtime::Type type, uint8_t flags, int64_t time,
                   std::vector<uint8_t> payload) {
    vtime::Message msg;
    msg.type = type;
    msg.flags = flags;
    msg.time = time;
    msg.payload = std::move(payload);
    std::vector<uint8_t> bytes = vtime::encode(msg);
    m->out.insert(m->out.end(), bytes.begin(), bytes.end());
  }

  static bool flush(Member* m) {
    size_t done = 0;
    while (done < m->out.size()) {
      ssize_t n = ::send(m->fd, m->out.data() + done, m->out.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return false;
      done += (size_t)n;
    }
    m->out.clear();
    return true;
  }

  // Paced to the wall clock: waits until the grant is due. A module that says
  // outside input came (a person typing) gets the present at once, so that
  // nothing it does waits for the network's next event; a module that leaves
  // ends the wait (*gone).
  int64_t pace(int64_t wallStart, int64_t now, int64_t grant, const Member** gone) {
    std::vector<pollfd> fds;
    for (const Member& m : members_) fds.push_back({m.fd, POLLIN, 0});
    const double due = (double)wallStart + (double)grant / o_.speed;
    for (;;) {
      double wait = due - (double)hostutil::monotonicNs();
      if (wait <= 0)
        return grant;
      timespec ts = {(time_t)(wait / 1e9), (long)std::fmod(wait, 1e9)};
      // A network with nothing to come waits for a module to speak.
      timespec* timeout = wait < kForeverNs ? &ts : nullptr;
      if (ppoll(fds.data(), fds.size(), timeout, nullptr) <= 0) {
        reportIfAsked(now);
        continue;  // due, or a signal: look again
      }
      for (size_t i = 0; i < fds.size(); i++) {
        if (!fds[i].revents)
          continue;
        vtime::Message msg;
        if (!read(fds[i].fd, &msg) || msg.type != vtime::Type::Wake) {
          *gone = &members_[i];
          return grant;
        }
        int64_t present = (int64_t)((double)(hostutil::monotonicNs() - wallStart) * o_.speed);
        return std::max(now + 1, std::min(grant, present));
      }
    }
  }

  void reportIfAsked(int64_t now) {
    if (!gReportAsked)
      return;
    gReportAsked = 0;
    report(now);
  }

  void report(int64_t now) {
    fprintf(stderr,
            "kestrelwaves-air: after %.3f s of module time: %zu module%s joined, %llu frames on "
            "the air\n%s  rounds: %llu\n",
            (double)now / 1e9, members_.size(), members_.size() == 1 ? "" : "s",
            (unsigned long long)frames_, statsTable(stats_).c_str(), (unsigned long long)rounds_);
    fflush(stderr);
  }

  int left(const Member& m, int64_t now) {
    fprintf(stderr, "kestrelwaves-air: node %u left the run at %.3f ms of module time; run ended\n",
            m.node, (double)now / kNsPerMs);
    closeAll();
    return 1;
  }

  // Every module ends at the final grant and closes its connection.
  int finish(int64_t end) {
    int status = 0;
    for (Member& m : members_) {
      uint8_t byte;
      ssize_t n;
      do {
        n = recv(m.fd, &byte, 1, 0);
      } while (n < 0 && errno == EINTR);
      if (n != 0) {
        fprintf(stderr, "kestrelwaves-air: node %u did not end with the run\n", m.node);
        status = 1;
      }
    }
    report(end);  // a scripted run's results
    fprintf(stderr,
            "kestrelwaves-air: the run ended at %.3f ms of module time, after %llu rounds\n",
            (double)end / kNsPerMs, (unsigned long long)rounds_);
    closeAll();
    return status;
  }

  void closeAll() {
    for (Member& m : members_) {
      if (m.fd >= 0)
        close(m.fd);
      m.fd = -1;
    }
  }

  VirtualRun o_;
  const Topology& topology_;
  std::mt19937_64 rng_;
  PcapWriter* pcap_;
  int listener_ = -1;
  std::vector<Member> members_;
  std::map<uint16_t, ModuleStats> stats_;
  uint64_t frames_ = 0;
  uint64_t rounds_ = 0;
};

}  // namespace

int runVirtual(const VirtualRun& options, const Topology& topology, uint64_t seed,
               PcapWriter* pcap) {
  std::string error;
  int listener = hostutil::openSocket({options.bind, (uint16_t)options.port}, SOCK_STREAM,
                                      hostutil::SocketRole::Listen, &error);
  if (listener < 0) {
    fprintf(stderr, "kestrelwaves-air: %s\n", error.c_str());
    return 1;
  }
  listen(listener, SOMAXCONN);  // every module connects at once
  Endpoint self;
  self.length = sizeof self.addr;
  getsockname(listener, (sockaddr*)&self.addr, &self.length);
  fprintf(stderr, "kestrelwaves-air: listening on %s (TCP, the time master)\n", self.key().c_str());
  struct sigaction sa {};
  sa.sa_handler = onReportSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, nullptr);  // no restart: a pacing wait prints at once
  Run run(options, topology, seed, pcap && pcap->isOpen() ? pcap : nullptr);
  int status = run.go(listener);
  close(listener);
  return status;
}

}  // namespace air

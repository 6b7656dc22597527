#include "virtual_air.h"

#include <fcntl.h>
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
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "medium.h"
#include "monotonic_clock.h"
#include "net_endpoint.h"
#include "phy.h"
#include "physics.h"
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

struct Member {
  int fd = -1;
  std::string from;  // the connection's peer, for messages
  uint16_t node = 0;
  int64_t earliest = 0;     // the soonest its next frame can start
  int64_t idleUntil = 0;    // nothing happens in it before, unless a frame reaches it
  int64_t reached = 0;      // its latest grant
  int64_t grantedFrom = 0;  // the grant before it: its frames of the round start after
  bool granted = true;      // it runs to the latest grant: its report is due
  bool woke = false;        // outside input came to it while it waited, paced
  std::vector<uint8_t> out;
  std::vector<uint8_t> in;  // what it sent and was not read yet, from taken on
  size_t taken = 0;
  uint8_t channel = 0;  // the radio's, as of its latest report
  Occupancy onAir;      // on that channel
};

// A connection that has not said its Join yet, and the bytes of it so far.
struct Pending {
  int fd;
  std::string from;
  std::vector<uint8_t> in;
};

// Why a member's message ends the run.
enum class Fault { None, Closed, Silent, Garbage };

int64_t msUntil(int64_t deadline) {
  if (deadline == INT64_MAX)
    return -1;
  int64_t left = deadline - hostutil::monotonicNs();
  return left <= 0 ? 0 : (left + 999999) / 1000000;
}

std::string peerOf(int fd) {
  Endpoint peer;
  peer.length = sizeof peer.addr;
  if (getpeername(fd, (sockaddr*)&peer.addr, &peer.length) != 0)
    return "?";
  return peer.key();
}

volatile sig_atomic_t gReportAsked = 0;  // SIGUSR1: print the statistics

volatile sig_atomic_t gLinksAsked = 0;  // SIGUSR2: and the link statistics

void onReportSignal(int) {
  gReportAsked = 1;
}

void onLinksSignal(int) {
  gLinksAsked = 1;
  gReportAsked = 1;
}

// Runs fn(i, part) for the parts of items 0..n-1, dealt out in turn: on
// several threads when there are many (a round's sends and reads are system
// calls, most of their cost waking the other side), else on this one.
template <typename F>
void inParts(size_t n, F fn) {
  constexpr size_t kPerThread = 16;
  constexpr size_t kThreads = 4;
  size_t parts = std::max<size_t>(1, std::min(kThreads, n / kPerThread));
  std::vector<std::thread> threads;
  for (size_t part = 1; part < parts; part++)
    threads.emplace_back([&fn, part, parts] { fn(part, parts); });
  fn(0, parts);
  for (std::thread& t : threads) t.join();
}

class Run {
 public:
  Run(const VirtualRun& options, const Topology& topology, uint64_t seed, PcapWriter* pcap)
      : o_(options), physics_(topology, seed), pcap_(pcap) {}
  // The per-link statistics, to their file when one was named; false when it failed.
  bool writeLinks() {
    std::string error;
    if (o_.linksFile.empty() || writeLinkCounts(o_.linksFile, physics_.links(), &error))
      return true;
    fprintf(stderr, "kestrelwaves-air: the link statistics: %s\n", error.c_str());
    return false;
  }
  ~Run() {
    if (listener_ >= 0)
      close(listener_);
    if (local_ >= 0)
      close(local_);
  }

  int go(int listener, int local) {
    listener_ = listener;
    local_ = local;
    if (!join())
      return 1;
    int64_t now = 0;
    int64_t end = o_.runForMs >= 0 ? o_.runForMs * kNsPerMs : INT64_MAX;
    const int64_t wallStart = hostutil::monotonicNs();
    for (;;) {
      std::vector<Frame> frames;
      const int64_t deadline = deadlineFromNow();
      const Member* culprit = nullptr;
      Fault silent = takeReports(now, &frames, deadline, &culprit);
      if (silent != Fault::None)
        return failed(*culprit, silent, now);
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
      if (o_.grants == VirtualRun::Grants::Halved && grant != INT64_MAX && grant - now >= 2)
        grant = now + (grant - now) / 2;
      if (grant <= now)
        grant = now + 1;  // a module at its grant always moves on
      if (o_.speed > 0) {
        const Member* gone = nullptr;
        Fault fault = Fault::None;
        grant = pace(wallStart, now, grant, &gone, &fault);
        if (gone)
          return failed(*gone, fault, now);
      }
      bool final = grant >= end;
      const int64_t sendBy = deadlineFromNow();
      std::vector<Member*> granted;
      for (Member& m : members_) {
        // One idle beyond the grant, to which nothing is delivered, waits for a
        // later one: its report stays true until then.
        m.granted = final || o_.grants != VirtualRun::Grants::Needed || !m.out.empty() ||
                    m.idleUntil <= grant || m.woke;
        if (!m.granted)
          continue;
        m.woke = false;
        m.grantedFrom = m.reached;
        m.reached = grant;
        grants_++;
        send(&m, vtime::Type::Grant, final ? vtime::kFinal : 0, grant, {});
        granted.push_back(&m);
      }
      std::vector<Fault> sent(granted.size(), Fault::None);
      inParts(granted.size(), [&](size_t part, size_t count) {
        for (size_t i = part; i < granted.size(); i += count) sent[i] = flush(granted[i], sendBy);
      });
      for (size_t i = 0; i < granted.size(); i++)
        if (sent[i] != Fault::None)
          return failed(*granted[i], sent[i], now);
      now = grant;
      rounds_++;
      if (final)
        return finish(end);
    }
  }

 private:
  // Waits for every module's Join. Connections are read as they speak, so one
  // that says nothing or half a message holds nobody up; one that is not a
  // module of ours, or names a node that has joined, is closed and the wait
  // goes on. There is no deadline here: a module may wait for its host to open
  // its port before it powers on and joins.
  bool join() {
    fprintf(stderr, "kestrelwaves-air: virtual time, waiting for %d module%s\n", o_.modules,
            o_.modules == 1 ? "" : "s");
    fflush(stderr);
    std::vector<Pending> pending;
    while ((int)members_.size() < o_.modules) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {local_, POLLIN, 0}};
      for (const Pending& c : pending) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      std::vector<Pending> still;
      for (size_t i = 0; i < pending.size(); i++) {
        Pending& c = pending[i];
        if (fds[i + 2].revents && !takeJoin(&c)) {
          close(c.fd);
          continue;
        }
        if (c.fd >= 0)
          still.push_back(std::move(c));
      }
      pending = std::move(still);
      for (int which = 0; which < 2; which++) {
        if (!(fds[which].revents & POLLIN))
          continue;
        int fd = accept4(fds[which].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd >= 0) {
          // Room for every module waiting for its host, and some; a flood of
          // connections closes its own oldest.
          if (pending.size() >= (size_t)o_.modules + 64) {
            close(pending.front().fd);
            pending.erase(pending.begin());
          }
          int one = 1;
          if (which == 0)
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          pending.push_back({fd, which == 0 ? peerOf(fd) : "this machine", {}});
        }
      }
    }
    for (const Pending& c : pending) close(c.fd);
    if ((int)members_.size() < o_.modules)
      return false;
    // Nobody else joins: a late connection is refused.
    close(listener_);
    listener_ = -1;
    if (local_ >= 0)
      close(local_);
    local_ = -1;
    std::sort(members_.begin(), members_.end(),
              [](const Member& a, const Member& b) { return a.node < b.node; });
    fprintf(stderr, "kestrelwaves-air: %d module%s joined; the run starts\n", o_.modules,
            o_.modules == 1 ? "" : "s");
    fflush(stderr);
    return true;
  }

  // Reads what a pending connection has sent of its Join, no more (its first
  // report follows at once). False when it is closed or is no module of ours;
  // c->fd is -1 once it has become a member.
  bool takeJoin(Pending* c) {
    uint8_t buffer[vtime::kHeaderSize + 2];
    size_t want = sizeof buffer - c->in.size();
    ssize_t n = recv(c->fd, buffer, want, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      return true;
    if (n <= 0)
      return false;
    c->in.insert(c->in.end(), buffer, buffer + n);
    vtime::Message first;
    uint32_t length = 0;
    if (c->in.size() >= vtime::kHeaderSize && (!vtime::parseHeader(c->in.data(), &first, &length) ||
                                               first.type != vtime::Type::Join || length != 2)) {
      fprintf(stderr,
              "kestrelwaves-air: the connection from %s is not a module of this run; "
              "closed\n",
              c->from.c_str());
      return false;
    }
    if (c->in.size() < sizeof buffer)
      return true;
    uint16_t node = (uint16_t)vtime::getLe(c->in.data() + vtime::kHeaderSize, 2);
    bool taken = std::any_of(members_.begin(), members_.end(),
                             [&](const Member& other) { return other.node == node; });
    if (node == 0 || taken) {
      fprintf(stderr, "kestrelwaves-air: a join as node %u from %s: %s; closed\n", node,
              c->from.c_str(), node == 0 ? "no module has that number" : "that node has joined");
      return false;
    }
    int flags = fcntl(c->fd, F_GETFL);
    fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK);  // members are read with deadlines
    Member m;
    m.fd = c->fd;
    m.from = c->from;
    m.node = node;
    stats_[m.node];
    members_.push_back(std::move(m));
    c->fd = -1;
    return true;
  }

  // The wall-clock time by which a member must have answered; INT64_MAX: none.
  int64_t deadlineFromNow() const {
    return o_.timeoutMs > 0 ? hostutil::monotonicNs() + o_.timeoutMs * kNsPerMs : INT64_MAX;
  }

  static Fault readAll(int fd, uint8_t* buffer, size_t size, int64_t deadline) {
    size_t done = 0;
    while (done < size) {
      pollfd p = {fd, POLLIN, 0};
      int ready = poll(&p, 1, (int)std::min<int64_t>(msUntil(deadline), INT32_MAX));
      if (ready < 0 && errno == EINTR)
        continue;
      if (ready == 0)
        return Fault::Silent;
      ssize_t n = recv(fd, buffer + done, size - done, 0);
      if (n < 0 && errno == EINTR)
        continue;
      if (n <= 0)
        return Fault::Closed;
      done += (size_t)n;
    }
    return Fault::None;
  }

  // Takes in what the member has sent, as much as has come (a round's frames
  // and report usually in one call), waiting until the deadline.
  static Fault receiveMore(Member* m, int64_t deadline) {
    if (m->taken == m->in.size()) {
      m->in.clear();
      m->taken = 0;
    }
    uint8_t buffer[4096];
    for (;;) {
      ssize_t n = recv(m->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        m->in.insert(m->in.end(), buffer, buffer + n);
        return Fault::None;
      }
      if (n == 0)
        return Fault::Closed;
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN)
        return Fault::Closed;
      pollfd p = {m->fd, POLLIN, 0};
      int ready = poll(&p, 1, (int)std::min<int64_t>(msUntil(deadline), INT32_MAX));
      if (ready == 0)
        return Fault::Silent;
    }
  }

  static Fault read(Member* m, vtime::Message* msg, int64_t deadline) {
    while (m->in.size() - m->taken < vtime::kHeaderSize) {
      Fault fault = receiveMore(m, deadline);
      if (fault != Fault::None)
        return fault;
    }
    uint32_t length = 0;
    if (!vtime::parseHeader(m->in.data() + m->taken, msg, &length))
      return Fault::Garbage;  // why_ as it starts
    while (m->in.size() - m->taken < vtime::kHeaderSize + length) {
      Fault fault = receiveMore(m, deadline);
      if (fault != Fault::None)
        return fault;
    }
    const uint8_t* payload = m->in.data() + m->taken + vtime::kHeaderSize;
    msg->payload.assign(payload, payload + length);
    m->taken += vtime::kHeaderSize + length;
    return Fault::None;
  }

  // One message of a member's round, checked: a frame of a PSDU on a channel,
  // started within the round and not before the member said; a report of a
  // time to come (*reported).
  Fault take(Member* m, const vtime::Message& msg, int64_t now, std::vector<Frame>* frames,
             bool* reported) {
    const char* why = nullptr;
    if (!vtime::fromMemberOk(msg, m->grantedFrom, now, &why))
      return garbage(why);
    if (msg.type == vtime::Type::Frame) {
      // The grants rest on it: a frame sooner than its sender said would
      // reach its receivers late.
      if (msg.time < m->earliest)
        return garbage("a frame sooner than the earliest start it reported");
      frames->push_back({msg.time, m->node, msg.payload[0], msg.payload[1],
                         std::vector<uint8_t>(msg.payload.begin() + 2, msg.payload.end())});
    } else if (msg.type == vtime::Type::Report) {
      m->earliest = (int64_t)vtime::getLe(msg.payload.data(), 8);
      m->channel = msg.payload[8];
      m->idleUntil = (int64_t)vtime::getLe(msg.payload.data() + 9, 8);
      *reported = true;
    }  // a wake that crossed its grant is moot
    return Fault::None;
  }

  // Takes a member's whole messages up to its report from what has come,
  // reading once without waiting; *reported when the report was among them.
  Fault takeWhatCame(Member* m, int64_t now, std::vector<Frame>* frames, bool* reported) {
    bool received = false;
    for (;;) {
      size_t have = m->in.size() - m->taken;
      if (have >= vtime::kHeaderSize) {
        vtime::Message msg;
        uint32_t length = 0;
        if (!vtime::parseHeader(m->in.data() + m->taken, &msg, &length))
          return Fault::Garbage;  // why_ as it starts
        if (have >= vtime::kHeaderSize + length) {
          const uint8_t* payload = m->in.data() + m->taken + vtime::kHeaderSize;
          msg.payload.assign(payload, payload + length);
          m->taken += vtime::kHeaderSize + length;
          Fault fault = take(m, msg, now, frames, reported);
          if (fault != Fault::None || *reported)
            return fault;
          continue;
        }
      }
      if (received)
        return Fault::None;
      if (m->taken == m->in.size()) {
        m->in.clear();
        m->taken = 0;
      }
      uint8_t buffer[4096];
      ssize_t n = recv(m->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0)
        return Fault::Closed;
      if (n < 0)
        return errno == EAGAIN || errno == EINTR ? Fault::None : Fault::Closed;
      m->in.insert(m->in.end(), buffer, buffer + n);
      received = true;
    }
  }

  // The reports of the members granted last round, taken as they come: the air
  // sleeps only while none has news. The first still silent at the deadline
  // ends the run.
  Fault takeReports(int64_t now, std::vector<Frame>* frames, int64_t deadline,
                    const Member** culprit) {
    std::vector<Member*> granted;
    for (Member& m : members_)
      if (m.granted)
        granted.push_back(&m);
    struct Part {
      std::vector<Frame> frames;
      const Member* culprit = nullptr;
      Fault fault = Fault::None;
    };
    std::vector<Part> parts(4);
    inParts(granted.size(), [&](size_t part, size_t count) {
      std::vector<Member*> mine;
      for (size_t i = part; i < granted.size(); i += count) mine.push_back(granted[i]);
      parts[part].fault =
          takeReportsOf(std::move(mine), now, &parts[part].frames, deadline, &parts[part].culprit);
    });
    for (Part& part : parts) {
      frames->insert(frames->end(), part.frames.begin(), part.frames.end());
      if (part.fault != Fault::None) {
        *culprit = part.culprit;
        return part.fault;
      }
    }
    return Fault::None;
  }

  Fault takeReportsOf(std::vector<Member*> waiting, int64_t now, std::vector<Frame>* frames,
                      int64_t deadline, const Member** culprit) {
    std::vector<pollfd> fds;
    while (!waiting.empty()) {
      std::vector<Member*> still;
      for (Member* m : waiting) {
        bool reported = false;
        Fault fault = takeWhatCame(m, now, frames, &reported);
        if (fault != Fault::None) {
          *culprit = m;
          return fault;
        }
        if (!reported)
          still.push_back(m);
      }
      waiting = std::move(still);
      if (waiting.empty())
        break;
      fds.clear();
      for (const Member* m : waiting) fds.push_back({m->fd, POLLIN, 0});
      int ready =
          poll(fds.data(), fds.size(), (int)std::min<int64_t>(msUntil(deadline), INT32_MAX));
      if (ready == 0) {
        *culprit = waiting.front();
        return Fault::Silent;
      }
    }
    return Fault::None;
  }

  Fault garbage(std::string why) {
    std::lock_guard<std::mutex> hold(whyLock_);
    why_ = std::move(why);
    return Fault::Garbage;
  }

  void deliver(const Frame& f) {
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

  static Fault flush(Member* m, int64_t deadline) {
    size_t done = 0;
    while (done < m->out.size()) {
      ssize_t n =
          ::send(m->fd, m->out.data() + done, m->out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        // A member that reads nothing holds the run up only until the deadline.
        pollfd p = {m->fd, POLLOUT, 0};
        if (errno == EAGAIN &&
            poll(&p, 1, (int)std::min<int64_t>(msUntil(deadline), INT32_MAX)) == 0)
          return Fault::Silent;
        continue;
      }
      if (n <= 0)
        return Fault::Closed;
      done += (size_t)n;
    }
    m->out.clear();
    return Fault::None;
  }

  // Paced to the wall clock: waits until the grant is due. A module that says
  // outside input came (a person typing) gets the present at once, so that
  // nothing it does waits for the network's next event; a module that leaves
  // ends the wait (*gone, and why).
  int64_t pace(int64_t wallStart, int64_t now, int64_t grant, const Member** gone, Fault* fault) {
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
      // A wake read with a report waits in its member's buffer.
      bool buffered = false;
      for (size_t i = 0; i < fds.size(); i++) {
        fds[i].revents = members_[i].in.size() > members_[i].taken ? POLLIN : 0;
        buffered = buffered || fds[i].revents;
      }
      if (!buffered && ppoll(fds.data(), fds.size(), timeout, nullptr) <= 0) {
        reportIfAsked(now);
        continue;  // due, or a signal: look again
      }
      for (size_t i = 0; i < fds.size(); i++) {
        if (!fds[i].revents)
          continue;
        vtime::Message msg;
        *fault = read(&members_[i], &msg, deadlineFromNow());
        if (*fault == Fault::None && msg.type != vtime::Type::Wake)
          *fault = garbage("a message of another kind than it may send");
        if (*fault != Fault::None) {
          *gone = &members_[i];
          return grant;
        }
        members_[i].woke = true;
        int64_t present = (int64_t)((double)(hostutil::monotonicNs() - wallStart) * o_.speed);
        return std::max(now + 1, std::min(grant, present));
      }
    }
  }

  void reportIfAsked(int64_t now) {
    if (!gReportAsked)
      return;
    gReportAsked = 0;
    if (gLinksAsked) {
      gLinksAsked = 0;
      writeLinks();  // before the report: whoever waits for it finds them whole
    }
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

  // A member closed, fell silent or broke the rules: the run ends, naming it.
  int failed(const Member& m, Fault fault, int64_t now) {
    if (fault == Fault::Closed) {
      fprintf(stderr,
              "kestrelwaves-air: node %u left the run at %.3f ms of module time; run ended\n",
              m.node, (double)now / kNsPerMs);
    } else {
      fprintf(stderr, "kestrelwaves-air: node %u (%s) %s at %.3f ms of module time; run ended\n",
              m.node, m.from.c_str(),
              fault == Fault::Silent
                  ? ("did not answer within " + std::to_string(o_.timeoutMs / 1000) + " s").c_str()
                  : ("sent " + why_).c_str(),
              (double)now / kNsPerMs);
    }
    closeAll();
    return 1;
  }

  // Every module ends at the final grant and closes its connection.
  int finish(int64_t end) {
    int status = 0;
    const int64_t deadline = deadlineFromNow();
    for (Member& m : members_) {
      uint8_t byte;
      Fault fault = m.in.size() > m.taken ? Fault::None : readAll(m.fd, &byte, 1, deadline);
      if (fault != Fault::Closed) {
        fprintf(stderr, "kestrelwaves-air: node %u did not end with the run%s\n", m.node,
                fault == Fault::Silent ? " (its connection stays open)" : "");
        status = 1;
      }
    }
    report(end);  // a scripted run's results
    fprintf(stderr,
            "kestrelwaves-air: the run ended at %.3f ms of module time, after %llu rounds "
            "(%llu grants)\n",
            (double)end / kNsPerMs, (unsigned long long)rounds_, (unsigned long long)grants_);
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
  Propagation physics_;
  PcapWriter* pcap_;
  int listener_ = -1;
  int local_ = -1;  // the Unix socket for modules on this machine, or -1
  std::vector<Member> members_;
  std::map<uint16_t, ModuleStats> stats_;
  uint64_t frames_ = 0;
  uint64_t rounds_ = 0;
  uint64_t grants_ = 0;                                   // grants sent, summed over the modules
  std::string why_ = "what is not a message of the run";  // of the first Fault::Garbage
  std::mutex whyLock_;  // readers of a round's reports may find garbage at once
};

}  // namespace

namespace {

// The Unix socket of modules on this machine, named by the loopback address
// and port that TCP takes them on; -1 when TCP takes none (they then come
// over TCP). *taken when another process holds the name: modules would go to
// it, so the run must not start.
int listenLocal(const Endpoint& self, bool* taken) {
  *taken = false;
  uint16_t port = 0;
  std::string loopback;
  if (self.addr.ss_family == AF_INET) {
    const sockaddr_in* in = (const sockaddr_in*)&self.addr;
    port = ntohs(in->sin_port);
    uint32_t host = ntohl(in->sin_addr.s_addr);
    if (host == INADDR_LOOPBACK || host == INADDR_ANY)
      loopback = "127.0.0.1";
  } else if (self.addr.ss_family == AF_INET6) {
    const sockaddr_in6* in6 = (const sockaddr_in6*)&self.addr;
    port = ntohs(in6->sin6_port);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_UNSPECIFIED(&in6->sin6_addr))
      loopback = "::1";
  }
  if (loopback.empty())
    return -1;
  int fd =
      hostutil::openLocalSocket(vtime::localName(loopback, port), hostutil::SocketRole::Listen);
  if (fd < 0)
    *taken = errno == EADDRINUSE;
  return fd;
}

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
  sa.sa_handler = onLinksSignal;
  sigaction(SIGUSR2, &sa, nullptr);
  bool taken = false;
  int local = listenLocal(self, &taken);
  if (taken) {
    fprintf(stderr,
            "kestrelwaves-air: another process holds the local name of %s; the modules on this "
            "machine would reach it instead\n",
            self.key().c_str());
    close(listener);
    return 1;
  }
  Run run(options, topology, seed, pcap && pcap->isOpen() ? pcap : nullptr);
  int status = run.go(listener, local);
  return run.writeLinks() ? status : 1;
}

}  // namespace air

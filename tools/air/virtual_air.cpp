#include "virtual_air.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <map>
#include <thread>

#include "medium.h"   // Endpoint
#include "physics.h"  // writeLinkCounts
#include "monotonic_clock.h"
#include "net_endpoint.h"
#include "virtual_time.h"

namespace air {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr double kForeverNs = 1e17;  // three years

// A member's connection: what it sent and was not taken yet, and what is
// to go to it.
struct Connection {
  int fd = -1;
  std::string from;    // the peer, for messages
  bool local = false;  // over the Unix socket
  vtime::Stream in;
  std::vector<uint8_t> out;
};

// Why a member's message ends the run.
enum class Fault { None, Closed, Silent, Garbage };

constexpr const char* kNotOurs = "what is not a message of the run";

int64_t msUntil(int64_t deadline) {
  if (deadline == INT64_MAX)
    return -1;
  int64_t left = deadline - hostutil::monotonicNs();
  return left <= 0 ? 0 : (left + 999999) / 1000000;
}

int pollMs(int64_t deadline) {
  return (int)std::min<int64_t>(msUntil(deadline), INT32_MAX);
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

// The most threads inParts uses; takeReports keeps a result for each.
constexpr size_t kThreads = 4;

// Runs fn(i, part) for the parts of items 0..n-1, dealt out in turn: on
// several threads when there are many (a round's sends and reads are system
// calls, most of their cost waking the other side), else on this one.
template <typename F>
void inParts(size_t n, F fn) {
  constexpr size_t kPerThread = 16;
  size_t parts = std::max<size_t>(1, std::min(kThreads, n / kPerThread));
  std::vector<std::thread> threads;
  for (size_t part = 1; part < parts; part++)
    threads.emplace_back([&fn, part, parts] { fn(part, parts); });
  fn(0, parts);
  for (std::thread& t : threads) t.join();
}

// The cores this process may run on (its affinity, which a container or
// taskset narrows), else those online.
int cpusForUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    return CPU_COUNT(&set);
  return (int)sysconf(_SC_NPROCESSORS_ONLN);
}

// Whether the air and the modules on its Unix socket spin briefly before they
// sleep: only with a core for each of them, so that a spin never keeps the one
// it waits for from running, and not when paced, where waits are long by
// design. Modules across machines (TCP) sleep as before.
bool spinsOnThisMachine(size_t localMembers, bool paced, int cpus) {
  return localMembers > 0 && !paced && localMembers + 1 <= (size_t)std::max(cpus, 0);
}

Rounds::Options roundsOptions(const VirtualRun& o) {
  Rounds::Options r;
  r.modules = o.modules;
  r.end = o.runForMs >= 0 ? o.runForMs * kNsPerMs : INT64_MAX;
  r.paced = o.speed > 0;
  r.grants = o.grants;
  r.token = o.token;
  return r;
}

class Run {
 public:
  Run(const VirtualRun& options, const Topology& topology, uint64_t seed, PcapWriter* pcap)
      : o_(options), rounds_(roundsOptions(options), topology, seed, pcap) {}
  // The per-link statistics, to their file when one was named; false when it failed.
  bool writeLinks() {
    std::string error;
    if (o_.linksFile.empty() ||
        writeLinkCounts(o_.linksFile, rounds_.links(), rounds_.topology(), &error))
      return true;
    fprintf(stderr, "kestrelwaves-air: the link statistics: %s\n", error.c_str());
    return false;
  }
  ~Run() {
    if (listener_ >= 0)
      close(listener_);
    if (local_ >= 0)
      close(local_);
    closeAll();
  }

  int go(int listener, int local) {
    listener_ = listener;
    local_ = local;
    if (!join())
      return 1;
    const int64_t wallStart = hostutil::monotonicNs();
    for (;;) {
      const int64_t now = rounds_.now();
      size_t culprit = 0;
      Fault fault = takeReports(deadlineFromNow(), &culprit);
      if (fault != Fault::None)
        return failed(culprit, fault, now);
      reportIfAsked(now);
      bool nothingLeft = false;
      int64_t grant = rounds_.plan(&nothingLeft);
      if (nothingLeft) {
        fprintf(stderr, "kestrelwaves-air: nothing is left to happen in the network\n");
      }
      if (o_.speed > 0) {
        grant = pace(wallStart, now, grant, &culprit, &fault);
        if (fault != Fault::None)
          return failed(culprit, fault, now);
      }
      bool final = rounds_.grant(grant);
      if (!flushAll(&culprit, &fault))
        return failed(culprit, fault, now);
      if (final)
        return finish(rounds_.end());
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
    std::vector<Connection> pending;
    std::map<uint16_t, Connection> joined;
    while (!rounds_.everyoneJoined()) {
      std::vector<pollfd> fds = {{listener_, POLLIN, 0}, {local_, POLLIN, 0}};
      for (const Connection& c : pending) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR)
          continue;
        break;
      }
      std::vector<Connection> still;
      for (size_t i = 0; i < pending.size(); i++) {
        Connection& c = pending[i];
        uint16_t node = 0;
        if (fds[i + 2].revents && !takeJoin(&c, &node)) {
          close(c.fd);
          continue;
        }
        if (node != 0)
          joined[node] = std::move(c);
        else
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
          Connection c;
          c.fd = fd;
          c.from = which == 0 ? peerOf(fd) : "this machine";
          c.local = which == 1;
          pending.push_back(std::move(c));
        }
      }
    }
    for (const Connection& c : pending) close(c.fd);
    if (!rounds_.everyoneJoined()) {
      for (auto& [node, c] : joined) close(c.fd);
      return false;
    }
    // Nobody else joins: a late connection is refused.
    close(listener_);
    listener_ = -1;
    if (local_ >= 0)
      close(local_);
    local_ = -1;
    rounds_.start();
    for (size_t i = 0; i < rounds_.size(); i++)
      members_.push_back(std::move(joined[rounds_.node(i)]));
    size_t local = 0;
    for (const Connection& c : members_) local += c.local;
    spin_ = spinsOnThisMachine(local, o_.speed > 0, cpusForUs());
    fprintf(stderr, "kestrelwaves-air: %d module%s joined; the run starts\n", o_.modules,
            o_.modules == 1 ? "" : "s");
    fflush(stderr);
    return true;
  }

  // Reads what a pending connection has sent. False when it is closed or is
  // no module of ours; *node once its Join has come (what follows it stays in
  // its stream).
  bool takeJoin(Connection* c, uint16_t* node) {
    uint8_t buffer[512];
    ssize_t n = recv(c->fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
      return true;
    if (n <= 0)
      return false;
    c->in.append(buffer, (size_t)n);
    vtime::Message first;
    uint32_t length = 0;
    vtime::Stream::Next header = c->in.peek(&first, &length);
    if (header == vtime::Stream::Next::Garbage ||
        (header == vtime::Stream::Next::Message &&
         (first.type != vtime::Type::Join || length < 2 || length > 2 + vtime::kMaxToken))) {
      fprintf(stderr,
              "kestrelwaves-air: the connection from %s is not a module of this run; "
              "closed\n",
              c->from.c_str());
      return false;
    }
    if (c->in.next(&first) != vtime::Stream::Next::Message)
      return true;
    uint16_t asked = 0;
    std::string token;
    vtime::joinOf(first, &asked, &token);
    Rounds::Joined joined = rounds_.join(asked, token);
    if (joined != Rounds::Joined::Yes) {
      fprintf(stderr, "kestrelwaves-air: a join as node %u from %s: %s; closed\n", asked,
              c->from.c_str(),
              joined == Rounds::Joined::NotThisRun   ? "without this run's token"
              : joined == Rounds::Joined::NoSuchNode ? "no module has that number"
                                                     : "that node has joined");
      return false;
    }
    int flags = fcntl(c->fd, F_GETFL);
    fcntl(c->fd, F_SETFL, flags & ~O_NONBLOCK);  // members are read with deadlines
    *node = asked;
    return true;
  }

  // The wall-clock time by which a member must have answered; INT64_MAX: none.
  int64_t deadlineFromNow() const {
    return o_.timeoutMs > 0 ? hostutil::monotonicNs() + o_.timeoutMs * kNsPerMs : INT64_MAX;
  }

  // Takes in what the member has sent, as much as has come, waiting until the
  // deadline.
  static Fault receiveMore(Connection* c, int64_t deadline) {
    uint8_t buffer[4096];
    for (;;) {
      ssize_t n = recv(c->fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n > 0) {
        c->in.append(buffer, (size_t)n);
        return Fault::None;
      }
      if (n == 0)
        return Fault::Closed;
      if (errno == EINTR)
        continue;
      if (errno != EAGAIN)
        return Fault::Closed;
      pollfd p = {c->fd, POLLIN, 0};
      if (poll(&p, 1, pollMs(deadline)) == 0)
        return Fault::Silent;
    }
  }

  // Hands the rounds a member's whole messages up to its report from what
  // has come, reading once without waiting; *reported when the report was
  // among them.
  Fault takeWhatCame(size_t i, bool* reported, const char** why) {
    Connection& c = members_[i];
    bool received = false;
    for (;;) {
      vtime::Message msg;
      vtime::Stream::Next next = c.in.next(&msg);
      if (next == vtime::Stream::Next::Garbage) {
        *why = kNotOurs;
        return Fault::Garbage;
      }
      if (next == vtime::Stream::Next::Message) {
        if (!rounds_.take(i, msg, reported, why))
          return Fault::Garbage;
        if (*reported)
          return Fault::None;
        continue;
      }
      if (received)
        return Fault::None;
      uint8_t buffer[4096];
      ssize_t n = recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n == 0)
        return Fault::Closed;
      if (n < 0)
        return errno == EAGAIN || errno == EINTR ? Fault::None : Fault::Closed;
      c.in.append(buffer, (size_t)n);
      received = true;
    }
  }

  // The reports of the members granted last round, taken as they come: the air
  // sleeps only while none has news. The first still silent at the deadline
  // ends the run.
  Fault takeReports(int64_t deadline, size_t* culprit) {
    std::vector<size_t> owing;
    for (size_t i = 0; i < members_.size(); i++)
      if (rounds_.owesReport(i))
        owing.push_back(i);
    struct Part {
      size_t culprit = 0;
      Fault fault = Fault::None;
      const char* why = nullptr;
    };
    std::vector<Part> parts(kThreads);
    inParts(owing.size(), [&](size_t part, size_t count) {
      std::vector<size_t> mine;
      for (size_t i = part; i < owing.size(); i += count) mine.push_back(owing[i]);
      Part& p = parts[part];
      p.fault = takeReportsOf(std::move(mine), deadline, &p.culprit, &p.why);
    });
    for (const Part& part : parts) {
      if (part.fault != Fault::None) {
        *culprit = part.culprit;
        why_ = part.why ? part.why : kNotOurs;
        return part.fault;
      }
    }
    return Fault::None;
  }

  Fault takeReportsOf(std::vector<size_t> waiting, int64_t deadline, size_t* culprit,
                      const char** why) {
    std::vector<pollfd> fds;
    // Before the first sleep, a short spin while the modules run, yielding
    // the core at each look (as the modules do).
    int64_t spinUntil = spin_ ? hostutil::monotonicNs() + vtime::kSpinNs : 0;
    while (!waiting.empty()) {
      std::vector<size_t> still;
      for (size_t i : waiting) {
        bool reported = false;
        Fault fault = takeWhatCame(i, &reported, why);
        if (fault != Fault::None) {
          *culprit = i;
          return fault;
        }
        if (!reported)
          still.push_back(i);
      }
      waiting = std::move(still);
      if (waiting.empty())
        break;
      if (spinUntil > 0 && hostutil::monotonicNs() < spinUntil) {
        sched_yield();
        continue;
      }
      spinUntil = 0;
      fds.clear();
      for (size_t i : waiting) fds.push_back({members_[i].fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), pollMs(deadline)) == 0) {
        *culprit = waiting.front();
        return Fault::Silent;
      }
    }
    return Fault::None;
  }

  // Sends every member granted what the rounds queued for it, on several threads
  // when there are many; false with the first that failed.
  bool flushAll(size_t* culprit, Fault* fault) {
    std::vector<size_t> to;
    for (size_t i = 0; i < members_.size(); i++)
      if (rounds_.granted(i))
        to.push_back(i);
    const int64_t deadline = deadlineFromNow();
    std::vector<Fault> sent(to.size(), Fault::None);
    inParts(to.size(), [&](size_t part, size_t count) {
      for (size_t k = part; k < to.size(); k += count) sent[k] = flush(to[k], deadline);
    });
    for (size_t k = 0; k < to.size(); k++) {
      if (sent[k] != Fault::None) {
        *culprit = to[k];
        *fault = sent[k];
        return false;
      }
    }
    return true;
  }

  Fault flush(size_t i, int64_t deadline) {
    Connection& c = members_[i];
    std::vector<vtime::Message>& queued = rounds_.queued(i);
    for (vtime::Message& m : queued) {
      if (spin_ && c.local && m.type == vtime::Type::Grant)
        m.flags |= vtime::kSpin;
      vtime::encodeTo(&c.out, m);
    }
    queued.clear();
    size_t done = 0;
    while (done < c.out.size()) {
      ssize_t n =
          ::send(c.fd, c.out.data() + done, c.out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
        // A member that reads nothing holds the run up only until the deadline.
        pollfd p = {c.fd, POLLOUT, 0};
        if (errno == EAGAIN && poll(&p, 1, pollMs(deadline)) == 0)
          return Fault::Silent;
        continue;
      }
      if (n <= 0)
        return Fault::Closed;
      done += (size_t)n;
    }
    c.out.clear();
    return Fault::None;
  }

  // Paced to the wall clock: waits until the grant is due. A module that says
  // outside input came (a person typing) gets the present at once, so that
  // nothing it does waits for the network's next event; a module that leaves
  // or says anything else ends the wait (*fault, and who).
  int64_t pace(int64_t wallStart, int64_t now, int64_t grant, size_t* culprit, Fault* fault) {
    std::vector<pollfd> fds;
    for (const Connection& c : members_) fds.push_back({c.fd, POLLIN, 0});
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
        fds[i].revents = members_[i].in.buffered() > 0 ? POLLIN : 0;
        buffered = buffered || fds[i].revents;
      }
      if (!buffered && ppoll(fds.data(), fds.size(), timeout, nullptr) <= 0) {
        reportIfAsked(now);
        continue;  // due, or a signal: look again
      }
      for (size_t i = 0; i < fds.size(); i++) {
        if (!fds[i].revents)
          continue;
        *culprit = i;
        *fault = takeOne(i);
        if (*fault != Fault::None)
          return grant;
        int64_t present = (int64_t)((double)(hostutil::monotonicNs() - wallStart) * o_.speed);
        return std::max(now + 1, std::min(grant, present));
      }
    }
  }

  // Reads one message of a member that has reported (a wake) and hands it
  // to the rounds.
  Fault takeOne(size_t i) {
    Connection& c = members_[i];
    const int64_t deadline = deadlineFromNow();
    for (;;) {
      vtime::Message msg;
      vtime::Stream::Next next = c.in.next(&msg);
      if (next == vtime::Stream::Next::Garbage) {
        why_ = kNotOurs;
        return Fault::Garbage;
      }
      if (next == vtime::Stream::Next::Message) {
        bool reported = false;
        const char* why = nullptr;
        if (!rounds_.take(i, msg, &reported, &why)) {
          why_ = why;
          return Fault::Garbage;
        }
        return Fault::None;
      }
      Fault fault = receiveMore(&c, deadline);
      if (fault != Fault::None)
        return fault;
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
    fputs(rounds_.statistics(now).c_str(), stderr);
    fflush(stderr);
  }

  // A member closed, fell silent or broke the rules: the run ends, naming it.
  int failed(size_t i, Fault fault, int64_t now) {
    if (fault == Fault::Closed) {
      fprintf(stderr,
              "kestrelwaves-air: node %u left the run at %.3f ms of module time; run ended\n",
              rounds_.node(i), (double)now / kNsPerMs);
    } else {
      fprintf(stderr, "kestrelwaves-air: node %u (%s) %s at %.3f ms of module time; run ended\n",
              rounds_.node(i), members_[i].from.c_str(),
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
    for (size_t i = 0; i < members_.size(); i++) {
      Connection& c = members_[i];
      // Anything it sends after the final grant is one message too many.
      Fault fault = c.in.buffered() > 0 ? Fault::None : receiveMore(&c, deadline);
      if (fault != Fault::Closed) {
        fprintf(stderr, "kestrelwaves-air: node %u did not end with the run%s\n", rounds_.node(i),
                fault == Fault::Silent ? " (its connection stays open)" : "");
        status = 1;
      }
    }
    report(end);  // a scripted run's results
    fprintf(stderr,
            "kestrelwaves-air: the run ended at %.3f ms of module time, after %llu rounds "
            "(%llu grants)%s\n",
            (double)end / kNsPerMs, (unsigned long long)rounds_.rounds(),
            (unsigned long long)rounds_.grants(),
            spin_ ? ", waited for in a short spin on this machine" : "");
    closeAll();
    return status;
  }

  void closeAll() {
    for (Connection& c : members_) {
      if (c.fd >= 0)
        close(c.fd);
      c.fd = -1;
    }
  }

  VirtualRun o_;
  Rounds rounds_;
  int listener_ = -1;
  int local_ = -1;                   // the Unix socket for modules on this machine, or -1
  std::vector<Connection> members_;  // in the rounds' order
  std::string why_ = kNotOurs;       // of the first Fault::Garbage
  bool spin_ = false;                // both sides spin before they sleep (vtime::kSpin)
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
  // Announced once the Unix socket is there too: a module started on the
  // announcement would otherwise miss it and take TCP.
  fprintf(stderr, "kestrelwaves-air: listening on %s (TCP, the time master)\n", self.key().c_str());
  Run run(options, topology, seed, pcap && pcap->isOpen() ? pcap : nullptr);
  int status = run.go(listener, local);
  return run.writeLinks() ? status : 1;
}

}  // namespace air

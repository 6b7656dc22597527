// The module's side of virtual time across modules: kestrelwaves-air is the
// time master. One TCP connection carries the grants, the module's reports
// and every frame both ways, stamped with module time (protocol/virtual_time.h).
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>

#include "air_clock.h"
#include "models.h"
#include "monotonic_clock.h"
#include "net_endpoint.h"
#include "phy.h"
#include "virtual_time.h"

namespace host {
namespace {

struct AirClock {
  int fd = -1;
  std::string where;
  std::string token;  // the run's, from the launcher; empty: none
  int64_t grant = kNever;
  bool spin = false;         // the latest grant's kSpin
  std::vector<uint8_t> out;  // frames of this slice, sent with the report
  vtime::Stream in;          // what the master sent and has not been taken yet
  AirClockRadio radio{};
  struct Arrival {
    int64_t at;
    zep::Data data;
  };
  std::deque<Arrival> arrivals;  // in order of their starts, as the master sends them
};
AirClock gClock;

[[noreturn]] void lost(const char* what) {
  fprintf(stderr, "kestrelwaves: node %d: %s the time master at %s at %.3f ms of module time\n",
          config().node, what, gClock.where.c_str(), (double)nowNs() / kNsPerMs);
  fflush(stderr);
  throw Stop{Stop::TimeMasterLost};  // the module ends as on a stop signal, with status 1
}

void writeAll(const std::vector<uint8_t>& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::send(gClock.fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      lost("lost");
    done += (size_t)n;
  }
}

// Reads what the master has sent, as much as has come: a round's deliveries
// and grant usually in one call.
void receiveMore() {
  uint8_t buffer[4096];
  for (;;) {
    ssize_t n = ::recv(gClock.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0)
      lost("was let go by");
    if (n < 0)
      lost("lost");
    gClock.in.append(buffer, (size_t)n);
    return;
  }
}

// Looks for what the master sends, without sleeping, for a short while;
// whether something came. Each look yields the core to whoever waits for
// one, often the air or a module this one waits for when other work keeps
// the machine busy: a spin that held its core made rounds slower there, not
// faster.
bool spinForMaster() {
  const int64_t end = hostutil::monotonicNs() + vtime::kSpinNs;
  uint8_t buffer[4096];
  do {
    ssize_t n = ::recv(gClock.fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      gClock.in.append(buffer, (size_t)n);
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR))
      return false;  // the blocking read says what became of the master
    sched_yield();
  } while (hostutil::monotonicNs() < end);
  return false;
}

// Waits until the master speaks. Outside input that comes meanwhile (a
// person typing into a paced run, the control channel, a wake signal) stays
// where it is: the module asks the master once for an early grant and takes
// the input there, at the present. A stop signal ends the run here.
void awaitMaster(bool* asked) {
  if (gClock.in.buffered() > 0)
    return;
  if (gClock.spin && spinForMaster())
    return;
  for (;;) {
    // A stop signal whose wake-up another poll has taken already ends the
    // run here too, before the wait.
    stopIfRequested();
    if (board::waitReadable(gClock.fd, !*asked))
      return;
    if (!*asked) {
      writeAll(vtime::encode(vtime::wake(nowNs())));
      *asked = true;
    }
  }
}

vtime::Message readMessage() {
  vtime::Message m;
  for (;;) {
    switch (gClock.in.next(&m)) {
      case vtime::Stream::Next::Message:
        return m;
      case vtime::Stream::Next::Garbage:
        lost("got garbage from");
      case vtime::Stream::Next::More:
        receiveMore();
        break;
    }
  }
}

// The air's Unix socket on this machine; -1 when there is none.
int connectLocal(const std::string& loopback, uint16_t port) {
  return hostutil::openLocalSocket(vtime::localName(loopback, port), hostutil::SocketRole::Connect);
}

}  // namespace

bool airClockOpen(const std::string& whereText, std::string* error) {
  hostutil::HostPort at;
  std::string need;
  if (!hostutil::parseHostPort(whereText, "127.0.0.1", &at, &need)) {
    *error = "--air needs [HOST:]PORT with " + need + ", got '" + whereText + "'";
    return false;
  }
  if (const char* token = getenv(vtime::kTokenVariable))
    gClock.token = token;
  if (gClock.token.size() > vtime::kMaxToken) {
    *error = std::string(vtime::kTokenVariable) + " is longer than " +
             std::to_string(vtime::kMaxToken) + " characters";
    return false;
  }
  // A blocking connection: the module waits for its grants.
  int fd = -1;
  if (at.host == "127.0.0.1" || at.host == "localhost")
    fd = connectLocal("127.0.0.1", at.port);
  else if (at.host == "::1")
    fd = connectLocal("::1", at.port);
  if (fd >= 0) {
    gClock.fd = fd;
    gClock.where = hostutil::toString(at);
    gClock.grant = 0;
    return true;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(at.host.c_str(), std::to_string(at.port).c_str(), &hints, &found) != 0) {
    *error = "the air medium: cannot resolve " + at.host;
    return false;
  }
  for (addrinfo* ai = found; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) {
    *error = "the air medium: no time master at " + hostutil::toString(at);
    return false;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  gClock.fd = fd;
  gClock.where = hostutil::toString(at);
  gClock.grant = 0;  // nothing runs before the first grant
  return true;
}

bool airClockActive() {
  return gClock.fd >= 0;
}

int64_t airClockGrant() {
  return gClock.grant;
}

void airClockPowerOn(const AirClockRadio& radio) {
  gClock.radio = radio;
  if (gClock.fd < 0)
    return;
  gClock.out.clear();
  vtime::encodeTo(&gClock.out, vtime::join((uint16_t)config().node, gClock.token));
  gClock.grant = nowNs();
  gClock.arrivals.clear();
}

void airClockFrame(int64_t start, uint8_t channel, uint8_t power,
                   const std::vector<uint8_t>& psdu) {
  vtime::encodeTo(&gClock.out, vtime::frame(start, channel, power, psdu));
}

void airClockReached(int64_t earliestFrame, int64_t idleUntil) {
  vtime::encodeTo(&gClock.out, vtime::report(nowNs(), earliestFrame, gClock.radio.channel(),
                                             std::max(idleUntil, nowNs())));
  writeAll(gClock.out);
  gClock.out.clear();
  bool asked = false;
  for (;;) {
    awaitMaster(&asked);
    vtime::Message m = readMessage();
    if (m.type != vtime::Type::Grant && m.type != vtime::Type::Deliver)
      lost("got an unexpected message from");
    if (!vtime::fromMasterOk(m, gClock.grant))
      lost("got garbage from");
    if (m.type == vtime::Type::Deliver) {
      vtime::Carried frame = vtime::carriedOf(m);
      zep::Data data;
      data.channel = frame.channel;
      data.lqi = frame.second;
      data.crcMode = true;
      data.psdu = std::move(frame.psdu);
      gClock.arrivals.push_back({m.time, std::move(data)});
    } else {
      if (m.flags & vtime::kFinal) {
        // The run ends there for every module: no more grants.
        gClock.grant = kNever;
        setStopTime(m.time);
      } else {
        gClock.grant = m.time;
      }
      gClock.spin = (m.flags & vtime::kSpin) != 0;
      return;
    }
  }
}

int64_t airClockNextArrival() {
  return gClock.arrivals.empty() ? kNever : gClock.arrivals.front().at;
}

bool airClockTakeArrivals(int64_t now) {
  bool any = false;
  while (!gClock.arrivals.empty() && gClock.arrivals.front().at <= now) {
    noteActivity();
    // At the frame's start, unless the models are past it already (by at
    // most the charge of the code that ran into the grant).
    gClock.radio.arrival(gClock.arrivals.front().data,
                         std::max(gClock.arrivals.front().at, board::advancedTo()));
    gClock.arrivals.pop_front();
    any = true;
  }
  return any;
}

}  // namespace host

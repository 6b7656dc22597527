// The module's side of virtual time across modules: kestrelwaves-air is the
// time master. One TCP connection carries the grants, the module's reports
// and every frame both ways, stamped with module time (protocol/virtual_time.h).
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "air_link.h"
#include "models.h"
#include "net_endpoint.h"
#include "phy.h"
#include "virtual_time.h"

namespace host {
namespace {

struct AirClock {
  int fd = -1;
  std::string where;
  int64_t grant = kNever;
  std::vector<uint8_t> out;  // frames of this slice, sent with the report
  std::vector<uint8_t> in;   // what the master sent and has not been taken yet
  size_t taken = 0;          // of in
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
  if (gClock.taken == gClock.in.size()) {
    gClock.in.clear();
    gClock.taken = 0;
  }
  uint8_t buffer[4096];
  for (;;) {
    ssize_t n = ::recv(gClock.fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n == 0)
      lost("was let go by");
    if (n < 0)
      lost("lost");
    gClock.in.insert(gClock.in.end(), buffer, buffer + n);
    return;
  }
}

size_t buffered() {
  return gClock.in.size() - gClock.taken;
}

// Whether a whole message waits in the buffer.
bool messageBuffered() {
  if (buffered() < vtime::kHeaderSize)
    return false;
  return buffered() >= vtime::kHeaderSize + vtime::getLe(gClock.in.data() + gClock.taken + 4, 4);
}

// Waits until the master speaks. Outside input that comes meanwhile (a
// person typing into a paced run, the control channel, a wake signal) stays
// where it is: the module asks the master once for an early grant and takes
// the input there, at the present. A stop signal ends the run here.
void awaitMaster(bool* asked) {
  if (buffered() > 0)
    return;
  for (;;) {
    // A stop signal whose wake-up another poll has taken already ends the
    // run here too, before the wait.
    stopIfRequested();
    if (board::waitReadable(gClock.fd, !*asked))
      return;
    if (!*asked) {
      vtime::Message wake;
      wake.type = vtime::Type::Wake;
      wake.time = nowNs();
      writeAll(vtime::encode(wake));
      *asked = true;
    }
  }
}

vtime::Message readMessage() {
  while (buffered() < vtime::kHeaderSize) receiveMore();
  vtime::Message m;
  uint32_t length = 0;
  if (!vtime::parseHeader(gClock.in.data() + gClock.taken, &m, &length))
    lost("got garbage from");
  while (!messageBuffered()) receiveMore();
  const uint8_t* payload = gClock.in.data() + gClock.taken + vtime::kHeaderSize;
  m.payload.assign(payload, payload + length);
  gClock.taken += vtime::kHeaderSize + length;
  return m;
}

void queue(vtime::Type type, int64_t time, std::vector<uint8_t> payload) {
  vtime::Message m;
  m.type = type;
  m.time = time;
  m.payload = std::move(payload);
  std::vector<uint8_t> bytes = vtime::encode(m);
  gClock.out.insert(gClock.out.end(), bytes.begin(), bytes.end());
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

void airClockPowerOn() {
  if (gClock.fd < 0)
    return;
  gClock.out.clear();
  std::vector<uint8_t> node;
  vtime::putLe(&node, (uint64_t)config().node, 2);
  queue(vtime::Type::Join, nowNs(), node);
  gClock.grant = nowNs();
  gClock.arrivals.clear();
}

void airClockFrame(uint8_t channel, uint8_t power, const std::vector<uint8_t>& psdu) {
  std::vector<uint8_t> payload = {channel, power};
  payload.insert(payload.end(), psdu.begin(), psdu.end());
  queue(vtime::Type::Frame, nowNs(), std::move(payload));
}

void airClockReached(int64_t earliestFrame, int64_t idleUntil) {
  std::vector<uint8_t> payload;
  vtime::putLe(&payload, (uint64_t)earliestFrame, 8);
  payload.push_back(airLinkChannel());  // for the air's statistics
  vtime::putLe(&payload, (uint64_t)std::max(idleUntil, nowNs()), 8);
  queue(vtime::Type::Report, nowNs(), std::move(payload));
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
      zep::Data data;
      data.channel = m.payload[0];
      data.lqi = m.payload[1];
      data.crcMode = true;
      data.psdu.assign(m.payload.begin() + 2, m.payload.end());
      gClock.arrivals.push_back({m.time, std::move(data)});
    } else {
      if (m.flags & vtime::kFinal) {
        // The run ends there for every module: no more grants.
        gClock.grant = kNever;
        setStopTime(m.time);
      } else {
        gClock.grant = m.time;
      }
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
    radioAirArrival(gClock.arrivals.front().data,
                    std::max(gClock.arrivals.front().at, board::advancedTo()));
    gClock.arrivals.pop_front();
    any = true;
  }
  return any;
}

}  // namespace host

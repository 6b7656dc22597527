// The module's connection to the air medium: a UDP socket to kestrelwaves-air
// carrying ZEP datagrams, or a test's fake air.
//
// A frame goes as ZEP data when it has ended, as other ZEP software sends it;
// when it starts, a frame start (registration.h) tells our air, which tells
// our modules that hear it, so that their CCA finds the channel busy. The
// module registers with a join (registration.h:
// node number, the radio's channel) at power-on, on every channel change and
// every second as a keep-alive. The air welcomes each join of the same
// sequence number; that is how the module knows the air is there. The air may
// refuse it (the node number is taken, too many modules); the module then ends
// with the air's reason. A number taken may be this module's own from before
// a restart, or a stall: the module says so and joins on until that
// registration can have lapsed, and only then ends. A module that ends tells the air, so that its
// number is free at once. A plain ZEP forwarder answers nothing: frames flow all the same, and the
// module says that it had no answer.
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "air_clock.h"
#include "air_link.h"
#include "models.h"
#include "net_endpoint.h"
#include "registration.h"

namespace host {
namespace {

constexpr int64_t kKeepaliveNs = 1000 * kNsPerMs;
// An air that has answered and then stays silent this long is gone.
constexpr int64_t kGoneNs = 3 * kKeepaliveNs;
// A registration of our number that the air still keeps after this long of
// refusals is another live module's, not a dead one's that has to lapse.
constexpr int64_t kLapseWaitNs = registration::kLapseNs + 2 * kKeepaliveNs;

// Hands what came from the air to the radio at the time it came: every model
// is brought up to then first, so that it is judged on the state of that
// moment, not on what the models held when the host last ran them.
template <typename Arrive>
void arriveAt(int64_t at, Arrive arrive) {
  at = std::min(at, nowNs());
  board::advance(at);
  arrive(std::max(at, board::advancedTo()));
}

// A datagram from the air (or a test's fake air) for the radio; false when it
// is none.
bool forRadio(const uint8_t* datagram, size_t size, int64_t at) {
  registration::Message start;
  if (registration::parse(datagram, size, &start)) {
    if (start.type != registration::Type::FrameStart)
      return false;
    noteActivity();
    arriveAt(at,
             [&](int64_t t) { radioAirFrameStarts(start.node, start.channel, start.length, t); });
    return true;
  }
  zep::Data data;
  if (zep::parse(datagram, size, &data, nullptr) != zep::Kind::Data)
    return false;  // a ZEP ack or hello that a forwarder passes on is not for the radio
  noteActivity();
  arriveAt(at, [&](int64_t t) { radioAirFrameEnded(data, t); });
  return true;
}

// Module time at which the kernel took in the datagram: in real time a
// process woken late reads what came while it was not running.
int64_t receivedAt(msghdr* msg) {
  int64_t now = nowNs();
  if (clockMode() != ClockMode::Real)
    return now;
  for (cmsghdr* c = CMSG_FIRSTHDR(msg); c; c = CMSG_NXTHDR(msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS)
      continue;
    timespec stamp, wall;
    memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
    clock_gettime(CLOCK_REALTIME, &wall);
    int64_t age =
        (int64_t)(wall.tv_sec - stamp.tv_sec) * 1000000000 + (wall.tv_nsec - stamp.tv_nsec);
    return age > 0 ? now - age : now;
  }
  return now;
}

class AirLink : public Model {
 public:
  int fd = -1;
  std::string where;
  std::function<void(const std::vector<uint8_t>&)> fake;
  uint32_t sequence = 0;
  uint8_t channel = 11;
  int64_t nextKeepalive = kNever;
  bool answered = false;  // the air answered since the socket was opened
  bool announcedAbsent = false;
  bool portClosed = false;  // the host said nobody listens there (since the last answer)
  int64_t lastAnswer = 0;
  bool refused = false;
  int64_t refusedSince = kNever;  // refused for a number taken, waiting since then

  // Said once for each time the air goes; its return says "joined".
  void gone(const char* how) {
    answered = false;
    announcedAbsent = true;
    fprintf(stderr,
            "kestrelwaves: node %d: the air medium at %s %s; running with nobody in range\n",
            config().node, where.c_str(), how);
  }

  void refusedBy(const registration::Message& message) {
    if (refused)
      return;
    int64_t now = nowNs();
    if (message.reason == registration::Refusal::DuplicateNode &&
        (refusedSince == kNever || now - refusedSince < kLapseWaitNs)) {
      if (refusedSince == kNever) {
        refusedSince = now;
        fprintf(stderr,
                "kestrelwaves: node %d: the air medium at %s has node number %u registered from "
                "elsewhere (this module before a restart?); waiting for it to lapse\n",
                config().node, where.c_str(), message.node);
      }
      answered = true;  // the air is there
      lastAnswer = now;
      return;
    }
    refused = true;
    fprintf(stderr, "kestrelwaves: node %d: the air medium at %s refused node number %u: %s\n",
            config().node, where.c_str(), message.node, registration::refusalText(message.reason));
    requestStop();
  }

  void sendBytes(const std::vector<uint8_t>& bytes) {
    if (fake) {
      fake(bytes);
    } else if (fd >= 0) {
      // Loss of a datagram is loss on the air; a refused one means no air yet.
      ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
      (void)ignored;
    }
  }

  void sendControl(registration::Type type) {
    registration::Message m;
    m.type = type;
    m.node = (uint16_t)config().node;
    m.channel = channel;
    m.sequence = ++sequence;
    sendBytes(registration::encode(m));
  }

  // An answer of the air: a welcome or a refusal of this module's join.
  void answer(const registration::Message& m) {
    if (m.node != config().node)
      return;  // through a forwarder: another module's message
    if (m.type == registration::Type::Refuse) {
      refusedBy(m);
      return;
    }
    if (m.type != registration::Type::Welcome)
      return;
    if ((!answered && announcedAbsent) || refusedSince != kNever) {
      fprintf(stderr, "kestrelwaves: node %d: joined the air medium at %s\n", config().node,
              where.c_str());
    }
    refusedSince = kNever;
    answered = true;
    portClosed = false;
    lastAnswer = nowNs();
  }

  bool active() const { return fd >= 0 || fake != nullptr || airClockActive(); }
  bool timeMaster() const { return airClockActive() && !fake; }

  void frameStarts(const zep::Data& data, int64_t start) {
    if (timeMaster()) {
      // The time master knows every module: frames only, stamped with module time.
      airClockFrame(start, data.channel, data.powerReduction, data.psdu);
      return;
    }
    registration::Message m;
    m.type = registration::Type::FrameStart;
    m.node = (uint16_t)config().node;
    m.channel = data.channel;
    m.length = (uint8_t)data.psdu.size();
    m.powerReduction = data.powerReduction;
    sendBytes(registration::encode(m));
  }

  void frameEnded(zep::Data data) {
    if (timeMaster())
      return;
    data.device = (uint16_t)config().node;
    data.crcMode = true;
    data.sequence = ++sequence;
    data.ntp = zep::ntpNow();
    sendBytes(zep::encodeData(data));
  }

  void registerNow() {
    sendControl(registration::Type::Join);
    if (fd >= 0)
      nextKeepalive = nowNs() + kKeepaliveNs;
  }

  int64_t nextEventNs() override { return fd >= 0 ? nextKeepalive : kNever; }

  void advance(int64_t now) override {
    if (fd < 0 || now < nextKeepalive)
      return;
    if (!answered && !announcedAbsent) {
      announcedAbsent = true;
      if (portClosed) {
        fprintf(stderr,
                "kestrelwaves: node %d: no air medium answers at %s; running with nobody in "
                "range\n",
                config().node, where.c_str());
      } else {
        // Something takes the datagrams (a plain ZEP forwarder, say) and answers nothing.
        fprintf(stderr,
                "kestrelwaves: node %d: %s: no registration answer; frames are sent anyway\n",
                config().node, where.c_str());
      }
    } else if (answered && now - lastAnswer > kGoneNs) {
      gone("has not answered for 3 s");
    }
    registerNow();
  }

  int pollFd(short* events) override {
    *events = POLLIN;
    return fd;
  }

  void onPollReady(short) override {
    uint8_t buffer[512];
    for (;;) {
      iovec io{buffer, sizeof buffer};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      msghdr msg{};
      msg.msg_iov = &io;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == ECONNREFUSED && answered)
          gone("has closed its port");
        if (errno == ECONNREFUSED)
          portClosed = true;
        if (errno == EINTR || errno == ECONNREFUSED)
          continue;  // refused: nobody there (yet, or any more)
        return;
      }
      if (forRadio(buffer, (size_t)n, receivedAt(&msg)))
        continue;
      registration::Message message;
      if (registration::parse(buffer, (size_t)n, &message))
        answer(message);
    }
  }
};

AirLink gLink;

}  // namespace

Model& airLinkModel() {
  return gLink;
}

void airLinkPowerOn(uint8_t channel) {
  gLink.fake = nullptr;
  airClockPowerOn({airLinkChannel, radioAirArrival});
  gLink.channel = channel;
  if (gLink.fd >= 0)
    gLink.registerNow();
}

void airLeave() {
  // Refused (or waiting for a number): the air has nothing of this module to forget.
  if (gLink.fd < 0 || gLink.refused || gLink.refusedSince != kNever)
    return;
  gLink.sendControl(registration::Type::Leave);
}

bool airRefused() {
  return gLink.refused;
}

bool airLinkActive() {
  return gLink.active();
}
bool airLinkIsSocket() {
  return gLink.fd >= 0 && !gLink.fake;
}
void airLinkFrameStarts(const zep::Data& data, int64_t start) {
  gLink.frameStarts(data, start);
}
void airLinkFrameEnded(zep::Data data) {
  gLink.frameEnded(std::move(data));
}

uint8_t airLinkChannel() {
  return gLink.channel;
}

void airLinkSetChannel(uint8_t channel) {
  if (channel == gLink.channel)
    return;
  gLink.channel = channel;
  if (gLink.active())
    gLink.registerNow();
}

bool airOpen(const std::string& whereText, std::string* error) {
  hostutil::HostPort at;
  std::string need;
  if (!hostutil::parseHostPort(whereText, "127.0.0.1", &at, &need)) {
    *error = "--air needs [HOST:]PORT with " + need + ", got '" + whereText + "'";
    return false;
  }
  std::string why;
  int fd = hostutil::openSocket(at, SOCK_DGRAM, hostutil::SocketRole::Connect, &why);
  if (fd < 0) {
    *error = "the air medium: " + why;
    return false;
  }
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);  // without it: judged at the read
  if (gLink.fd >= 0)
    close(gLink.fd);
  gLink.fd = fd;
  gLink.where = hostutil::toString(at);
  gLink.answered = gLink.announcedAbsent = gLink.portClosed = false;
  gLink.refusedSince = kNever;
  return true;
}

void airSetFake(std::function<void(const std::vector<uint8_t>&)> sent) {
  gLink.fake = std::move(sent);
}

void airDeliver(const std::vector<uint8_t>& datagram) {
  forRadio(datagram.data(), datagram.size(), nowNs());
  noteActivity();
}

}  // namespace host

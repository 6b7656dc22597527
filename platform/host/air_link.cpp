// The module's connection to the air medium: a UDP socket to kestrelwaves-air
// carrying ZEP datagrams, or a test's fake air.
//
// The module registers with a ZEP data datagram whose PSDU is empty (device ID
// = node number, channel = the radio's channel), at power-on, on every channel
// change and every second as a keep-alive. The air answers each with a ZEP ack
// of the same sequence number; that is how the module knows the air is there.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include "air_link.h"
#include "models.h"

namespace host {
namespace {

constexpr int64_t kKeepaliveNs = 1000 * kNsPerMs;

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

  bool active() const { return fd >= 0 || fake != nullptr; }

  void send(zep::Data data) {
    data.device = (uint16_t)config().node;
    data.crcMode = true;
    data.sequence = ++sequence;
    data.ntp = zep::ntpNow();
    std::vector<uint8_t> bytes = zep::encodeData(data);
    if (fake) {
      fake(bytes);
    } else if (fd >= 0) {
      // Loss of a datagram is loss on the air; a refused one means no air yet.
      ssize_t ignored = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
      (void)ignored;
    }
  }

  void registerNow() {
    zep::Data data;
    data.channel = channel;
    send(data);
    if (fd >= 0)
      nextKeepalive = nowNs() + kKeepaliveNs;
  }

  int64_t nextEventNs() override { return fd >= 0 ? nextKeepalive : kNever; }

  void advance(int64_t now) override {
    if (fd < 0 || now < nextKeepalive)
      return;
    if (!answered && !announcedAbsent) {
      announcedAbsent = true;
      fprintf(stderr,
              "kestrelwaves: node %d: no air medium answers at %s; running with nobody in range\n",
              config().node, where.c_str());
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
      ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR || errno == ECONNREFUSED)
          continue;  // refused: nobody there yet
        return;
      }
      zep::Data data;
      switch (zep::parse(buffer, (size_t)n, &data, nullptr)) {
        case zep::Kind::Ack:
          if (!answered && announcedAbsent) {
            fprintf(stderr, "kestrelwaves: node %d: joined the air medium at %s\n", config().node,
                    where.c_str());
          }
          answered = true;
          break;
        case zep::Kind::Data:
          noteActivity();
          radioAirArrival(data);
          break;
        case zep::Kind::Invalid:
          break;  // not from a well-behaved air: ignored
      }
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
  gLink.channel = channel;
  if (gLink.fd >= 0)
    gLink.registerNow();
}

bool airLinkActive() {
  return gLink.active();
}
bool airLinkIsSocket() {
  return gLink.fd >= 0 && !gLink.fake;
}
void airLinkSend(zep::Data data) {
  gLink.send(std::move(data));
}

void airLinkSetChannel(uint8_t channel) {
  if (channel == gLink.channel)
    return;
  gLink.channel = channel;
  if (gLink.active())
    gLink.registerNow();
}

bool airOpen(const std::string& whereText, std::string* error) {
  std::string hostName = "127.0.0.1";
  std::string port = whereText;
  size_t colon = whereText.rfind(':');
  if (colon != std::string::npos) {
    hostName = whereText.substr(0, colon);
    port = whereText.substr(colon + 1);
    if (hostName.size() >= 2 && hostName.front() == '[' && hostName.back() == ']') {
      hostName = hostName.substr(1, hostName.size() - 2);
    }
  }
  char* end = nullptr;
  long number = strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != 0 || number < 1 || number > 65535) {
    *error = "--air needs [HOST:]PORT with a port from 1 to 65535, got '" + whereText + "'";
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hostName.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "cannot resolve the air medium host " + hostName + ": " + gai_strerror(rc);
    return false;
  }
  int fd = -1;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
      continue;
    // Connected: the kernel passes only the air's datagrams to this socket.
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    *error = "cannot reach the air medium at " + whereText + ": " + strerror(errno);
    return false;
  }
  if (gLink.fd >= 0)
    close(gLink.fd);
  gLink.fd = fd;
  gLink.where = hostName + ":" + port;
  gLink.answered = gLink.announcedAbsent = false;
  return true;
}

void airSetFake(std::function<void(const std::vector<uint8_t>&)> sent) {
  gLink.fake = std::move(sent);
}

void airDeliver(const std::vector<uint8_t>& datagram) {
  zep::Data data;
  if (zep::parse(datagram.data(), datagram.size(), &data, nullptr) == zep::Kind::Data) {
    radioAirArrival(data);
  }
  noteActivity();
}

}  // namespace host

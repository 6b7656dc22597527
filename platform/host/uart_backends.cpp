// The host side of the UART: standard input and output, a pseudo-terminal, a
// TCP socket, or a timed input script.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "models.h"
#include "monotonic_clock.h"

namespace host {
namespace {

int64_t monotonicMs() {
  return hostutil::monotonicNs() / kNsPerMs;
}

void setNonBlocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Writes everything, waiting while the descriptor is full.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n > 0) {
      data += n;
      size -= (size_t)n;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 1000) <= 0)
        return false;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// A terminal on standard input is put in raw mode while the module runs, as a
// serial line is: every key goes to the module at once and only the module
// echoes. Ctrl-C and Ctrl-\ still end the run.
struct TerminalState {
  bool saved = false;
  termios mode{};
  int flags = 0;
} gTerminal;

}  // namespace

void stdioRestoreTerminal() {
  if (!gTerminal.saved)
    return;
  tcsetattr(0, TCSANOW, &gTerminal.mode);
  fcntl(0, F_SETFL, gTerminal.flags);
  gTerminal.saved = false;
}

// What a receiver at rxBaud makes of bytes sent back to back at txBaud, 8N1:
// it takes each falling edge as a start bit, samples the middle of its own bit
// times and flags a frame error when the stop bit reads low. At equal speeds
// the bytes come through unchanged.
std::vector<LineByte> lineResample(const uint8_t* data, size_t size, uint32_t txBaud,
                                   uint32_t rxBaud) {
  std::vector<LineByte> out;
  if (txBaud == 0 || rxBaud == 0)
    return out;
  // Time in units of 1 / (2 txBaud rxBaud) s: a sent bit lasts 2 rxBaud, a sampled one 2 txBaud.
  const int64_t txBit = 2 * (int64_t)rxBaud, rxBit = 2 * (int64_t)txBaud;
  const int64_t sentBits = 10 * (int64_t)size;
  auto bitAt = [&](int64_t k) {  // start bit 0, data bits least significant first, stop bit 1
    if (k < 0 || k >= sentBits)
      return true;  // the idle line
    int64_t bit = k % 10;
    if (bit == 0 || bit == 9)
      return bit == 9;
    return ((data[k / 10] >> (bit - 1)) & 1) != 0;
  };
  auto level = [&](int64_t t) { return bitAt(t / txBit); };
  int64_t t = 0;
  for (;;) {
    int64_t k = (t + txBit - 1) / txBit;
    while (k < sentBits && !(bitAt(k - 1) && !bitAt(k))) k++;
    if (k >= sentBits)
      break;
    int64_t middle = k * txBit + rxBit / 2;
    if (level(middle)) {
      t = middle;  // too short for a start bit
      continue;
    }
    LineByte got{0, false};
    for (int b = 0; b < 8; b++) {
      if (level(middle + (b + 1) * rxBit))
        got.byte |= (uint8_t)(1u << b);
    }
    t = middle + 9 * rxBit;
    got.frameError = !level(t);
    out.push_back(got);
  }
  return out;
}

namespace {

class StdioBackend : public UartBackend {
 public:
  StdioBackend() {
    int flags = fcntl(0, F_GETFL);
    termios mode;
    if (isatty(0) && flags >= 0 && tcgetattr(0, &mode) == 0) {
      gTerminal.mode = mode;
      gTerminal.flags = flags;
      gTerminal.saved = true;
      static bool registered = false;
      if (!registered && atexit(stdioRestoreTerminal) == 0)
        registered = true;
      cfmakeraw(&mode);
      mode.c_lflag |= ISIG;
      tcsetattr(0, TCSANOW, &mode);
    }
    setNonBlocking(0);
  }
  ~StdioBackend() override { stdioRestoreTerminal(); }
  int pollFd(short* events) override {
    if (eof_)
      return -1;
    *events = POLLIN;
    return 0;
  }
  size_t read(uint8_t* buffer, size_t max) override {
    if (eof_ || max == 0)
      return 0;
    ssize_t n = ::read(0, buffer, max);
    if (n == 0)
      eof_ = true;  // the host stopped sending; the module goes on
    return n > 0 ? (size_t)n : 0;
  }
  void write(const uint8_t* buffer, size_t size) override { writeAll(1, buffer, size); }

 private:
  bool eof_ = false;
};

class PtyBackend : public UartBackend {
 public:
  std::string slavePath;
  // Watches the slave for a client's open; armed when the pty is made, before
  // its path is announced, so that a client that opens at once is not missed.
  int openWatch = -1;
  bool waitForHost() override {
    if (openWatch < 0) {
      return true;
    }
    char events[512];
    ssize_t n;
    do {
      n = ::read(openWatch, events, sizeof events);
    } while (n < 0 && errno != EINTR);
    close(openWatch);
    openWatch = -1;
    if (n < 0)
      return false;
    // Serial clients set the line up and flush their input right after
    // opening; what the module printed before that flush would be lost. Wait
    // for the flush, or a while for clients that do not flush.
    int64_t deadline = monotonicMs() + 1000;
    while (!flushed) {
      int64_t left = deadline - monotonicMs();
      pollfd p{master, POLLPRI | POLLIN, 0};
      if (left <= 0 || poll(&p, 1, (int)left) < 0)
        break;
      uint8_t ignored[64];
      readPacket(ignored, sizeof ignored);
    }
    return true;
  }
  int master = -1;
  int slave = -1;  // held open so that a client can come and go
  bool flushed = false;
  ~PtyBackend() override {
    if (openWatch >= 0) {
      close(openWatch);
    }
    if (slave >= 0)
      close(slave);
    if (master >= 0)
      close(master);
  }
  int pollFd(short* events) override {
    *events = POLLIN;
    return master;
  }
  // The master runs in packet mode: every read starts with a status byte,
  // 0 for data; a status packet says, among others, that the client flushed.
  size_t readPacket(uint8_t* buffer, size_t max) {
    if (max == 0)
      return 0;
    uint8_t packet[1 + 256];
    size_t want = max < 256 ? max : 256;
    ssize_t n = ::read(master, packet, want + 1);
    if (n <= 0)
      return 0;
    if (packet[0] != TIOCPKT_DATA) {
      if (packet[0] & TIOCPKT_FLUSHREAD)
        flushed = true;
      return 0;
    }
    memcpy(buffer, packet + 1, (size_t)n - 1);
    return (size_t)n - 1;
  }
  size_t read(uint8_t* buffer, size_t max) override {
    size_t n = readPacket(buffer, max);
    uint32_t client = 0;
    if (n == 0 || !mismatch(&client))
      return n;
    // Sent at the client's speed, sampled at the module's: the bytes go to
    // the UART with their frame errors.
    for (const LineByte& b : lineResample(buffer, n, client, uartBaud()))
      uartInjectError(b.byte, b.frameError ? (uint32_t)SC_UARTFRMERR : 0u);
    return 0;
  }
  void write(const uint8_t* buffer, size_t size) override {
    uint32_t client = 0;
    std::vector<uint8_t> garbled;
    if (mismatch(&client)) {
      termios t{};
      tcgetattr(master, &t);
      for (const LineByte& b : lineResample(buffer, size, uartBaud(), client)) {
        // What a Linux terminal makes of a byte with a frame error.
        if (!b.frameError) {
          garbled.push_back(b.byte);
        } else if (t.c_iflag & PARMRK) {
          garbled.insert(garbled.end(), {0xFF, 0x00, b.byte});
        } else if (!(t.c_iflag & IGNPAR)) {
          garbled.push_back(0x00);
        }
      }
      buffer = garbled.data();
      size = garbled.size();
    }
    // Like a line with nobody listening: what the terminal cannot take is lost.
    while (size > 0) {
      ssize_t n = ::write(master, buffer, size);
      if (n <= 0)
        return;
      buffer += n;
      size -= (size_t)n;
    }
  }

 private:
  uint32_t warnedClient = 0, warnedModule = 0;

  // The speed the client set on its end of the line (0: unknown).
  uint32_t clientBaud() const {
    termios t;
    if (tcgetattr(master, &t) != 0)
      return 0;
    static const struct {
      speed_t code;
      uint32_t baud;
    } kSpeeds[] = {{B1200, 1200},     {B2400, 2400},     {B4800, 4800},    {B9600, 9600},
                   {B19200, 19200},   {B38400, 38400},   {B57600, 57600},  {B115200, 115200},
                   {B230400, 230400}, {B460800, 460800}, {B921600, 921600}};
    speed_t code = cfgetospeed(&t);
    for (const auto& s : kSpeeds) {
      if (s.code == code)
        return s.baud;
    }
    // Any other speed (14400, say) is set as a number, read with the kernel's termios2.
    struct KernelTermios2 {
      tcflag_t iflag, oflag, cflag, lflag;
      cc_t line, cc[19];
      speed_t ispeed, ospeed;
    } t2;
    constexpr unsigned kOtherSpeed = 010000;  // the kernel's BOTHER
    if (code == kOtherSpeed && ioctl(master, _IOR('T', 0x2A, KernelTermios2), &t2) == 0)
      return t2.ospeed;
    return 0;
  }

  // The speed a UART's divided-down rate stands for (115384 is 115200).
  static uint32_t nominal(uint32_t baud) {
    static const uint32_t kNominal[] = {4800,  9600,   14400,  19200,  38400,
                                        57600, 115200, 230400, 460800, 921600};
    for (uint32_t n : kNominal) {
      if (nearly(baud, n))
        return n;
    }
    return baud;
  }
  // Within 2 %, a receiver samples every bit of a frame right.
  static bool nearly(uint32_t a, uint32_t b) {
    return (uint64_t)a * 100 <= (uint64_t)b * 102 && (uint64_t)b * 100 <= (uint64_t)a * 102;
  }

  // Whether the client's line speed is not the module's UART speed; says so
  // once for each pair of speeds.
  bool mismatch(uint32_t* client) {
    *client = clientBaud();
    uint32_t module = uartBaud();
    // A UART's own rate is a divisor of its clock (115200 comes out as 115384).
    if (*client == 0 || nearly(*client, module))
      return false;
    if (*client != warnedClient || module != warnedModule) {
      warnedClient = *client;
      warnedModule = module;
      fprintf(stderr,
              "kestrelwaves: node %d: the host's line runs at %u bit/s, the module's UART at %u "
              "bit/s: what crosses it is garbled, as on a real line\n",
              config().node, *client, nominal(module));
    }
    return true;
  }
};

// One host at a time, as on a serial line; a second one is told so and closed.
// The listener and the client are watched through one epoll descriptor.
class TcpBackend : public UartBackend {
 public:
  bool waitForHost() override {
    pollfd p{listener, POLLIN, 0};
    if (poll(&p, 1, -1) <= 0)
      return false;
    onPollReady(POLLIN);
    return true;
  }
  int listener = -1;
  int client = -1;
  int watch = -1;
  ~TcpBackend() override {
    if (client >= 0)
      close(client);
    if (listener >= 0)
      close(listener);
    if (watch >= 0)
      close(watch);
  }
  int pollFd(short* events) override {
    *events = POLLIN;
    return watch;
  }
  void onPollReady(short) override {
    for (;;) {
      int fd = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0)
        return;
      if (client >= 0 && clientHungUp())
        dropClient();  // gone, though its end was not read yet: the newcomer takes over
      if (client >= 0) {
        static const char kBusy[] = "busy: another host is connected\r\n";
        ssize_t ignored = ::send(fd, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
        close(fd);
        continue;
      }
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(watch, EPOLL_CTL_ADD, fd, &ev);
      client = fd;
    }
  }
  size_t read(uint8_t* buffer, size_t max) override {
    if (client < 0 || max == 0)
      return 0;
    ssize_t n = ::read(client, buffer, max);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      dropClient();  // the next client may connect
      return 0;
    }
    return n > 0 ? (size_t)n : 0;
  }
  void write(const uint8_t* buffer, size_t size) override {
    if (client >= 0 && !writeAll(client, buffer, size))
      dropClient();
  }

 private:
  bool clientHungUp() const {
    pollfd p{client, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }
  void dropClient() {
    close(client);  // also leaves the epoll set
    client = -1;
  }
};

class ScriptBackend : public UartBackend {
 public:
  struct Chunk {
    int64_t at;
    std::string bytes;
  };
  std::vector<Chunk> chunks;
  size_t next = 0;
  size_t read(uint8_t*, size_t) override { return 0; }
  void write(const uint8_t*, size_t) override {}
  bool scripted() const override { return true; }
  int64_t nextChunkNs() override { return next < chunks.size() ? chunks[next].at : kNever; }
  std::string takeChunk() override { return next < chunks.size() ? chunks[next++].bytes : ""; }
};

bool unescape(const std::string& text, std::string* out) {
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (++i >= text.size())
      return false;
    switch (text[i]) {
      case 'r':
        out->push_back('\r');
        break;
      case 'n':
        out->push_back('\n');
        break;
      case 't':
        out->push_back('\t');
        break;
      case 's':
        out->push_back(' ');
        break;
      case '\\':
        out->push_back('\\');
        break;
      case 'x': {
        if (i + 2 >= text.size())
          return false;
        std::string hex = text.substr(i + 1, 2);
        char* end = nullptr;
        long v = std::strtol(hex.c_str(), &end, 16);
        if (hex.size() != 2 || *end != 0)
          return false;
        out->push_back((char)v);
        i += 2;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<UartBackend> makeStdioBackend() {
  return std::make_unique<StdioBackend>();
}

std::unique_ptr<UartBackend> makePtyBackend(std::string* slavePath, std::string* error) {
  auto pty = std::make_unique<PtyBackend>();
  pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) {
    *error = std::string("cannot open a pseudo-terminal: ") + strerror(errno);
    return nullptr;
  }
  char name[128];
  if (ptsname_r(pty->master, name, sizeof name) != 0) {
    *error = std::string("cannot name the pseudo-terminal: ") + strerror(errno);
    return nullptr;
  }
  *slavePath = name;
  pty->slavePath = name;
  int on = 1;
  ioctl(pty->master, TIOCPKT, &on);
  pty->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty->slave >= 0) {
    // Raw like a serial adapter; terminal programs set their own mode anyway.
    termios t;
    if (tcgetattr(pty->slave, &t) == 0) {
      cfmakeraw(&t);
      cfsetspeed(&t, B115200);
      tcsetattr(pty->slave, TCSANOW, &t);
    }
  }
  pty->openWatch = inotify_init1(IN_CLOEXEC);
  if (pty->openWatch >= 0 && inotify_add_watch(pty->openWatch, name, IN_OPEN) < 0) {
    close(pty->openWatch);
    pty->openWatch = -1;
  }
  return pty;
}

std::unique_ptr<UartBackend> makeTcpBackend(const hostutil::HostPort& at, std::string* error) {
  auto tcp = std::make_unique<TcpBackend>();
  tcp->listener = hostutil::openSocket(at, SOCK_STREAM, hostutil::SocketRole::Listen, error);
  if (tcp->listener < 0)
    return nullptr;
  tcp->watch = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = tcp->listener;
  if (tcp->watch < 0 || epoll_ctl(tcp->watch, EPOLL_CTL_ADD, tcp->listener, &ev) != 0) {
    *error = std::string("cannot watch the TCP port: ") + strerror(errno);
    return nullptr;
  }
  return tcp;
}

std::unique_ptr<UartBackend> makeScriptBackend(const std::string& path, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the UART script " + path;
    return nullptr;
  }
  auto script = std::make_unique<ScriptBackend>();
  std::string line;
  int lineNo = 0;
  int64_t last = 0;
  while (std::getline(in, line)) {
    lineNo++;
    if (line.empty() || line[0] == '#')
      continue;
    // "<module time in ms> <bytes, with \r \n \t \s \\ \xHH escapes>"
    size_t space = line.find(' ');
    std::string timeText = line.substr(0, space);
    char* end = nullptr;
    double ms = std::strtod(timeText.c_str(), &end);
    std::string bytes;
    if (timeText.empty() || *end != 0 || ms < 0 ||
        !unescape(space == std::string::npos ? "" : line.substr(space + 1), &bytes)) {
      *error = path + ":" + std::to_string(lineNo) + ": expected '<ms> <bytes>'";
      return nullptr;
    }
    int64_t at = (int64_t)(ms * kNsPerMs);
    if (at < last) {
      *error = path + ":" + std::to_string(lineNo) + ": times must not go backwards";
      return nullptr;
    }
    last = at;
    script->chunks.push_back({at, bytes});
  }
  return script;
}

}  // namespace host

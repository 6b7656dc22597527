// The pin control channel (see control.h): one epoll descriptor in the
// platform's poll loop carries the listening socket and every connection, so
// the channel never blocks the module.
#include "control.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "chip.h"
#include "models.h"
#include "pins.h"

namespace host {
namespace {

// A client that lets this much output pile up is not reading: it is dropped.
constexpr size_t kMaxPendingOutput = size_t{64} * 1024;

// A pin number: one or two decimal digits, 0 to 23.
bool parsePin(const std::string& text, int* pin) {
  // The length limit comes first, so v stays below 100 and cannot overflow. A leading zero is
  // accepted ("07" gives 7), and on failure *pin keeps its old value.
  if (text.empty() || text.size() > 2)
    return false;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    v = v * 10 + (c - '0');
  }
  if (v >= GPIO_PIN_COUNT)
    return false;
  *pin = v;
  return true;
}

// Splits at single spaces; false for anything but printable ASCII words.
bool splitWords(const std::string& line, std::string words[3], int* count) {
  *count = 0;
  size_t i = 0;
  while (i < line.size()) {
    if (line[i] == ' ') {
      i++;
      continue;
    }
    // This is tested only where a new word starts, so spaces after the third word still pass and a
    // fourth word fails.
    if (*count == 3)
      return false;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') {
      unsigned char c = (unsigned char)line[i];
      // Through unsigned char, bytes from 0x80 up compare as large values whatever the sign of
      // char. A tab is refused here too, as only the space separates words.
      if (c < 0x21 || c > 0x7E)
        return false;
      i++;
    }
    words[(*count)++] = line.substr(start, i - start);
  }
  return true;
}

std::string levelWord(bool high) {
  return high ? "high" : "low";
}

// Input goes from onPollReady through readFrom and take to controlCommand; answers queue in out
// until flush hands them to the kernel. A slot whose fd is -1 is free. send, flush and readFrom
// can drop the client, which resets its slot in place: the pointer stays valid, but fd must be
// tested again before further use.
class ControlChannel : public Device {
 public:
  struct Client {
    int fd = -1;
    std::string in;
    std::string out;
    uint32_t watched = 0;
    bool overlong = false;  // discarding the rest of a line that was too long
  };

  std::string path;
  // Device and inode of the socket file as bound, by which controlClose recognises it.
  dev_t dev = 0;
  ino_t ino = 0;
  int epfd = -1;
  int listenFd = -1;
  Client clients[kControlMaxClients];

  // An epoll descriptor is itself pollable and turns readable when a descriptor registered in it
  // is ready, so clients come and go without the poll loop's set changing.
  int pollFd(short* events) override {
    *events = POLLIN;
    return epfd;
  }

  void onPollReady(short) override {
    epoll_event events[8];
    // The zero timeout keeps this from blocking. Eight entries hold everything that can be ready:
    // the listening socket and four clients.
    int n = epoll_wait(epfd, events, 8, 0);
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == listenFd) {
        acceptAll();
        continue;
      }
      // Handling an earlier event of this batch may have dropped this connection, so its slot is
      // looked up afresh.
      Client* c = find(fd);
      if (!c)
        continue;
      // Hang-ups and errors also go to read, which returns the end or the error after any bytes
      // still waiting.
      if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
        readFrom(c);
      if (c->fd >= 0 && (events[i].events & EPOLLOUT))
        flush(c);
    }
    // This counts as news for the idle hints, so firmware that looks idle gets another round
    // before it sleeps.
    noteActivity();
  }

  Client* find(int fd) {
    for (Client& c : clients) {
      if (c.fd == fd)
        return &c;
    }
    return nullptr;
  }

  void acceptAll() {
    for (;;) {
      int fd = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0)
        return;
      // Free slots carry fd -1, so this finds the first one. With four clients connected, a fifth
      // gets the error line and is closed.
      Client* c = find(-1);
      if (!c) {
        static const char kBusy[] = "error too many clients\n";
        ssize_t ignored = write(fd, kBusy, sizeof kBusy - 1);
        (void)ignored;
        close(fd);
        continue;
      }
      *c = Client{};
      c->fd = fd;
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      if (epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
        drop(c);
        continue;
      }
      readFrom(c);  // a client that wrote at once is served at once
    }
  }

  void drop(Client* c) {
    epoll_ctl(epfd, EPOLL_CTL_DEL, c->fd, nullptr);
    close(c->fd);
    *c = Client{};
  }

  void readFrom(Client* c) {
    char buf[512];
    for (;;) {
      ssize_t n = read(c->fd, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
        drop(c);
        return;
      }
      // Either nothing is left or a signal interrupted the read. The registration is
      // level-triggered, so unread bytes are reported again at the next poll.
      if (n < 0)
        break;
      for (ssize_t i = 0; i < n; i++) take(c, buf[i]);
      if (c->fd < 0)
        return;
    }
    flush(c);
  }

  void take(Client* c, char ch) {
    if (ch == '\n') {
      if (!c->overlong) {
        std::string line = c->in;
        if (!line.empty() && line.back() == '\r')
          line.pop_back();
        if (!line.empty())
          send(c, controlCommand(line, &c->watched) + "\n");
      }
      c->in.clear();
      c->overlong = false;
      return;
    }
    if (c->overlong)
      return;
    // The 65th byte without a line end makes the line too long, a '\r' included. The rest is
    // skipped up to the newline, so one long line gets one error.
    if (c->in.size() >= kControlMaxLine) {
      c->in.clear();
      c->overlong = true;
      send(c, "error line too long\n");
      return;
    }
    c->in += ch;
  }

  void send(Client* c, const std::string& text) {
    if (c->fd < 0)
      return;
    // Testing before appending keeps the queue within the limit, and a text is queued whole or not
    // at all.
    if (c->out.size() + text.size() > kMaxPendingOutput) {
      drop(c);
      return;
    }
    c->out += text;
  }

  void flush(Client* c) {
    while (c->fd >= 0 && !c->out.empty()) {
      // The :: picks the socket call over the member function. MSG_NOSIGNAL turns a write to a
      // closed peer into an error here, where SIGPIPE would by default end the process.
      ssize_t n = ::send(c->fd, c->out.data(), c->out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c->out.erase(0, (size_t)n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        break;
      } else {
        drop(c);
        return;
      }
    }
    if (c->fd < 0)
      return;
    epoll_event ev{};
    // EPOLLOUT is asked for only while output is left over: an idle socket is nearly always
    // writable and would keep the poll loop awake.
    ev.events = c->out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT;
    ev.data.fd = c->fd;
    epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev);
  }

  void pinChanged(int pin, bool level) {
    for (Client& c : clients) {
      if (c.fd >= 0 && (c.watched >> pin) & 1) {
        send(&c, controlEventLine(pin, level, nowNs()) + "\n");
        // Pin changes also arise outside onPollReady, so the line is sent now. If send dropped the
        // client, flush returns at once.
        flush(&c);
      }
    }
  }
};

ControlChannel* gChannel = nullptr;

void onPinChange(int pin, bool level) {
  if (gChannel)
    gChannel->pinChanged(pin, level);
}

}  // namespace

std::string controlCommand(const std::string& line, uint32_t* watched) {
  std::string w[3];
  int count = 0;
  if (line.size() > kControlMaxLine)
    return "error line too long";
  if (!splitWords(line, w, &count) || count == 0)
    return "error unknown command";
  int pin = 0;
  const std::string& cmd = w[0];
  if (cmd == "wake" && count == 1) {
    requestWake();
    return "ok";
  }
  bool onePin = cmd == "get" || cmd == "watch" || cmd == "unwatch";
  if (onePin || cmd == "drive") {
    // The count includes the command word: "get 5" has two words, "drive 5 high" three.
    if (count != (onePin ? 2 : 3))
      return "error " + cmd + " needs " + (onePin ? "N" : "N high|low");
    if (!parsePin(w[1], &pin))
      return "error pin must be 0 to 23";
  } else {
    return "error unknown command";
  }
  if (cmd == "get")
    return "pin " + std::to_string(pin) + " " + levelWord(gpioLevel(pin));
  if (cmd == "watch") {
    *watched |= 1u << pin;
    return "ok";
  }
  if (cmd == "unwatch") {
    *watched &= ~(1u << pin);
    return "ok";
  }
  bool high = w[2] == "high";
  if (!high && w[2] != "low")
    return "error level must be high or low";
  if (gpioConfig(pin) == GPIOCFG_OUT)
    return "error pin " + std::to_string(pin) + " is an output";
  if (pin == PIN_UART_RXD)
    return "error pin " + std::to_string(pin) + " is the UART receive line";
  gpioDrive(pin, high);
  return "ok";
}

std::string controlEventLine(int pin, bool high, int64_t nowNs) {
  char text[64];
  // Microseconds are cut off, not rounded: 1234567890 ns gives 1234 ms and a rest of 567890 ns,
  // printed as 1234.567.
  snprintf(text, sizeof text, "pin %d %s at %lld.%03lld", pin, high ? "high" : "low",
           (long long)(nowNs / kNsPerMs), (long long)(nowNs % kNsPerMs / 1000));
  return text;
}

bool controlOpen(const std::string& path, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    *error = "--control needs a path of 1 to " + std::to_string(sizeof addr.sun_path - 1) +
             " characters";
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (gChannel) {
    *error = "--control: the channel is already open";
    return false;
  }
  struct stat st;
  // lstat does not follow a symbolic link, so a link is refused as no socket, even one that points
  // to a socket.
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = "--control: " + path + " exists and is not a socket; not replacing it";
      return false;
    }
    // A socket someone still serves is not stale.
    int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool live = probe >= 0 && connect(probe, (sockaddr*)&addr, sizeof addr) == 0;
    if (probe >= 0)
      close(probe);
    if (live) {
      *error = "--control: " + path + " is in use by another process";
      return false;
    }
    // bind fails on a path that exists, so the stale file has to go first.
    unlink(path.c_str());
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = std::string("--control: socket: ") + strerror(errno);
    return false;
  }
  // Only the owner may drive the pins: the file is created 0600.
  mode_t old = umask(0177);
  // The umask holds for the whole process, so it is put back right after bind; errno is saved
  // before that for the message.
  int bound = bind(fd, (sockaddr*)&addr, sizeof addr);
  int bindErrno = errno;
  umask(old);
  if (bound != 0 || listen(fd, 4) != 0 || lstat(path.c_str(), &st) != 0) {
    *error = "--control: cannot listen on " + path + ": " + strerror(bound ? bindErrno : errno);
    close(fd);
    return false;
  }
  int epfd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (epfd < 0 || epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) {
    *error = std::string("--control: epoll: ") + strerror(errno);
    if (epfd >= 0)
      close(epfd);
    close(fd);
    unlink(path.c_str());
    return false;
  }
  gChannel = new ControlChannel;
  gChannel->path = path;
  gChannel->dev = st.st_dev;
  gChannel->ino = st.st_ino;
  gChannel->epfd = epfd;
  gChannel->listenFd = fd;
  // Registered only once every field is set, as the poll loop may use the device from here on.
  registerDevice(gChannel);
  gpioSetChangeHook(onPinChange);
  return true;
}

void controlClose() {
  if (!gChannel)
    return;
  // The hook and the device go first, so that neither a pin change nor the poll loop reaches the
  // channel while it is taken down.
  gpioSetChangeHook(nullptr);
  unregisterDevice(gChannel);
  for (ControlChannel::Client& c : gChannel->clients) {
    if (c.fd >= 0)
      gChannel->flush(&c);
    // The last flush may itself have dropped the client and closed its descriptor, hence the
    // second test.
    if (c.fd >= 0)
      close(c.fd);
  }
  close(gChannel->listenFd);
  close(gChannel->epfd);
  struct stat st;
  const char* path = gChannel->path.c_str();
  if (lstat(path, &st) == 0 && st.st_dev == gChannel->dev && st.st_ino == gChannel->ino) {
    unlink(path);
  }
  delete gChannel;
  gChannel = nullptr;
}

}  // namespace host

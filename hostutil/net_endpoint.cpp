/*
 * Turns endpoint text into a host and port and opens sockets for it. parseHostPort fills a
 * HostPort, which openSocket resolves and tries address by address, using toString to name the
 * endpoint in its error. openLocalSocket takes a plain name instead and needs no resolving. Both
 * openers return a descriptor the caller must close, or -1 with nothing left open.
 */
#include "net_endpoint.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace hostutil {

// Text without a colon is a port alone and keeps defaultHost. *out is written only once everything
// has passed, so a failure leaves it untouched.
bool parseHostPort(const std::string& text, const std::string& defaultHost, HostPort* out,
                   std::string* need) {
  std::string host = defaultHost;
  std::string port = text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      *need = "a ']:PORT' after a bracketed IPv6 address";
      return false;
    }
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
      host = text.substr(0, colon);
      port = text.substr(colon + 1);
      // The split is at the last colon, so a bare "::1:80" leaves the host "::1"; a colon still in
      // the host means the brackets are missing.
      if (host.find(':') != std::string::npos) {
        *need = "an IPv6 host in brackets, as [::1]:PORT";
        return false;
      }
    }
  }
  if (host.empty()) {
    *need = "a host before the ':' (or the port alone)";
    return false;
  }
  char* end = nullptr;
  long number = strtol(port.c_str(), &end, 10);
  // The empty check is needed because strtol stops at the terminator there too, as after a good
  // number. "80x" fails on the leftover x.
  if (port.empty() || *end != 0 || number < 1 || number > 65535) {
    *need = "a port from 1 to 65535";
    return false;
  }
  out->host = host;
  out->port = (uint16_t)number;
  return true;
}

std::string toString(const HostPort& at) {
  bool v6 = at.host.find(':') != std::string::npos;
  return (v6 ? "[" + at.host + "]" : at.host) + ":" + std::to_string(at.port);
}

int openSocket(const HostPort& at, int type, SocketRole role, std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = type;
  hints.ai_flags = AI_NUMERICSERV | (role == SocketRole::Connect ? 0 : AI_PASSIVE);
  addrinfo* res = nullptr;
  std::string portText = std::to_string(at.port);
  int rc = getaddrinfo(at.host.c_str(), portText.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "cannot resolve " + at.host + ": " + gai_strerror(rc);
    return -1;
  }
  int fd = -1;
  int lastError = 0;
  for (addrinfo* ai = res; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      lastError = errno;
      continue;
    }
    bool ok = false;
    if (role == SocketRole::Connect) {
      // For a datagram socket this only sets the peer, so it succeeds without showing that anyone
      // is there.
      ok = connect(fd, ai->ai_addr, ai->ai_addrlen) == 0;
    } else {
      if (role == SocketRole::Listen) {
        int one = 1;
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      }
      ok = bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 &&
           (role != SocketRole::Listen || listen(fd, 1) == 0);
    }
    if (!ok) {
      // Saved before close, which may overwrite errno. Only the last failed address is reported.
      lastError = errno;
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) {
    const char* verb = role == SocketRole::Connect ? "reach"
                       : role == SocketRole::Bind  ? "bind"
                                                   : "listen on";
    *error = std::string("cannot ") + verb + " " + toString(at) + ": " + strerror(lastError);
  }
  return fd;
}

int openLocalSocket(const std::string& name, SocketRole role) {
  sockaddr_un addr{};
  // The extra byte is the leading NUL, which takes up one position of sun_path.
  if (name.size() + 1 > sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path + 1, name.data(), name.size());  // abstract: sun_path[0] is NUL
  // An abstract name is delimited by this length, not by a terminator; passing sizeof addr would
  // make the trailing zeros part of the name.
  socklen_t length = (socklen_t)(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return -1;
  bool ok = role == SocketRole::Listen
                ? bind(fd, (sockaddr*)&addr, length) == 0 && listen(fd, SOMAXCONN) == 0
                : connect(fd, (sockaddr*)&addr, length) == 0;
  if (!ok) {
    // close may change errno, which callers read to learn why the open failed.
    int why = errno;
    close(fd);
    errno = why;
    return -1;
  }
  return fd;
}

}  // namespace hostutil

// HOST:PORT as the node program and the air medium read it, and the sockets
// opened on it (loopback only).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "net_endpoint.h"

namespace {

using hostutil::HostPort;

TEST(HostPort, ReadsPortHostAndBracketedIpv6) {
  struct Case {
    const char* text;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"17754", "127.0.0.1", 17754},         {"localhost:1", "localhost", 1},
      {"10.0.0.7:65535", "10.0.0.7", 65535}, {"[::1]:17754", "::1", 17754},
      {"[fe80::1%lo]:9", "fe80::1%lo", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HostPort at;
    std::string need;
    ASSERT_TRUE(hostutil::parseHostPort(c.text, "127.0.0.1", &at, &need)) << need;
    EXPECT_EQ(at.host, c.host);
    EXPECT_EQ(at.port, c.port);
  }
  // toString has to put the brackets back: without them the text would be "::1:17754", which the
  // parser refuses.
  EXPECT_EQ(hostutil::toString({"::1", 17754}), "[::1]:17754");
  EXPECT_EQ(hostutil::toString({"localhost", 9}), "localhost:9");
}

TEST(HostPort, SaysWhatIsMissing) {
  struct Case {
    const char* text;
    const char* need;
  } cases[] = {
      {"", "a port from 1 to 65535"},
      {"0", "a port from 1 to 65535"},
      {"65536", "a port from 1 to 65535"},
      {"host:", "a port from 1 to 65535"},
      {"host:12x", "a port from 1 to 65535"},
      {":17754", "a host before the ':' (or the port alone)"},
      {"[]:17754", "a host before the ':' (or the port alone)"},
      {"[::1]", "a ']:PORT' after a bracketed IPv6 address"},
      {"[::1]17754", "a ']:PORT' after a bracketed IPv6 address"},
      {"[::1:17754", "a ']:PORT' after a bracketed IPv6 address"},
      {"::1:17754", "an IPv6 host in brackets, as [::1]:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    HostPort at;
    // A fresh string for each case, so that text left by an earlier refusal cannot satisfy the
    // comparison.
    std::string need;
    EXPECT_FALSE(hostutil::parseHostPort(c.text, "127.0.0.1", &at, &need));
    EXPECT_EQ(need, c.need);
  }
}

// Reads back the port the kernel chose for a socket bound to port 0. The descriptor must be a
// bound internet socket; sin_port is in network byte order, hence ntohs.
uint16_t boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t length = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

TEST(OpenSocket, BindsConnectsAndListensOnLoopback) {
  std::string error;
  int server =
      hostutil::openSocket({"127.0.0.1", 0}, SOCK_DGRAM, hostutil::SocketRole::Bind, &error);
  ASSERT_GE(server, 0) << error;
  // The client and the repeated bind below need the real port, since the server asked for port 0.
  HostPort at{"127.0.0.1", boundPort(server)};
  int client = hostutil::openSocket(at, SOCK_DGRAM, hostutil::SocketRole::Connect, &error);
  ASSERT_GE(client, 0) << error;
  ASSERT_EQ(send(client, "zep", 3, 0), 3);
  char buffer[8];
  pollfd ready{server, POLLIN, 0};
  // Waits up to five seconds for the datagram, so the non-blocking recv that follows finds it
  // already queued.
  ASSERT_EQ(poll(&ready, 1, 5000), 1);
  EXPECT_EQ(recv(server, buffer, sizeof buffer, MSG_DONTWAIT), 3);

  // The same address twice: the second bind fails and says where.
  int again = hostutil::openSocket(at, SOCK_DGRAM, hostutil::SocketRole::Bind, &error);
  EXPECT_LT(again, 0);
  // rfind with position 0 matches only at the start of the string; the text after the last colon
  // is left open.
  EXPECT_EQ(error.rfind("cannot bind 127.0.0.1:" + std::to_string(at.port) + ": ", 0), 0u) << error;

  int listener =
      hostutil::openSocket({"127.0.0.1", 0}, SOCK_STREAM, hostutil::SocketRole::Listen, &error);
  ASSERT_GE(listener, 0) << error;
  int listening = 0;
  socklen_t size = sizeof listening;
  // SO_ACCEPTCONN reads 1 only after listen(), which tells the Listen role from a mere bind.
  ASSERT_EQ(getsockopt(listener, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size), 0);
  EXPECT_EQ(listening, 1);

  for (int fd : {server, client, listener}) close(fd);
}

}  // namespace

// Network endpoints on the command line and the sockets behind them, for the
// node program and the air medium.
#pragma once

#include <cstdint>
#include <string>

namespace hostutil {

struct HostPort {
  std::string host;  // a name or an address, IPv6 without brackets
  uint16_t port = 0;
};

// Reads "PORT", "HOST:PORT" or "[IPv6]:PORT"; without a host, defaultHost.
// False with *need saying what was missing, as in "... needs <need>".
bool parseHostPort(const std::string& text, const std::string& defaultHost, HostPort* out,
                   std::string* need);
// "HOST:PORT", an IPv6 address in brackets.
std::string toString(const HostPort& at);

enum class SocketRole {
  Connect,  // a client: the kernel passes only the peer's datagrams
  Bind,     // a datagram server
  Listen,   // a stream server for one client at a time
};
// Opens a non-blocking, close-on-exec socket of the type (SOCK_DGRAM,
// SOCK_STREAM) on the first address of `at` where the role succeeds. -1 with
// *error on failure.
int openSocket(const HostPort& at, int type, SocketRole role, std::string* error);
// A blocking, close-on-exec stream socket in the abstract Unix namespace (no
// file), connected to name (Connect) or listening on it (Listen). -1 on
// failure, errno telling why (EADDRINUSE: another process holds the name).
int openLocalSocket(const std::string& name, SocketRole role);

}  // namespace hostutil

// kestrelwaves-air: the air medium between emulated modules. Modules send
// their frames as ZEP version 2 datagrams over UDP; the air forwards each to
// the modules on the same channel that hear the sender, with the link's RSSI
// in the LQI byte, and can write every frame to a pcap capture.
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "command_line.h"
#include "medium.h"
#include "monotonic_clock.h"
#include "net_endpoint.h"
#include "pcap.h"
#include "virtual_air.h"
#include "virtual_time.h"

namespace {

constexpr const char* kProgram = "kestrelwaves-air";
// Carries signals into the poll loop: the handler writes to end 1, the loop reads from end 0. Both
// ends stay -1 until main creates the pipe, which must happen before the handler is installed.
int gSignalPipe[2] = {-1, -1};

// Only passes the signal's number on as one byte, because a handler may call little more than
// write; reports and files are left to the main loop. If the non-blocking pipe is full, the byte
// is dropped and the handler still returns at once.
void onSignal(int signal) {
  char c = (char)signal;
  ssize_t ignored = write(gSignalPipe[1], &c, 1);
  (void)ignored;
}

// The air's socket: datagrams from every module, on the address to listen on.
int openAirSocket(const std::string& bind, int port, std::string* bound, std::string* error) {
  int fd =
      hostutil::openSocket({bind, (uint16_t)port}, SOCK_DGRAM, hostutil::SocketRole::Bind, error);
  if (fd < 0)
    return -1;
  // Asks the kernel for the address really bound: with port 0 it has just picked a free port, and
  // the caller prints this one.
  air::Endpoint self;
  self.length = sizeof self.addr;
  getsockname(fd, (sockaddr*)&self.addr, &self.length);
  *bound = self.key();
  // Room for bursts from many modules.
  int size = 1 << 20;
  // The results are not checked, since smaller buffers only make loss under bursts more likely.
  // Linux caps the size at its own limit without failing the call.
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

// The most messages one sendmmsg takes (the kernel's UIO_MAXIOV).
constexpr size_t kMaxBatch = 1024;

// Sends a frame's copies (or an answer) in as few system calls as the kernel
// allows; returns the calls made. A copy that cannot go (a full socket buffer)
// is loss on the air: the rest still go.
size_t sendAll(int fd, const std::vector<air::Outgoing>& out, std::vector<mmsghdr>* headers,
               std::vector<iovec>* pieces) {
  // The caller keeps both vectors between calls so that their memory is reused. assign zeroes
  // every header, leaving nothing of the previous batch, and both vectors get their full size
  // before the loop stores pointers into pieces, which a later reallocation would leave dangling.
  headers->assign(out.size(), mmsghdr{});
  pieces->resize(out.size());
  for (size_t i = 0; i < out.size(); i++) {
    (*pieces)[i] = {(void*)out[i].datagram.data(), out[i].datagram.size()};
    msghdr& h = (*headers)[i].msg_hdr;
    h.msg_name = (void*)&out[i].to.addr;
    h.msg_namelen = out[i].to.length;
    h.msg_iov = &(*pieces)[i];
    h.msg_iovlen = 1;
  }
  size_t calls = 0;
  for (size_t next = 0; next < out.size();) {
    size_t count = std::min<size_t>(out.size() - next, kMaxBatch);
    // sendmmsg stops at the first message that fails and returns how many went before it, or -1 if
    // that was the first. With three copies of which the second fails, the calls return 1, -1 and
    // 1: three calls, and the third copy still goes. An empty list makes no call.
    int sent = sendmmsg(fd, headers->data() + next, (unsigned)count, MSG_DONTWAIT);
    calls++;
    next += sent > 0 ? (size_t)sent : 1;  // past the one that failed
  }
  return calls;
}

}  // namespace

// Reads the options, loads the topology and opens the capture for either clock, then splits:
// virtual time is handed whole to air::runVirtual, while real time runs the poll loop below until
// SIGINT or SIGTERM. Exit code 0 of the real-time path means that the link statistics, if asked
// for, were written as well.
int main(int argc, char** argv) {
  CLI::App app{
      "kestrelwaves-air: the air medium that carries frames between emulated modules "
      "(ZEP version 2 over UDP)."};
  int port = zep::kDefaultPort;
  std::string bind = "127.0.0.1";
  std::string topologyFile;
  std::string pcapFile;
  uint64_t seed = 0;
  bool seedGiven = false;
  app.add_option("--port", port, "UDP port (0: any free port, printed at start)")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--bind", bind, "address to listen on (an IPv6 address with or without brackets)")
      ->capture_default_str();
  app.add_option("--topology", topologyFile,
                 "links, one a line: 'A B RSSI [LOSS]' both ways, 'A > B RSSI [LOSS]' one way, "
                 "A and B node numbers or senders by HOST:PORT; without it (default) every "
                 "module hears every other at -40 dBm");
  app.add_option("--pcap", pcapFile, "write every frame to this capture (default: no capture)");
  std::string pcapForm = "frames";
  app.add_option("--pcap-form", pcapForm,
                 "frames: IEEE 802.15.4 with FCS (link type 195); zep: each transmission as its "
                 "ZEP datagram in raw IPv4 (link type 228), the device ID its transmitter")
      ->check(CLI::IsMember({"frames", "zep"}))
      ->capture_default_str();
  std::string linksFile;
  app.add_option("--link-stats", linksFile,
                 "at the end, write per link (transmitter to receiver) the frames heard, lost "
                 "and collided and the sum of the heard ones' RSSI to this file, tab-separated "
                 "(SIGUSR2: now, and the statistics)");
  // The callback runs only when the option is present, which tells an explicit --seed 0 from no
  // seed at all.
  app.add_option("--seed", seed, "seed of the loss draws (default: random)")
      ->each([&](const std::string&) { seedGiven = true; });
  std::string clock = "real";
  air::VirtualRun virtualRun;
  std::string speed = "max";
  app.add_option("--clock", clock,
                 "real: frames as they come (ZEP over UDP); virtual: the time master of a network "
                 "in virtual time (modules join over TCP on the port)")
      ->check(CLI::IsMember({"real", "virtual"}))
      ->capture_default_str();
  app.add_option("--modules", virtualRun.modules,
                 "virtual time: the number of modules the run waits for")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  // The upper limit, 2^42 ms, is about 4.4e18 ns, under half of what a signed 64-bit count holds.
  app.add_option("--run-for", virtualRun.runForMs,
                 "virtual time: end the run, every module with it, after MS milliseconds of "
                 "module time (default: until a module leaves)")
      ->check(CLI::Range(INT64_C(1), INT64_C(1) << 42));  // far from overflow in ns
  app.add_option("--speed", speed,
                 "virtual time: module time per wall-clock time, FACTOR (1: as a person sees it) "
                 "or max")
      ->capture_default_str();
  double grantTimeout = 60;
  app.add_option("--grant-timeout", grantTimeout,
                 "virtual time: seconds of wall-clock time a module has to answer a grant, or to "
                 "end after the last one, before the run ends naming it (0: no limit)")
      ->check(CLI::Range(0.0, 86400.0))
      ->capture_default_str();
  // For tests: a run's outputs do not depend on which modules a round grants.
  std::string grants = "needed";
  // The empty group keeps this option out of the help text.
  app.add_option("--grant-rounds", grants, "")
      ->check(CLI::IsMember({"needed", "everyone", "halved"}))
      ->group("");
  cli::parse(app, kProgram, argc, argv);
  // An IPv6 address may come in brackets, but the socket code is given it bare: [::1] becomes ::1.
  if (bind.size() >= 2 && bind.front() == '[' && bind.back() == ']')
    bind = bind.substr(1, bind.size() - 2);

  air::Topology topology;
  std::string error;
  if (!topologyFile.empty()) {
    // Tested apart from load so that an unreadable file is reported as a setup error with its
    // errno text, and bad contents as a usage error.
    if (access(topologyFile.c_str(), R_OK) != 0)
      cli::setupError(kProgram, "cannot read " + topologyFile + ": " + strerror(errno));
    if (!topology.load(topologyFile, &error))
      cli::usageError(kProgram, error);
  }
  if (!seedGiven)
    seed = std::random_device{}();
  air::PcapWriter pcap;
  air::PcapWriter::Form form =
      pcapForm == "zep" ? air::PcapWriter::Form::Zep : air::PcapWriter::Form::Frames;
  if (!pcapFile.empty() && !pcap.open(pcapFile, form, &error))
    cli::setupError(kProgram, error);
  if (clock == "virtual") {
    if (speed != "max") {
      char* end = nullptr;
      virtualRun.speed = strtod(speed.c_str(), &end);
      // strtod stops at the first character it cannot use, so 2x leaves end at the x and is
      // refused. Writing the test as not above 0 also refuses NaN, which compares false with
      // everything.
      if (speed.empty() || *end != 0 || !(virtualRun.speed > 0))
        cli::usageError(kProgram, "--speed needs a factor above 0 or max, got '" + speed + "'");
    }
    // Rounded up because 0 means no limit: a timeout of 0.0004 s becomes 1 ms, not 0.
    virtualRun.timeoutMs = (int64_t)std::ceil(grantTimeout * 1000);
    virtualRun.grants = grants == "everyone" ? air::VirtualRun::Grants::Everyone
                        : grants == "halved" ? air::VirtualRun::Grants::Halved
                                             : air::VirtualRun::Grants::Needed;
    virtualRun.bind = bind;
    virtualRun.port = port;
    if (const char* token = getenv(vtime::kTokenVariable))
      virtualRun.token = token;
    // Checked here, before the run starts waiting for modules. An unset variable leaves the token
    // as it was.
    if (virtualRun.token.size() > vtime::kMaxToken) {
      fprintf(stderr, "kestrelwaves-air: %s is longer than %zu characters\n", vtime::kTokenVariable,
              vtime::kMaxToken);
      return 2;
    }
    virtualRun.linksFile = linksFile;
    // Replaces the random seed drawn above, which is meant for real time only.
    if (!seedGiven)
      seed = 0;  // a run is a function of the network, the seed and the scripts
    if (topology.namesAddresses())
      fprintf(stderr,
              "kestrelwaves-air: the topology's links of senders by address apply to other ZEP "
              "software, which a run in virtual time has none of\n");
    // A signal ends the air at once; the modules then end for want of it.
    return air::runVirtual(virtualRun, topology, seed, &pcap);
  }
  std::string bound;
  int fd = openAirSocket(bind, port, &bound, &error);
  if (fd < 0)
    cli::setupError(kProgram, error);

  // Must come before the sigaction calls, or an early signal would be written to descriptor -1.
  // Non-blocking matters at both ends: the handler cannot hang, and the loop that drains the pipe
  // stops when it is empty.
  if (pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
    return 1;
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  // Interrupted calls such as a write to stderr are resumed. poll is not resumed even so, hence
  // the EINTR test in the loop.
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  sigaction(SIGUSR2, &sa, nullptr);

  air::Medium medium(topology, seed);
  medium.onLog = [](const std::string& line) {
    fprintf(stderr, "%s: %s\n", kProgram, line.c_str());
    fflush(stderr);
  };
  // The callback holds pcap by reference; pcap is declared before medium and so outlives it.
  if (pcap.isOpen())
    medium.onFrame = [&](const std::vector<uint8_t>& psdu, uint16_t node, uint8_t channel) {
      pcap.write(psdu, node, channel);
    };
  // Printed once the socket is bound and the handlers are in place, so a script that waits for
  // this line can send frames and signals straight away.
  fprintf(stderr, "kestrelwaves-air: listening on %s (ZEP v2), %s\n", bound.c_str(),
          topology.fromFile() ? (std::to_string(topology.size()) + " links").c_str()
                              : "every module hears every other");
  fflush(stderr);

  const int64_t start = hostutil::monotonicNs();
  int64_t nextExpiry = start + 1000000000;
  std::vector<air::Outgoing> out;
  std::vector<mmsghdr> headers;
  std::vector<iovec> pieces;
  uint64_t datagramsSent = 0, sendCalls = 0;
  uint8_t buffer[2048];
  bool running = true;
  while (running) {
    // Built anew in each pass so that revents starts at 0. After an interrupted poll both branches
    // are then skipped, and the next poll finds the byte the handler wrote.
    pollfd fds[2] = {{fd, POLLIN, 0}, {gSignalPipe[0], POLLIN, 0}};
    // The timeout of one second lets the expiry below run even when no frames arrive.
    int ready = poll(fds, 2, 1000);
    if (ready < 0 && errno != EINTR)
      break;
    if (fds[1].revents) {
      char c;
      // Signals that piled up are taken one by one, each with its own report.
      while (read(gSignalPipe[0], &c, 1) == 1) {
        // Before the report that follows: whoever waits for it finds them whole.
        if (c == SIGUSR2 && !linksFile.empty() &&
            !air::writeLinkCounts(linksFile, medium.links(), medium.topology(), &error))
          fprintf(stderr, "%s: the link statistics: %s\n", kProgram, error.c_str());
        double seconds = (double)(hostutil::monotonicNs() - start) / 1e9;
        char sent[96];
        snprintf(sent, sizeof sent, "  datagrams sent: %llu in %llu system calls\n",
                 (unsigned long long)datagramsSent, (unsigned long long)sendCalls);
        fputs((medium.report(seconds) + sent).c_str(), stderr);  // one report, whole
        fflush(stderr);
        // SIGINT and SIGTERM end the loop only after the rest of this pass, so frames already
        // waiting may still be forwarded and counted in the link statistics written at the end.
        if (c != SIGUSR1 && c != SIGUSR2)
          running = false;
      }
    }
    if (fds[0].revents & POLLIN) {
      // The limit gives signals and expiry their turn when frames arrive without a pause; what is
      // left waits in the socket for the next pass.
      for (int burst = 0; burst < 256; burst++) {
        air::Endpoint from;
        // recvfrom overwrites the length with that of the sender's address, so it needs the full
        // size again before each call.
        from.length = sizeof from.addr;
        ssize_t n =
            recvfrom(fd, buffer, sizeof buffer, MSG_DONTWAIT, (sockaddr*)&from.addr, &from.length);
        if (n < 0)
          break;
        // receive is handed the same vector for every datagram; without the clear, copies of the
        // previous one could go out again.
        out.clear();
        medium.receive(buffer, (size_t)n, from, hostutil::monotonicNs(), &out);
        sendCalls += sendAll(fd, out, &headers, &pieces);
        datagramsSent += out.size();
      }
    }
    int64_t now = hostutil::monotonicNs();
    if (now >= nextExpiry) {
      medium.expire(now);
      // Counted from now rather than from the previous deadline, so a late pass causes one expiry
      // and no series of them to catch up.
      nextExpiry = now + 1000000000;
    }
  }
  close(fd);
  // Also reached when poll fails, so the counts gathered until then are kept. A failed write ends
  // the program with 1 here, whereas after SIGUSR2 it is only reported and the air carries on.
  if (!linksFile.empty() &&
      !air::writeLinkCounts(linksFile, medium.links(), medium.topology(), &error)) {
    fprintf(stderr, "%s: the link statistics: %s\n", kProgram, error.c_str());
    return 1;
  }
  return 0;
}

// kestrelwaves: one emulated module per process.
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>

#include "command_line.h"
#include "control.h"
#include "air_clock.h"
#include "host.h"
#include "models.h"
#include "net_endpoint.h"

int kwFirmwareMain(void);

namespace {

std::string gLinkPath;   // --uart pty:LINK, once the link is ours
std::string gSlavePath;  // the pseudo-terminal it points to
int gLinkLock = -1;      // LINK.lock, held while the module owns its link

volatile sig_atomic_t gStopSignal = 0;  // a stop signal came, maybe before power-on

void onSignal(int signal) {
  if (signal == SIGUSR1) {
    host::requestWake();
  } else {
    gStopSignal = 1;
    host::requestStop();
  }
}

bool parseEui64(const std::string& text, uint8_t out[8]) {
  if (text.size() != 16)
    return false;
  for (size_t i = 0; i < 8; i++) {
    char pair[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    if (!isxdigit((unsigned char)pair[0]) || !isxdigit((unsigned char)pair[1]))
      return false;
    out[i] = (uint8_t)strtoul(pair, &end, 16);
  }
  return true;
}

// A whole number from lo to hi, with a message that says so.
CLI::Validator wholeNumber(long long lo, long long hi, const std::string& range) {
  return CLI::Validator(
      [=](std::string& text) {
        char* end = nullptr;
        errno = 0;
        long long v = strtoll(text.c_str(), &end, 10);
        if (text.empty() || *end != 0 || errno != 0 || v < lo || v > hi) {
          return "needs " + range + ", got '" + text + "'";
        }
        return std::string();
      },
      "", "");
}

constexpr const char* kProgram = "kestrelwaves";

[[noreturn]] void usageError(const std::string& message) {
  cli::usageError(kProgram, message);
}

void removeLink();

// A set-up failure at run time: one line, and status 1.
[[noreturn]] void setupError(const std::string& message) {
  removeLink();
  cli::setupError(kProgram, message);
}

std::string linkTarget(const std::string& link) {
  char target[PATH_MAX];
  ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  return n > 0 ? std::string(target, (size_t)n) : std::string();
}

std::string lockPath(const std::string& link) {
  return link + ".lock";
}

// Takes LINK.lock, which a module holds while it owns the link: a link whose
// pseudo-terminal number another program has taken since its module died is
// stale all the same. True when the lock file was there before and nobody
// held it: a module of ours had the link and is gone. A running module that
// holds it keeps it, and a lock that cannot be had (a folder others own)
// leaves the link judged as before.
bool lockLink(const std::string& link) {
  const std::string path = lockPath(link);
  for (int attempt = 0; attempt < 3; attempt++) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    bool created = fd >= 0;
    if (!created && errno == EEXIST)
      fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
      if (errno == ENOENT)
        continue;  // its owner removed it meanwhile
      return false;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      close(fd);
      return false;
    }
    // Only the file still at the path counts: an owner that ends removes it.
    struct stat mine, there;
    if (fstat(fd, &mine) == 0 && stat(path.c_str(), &there) == 0 && mine.st_dev == there.st_dev &&
        mine.st_ino == there.st_ino) {
      gLinkLock = fd;
      return !created;
    }
    close(fd);
  }
  return false;
}

void unlockLink(const std::string& link) {
  if (gLinkLock < 0)
    return;
  unlink(lockPath(link).c_str());  // while it is held: a newcomer sees it gone
  close(gLinkLock);
  gLinkLock = -1;
}

// Points link at our pseudo-terminal. A link to a pseudo-terminal that still
// exists belongs to a running module (or another program) and is left alone,
// unless its lock says that the module which made it is gone (stale: the
// pseudo-terminal's number has been taken again); a link to one that is gone
// is stale and replaced.
bool claimLink(const std::string& link, const std::string& slave, bool stale, std::string* error) {
  for (int attempt = 0; attempt < 2; attempt++) {
    if (symlink(slave.c_str(), link.c_str()) == 0)
      return true;
    if (errno != EEXIST)
      break;
    struct stat st;
    if (lstat(link.c_str(), &st) != 0)
      continue;  // gone meanwhile: try again
    if (!S_ISLNK(st.st_mode)) {
      *error = link + " exists and is not a link; remove it or choose another link";
      return false;
    }
    struct stat tst;
    if (!stale && stat(link.c_str(), &tst) == 0 && S_ISCHR(tst.st_mode)) {
      *error = link;
      *error += " points to " + linkTarget(link);
      *error += ", a pseudo-terminal in use (another module?); choose another link";
      return false;
    }
    unlink(link.c_str());
  }
  *error = "cannot link " + link + " to " + slave + ": " + strerror(errno);
  return false;
}

// Removes what the run put in the file system: the control socket and the pty
// link, if it still points to our pseudo-terminal.
void removeLink() {
  host::controlClose();
  if (gLinkPath.empty())
    return;
  if (linkTarget(gLinkPath) == gSlavePath)
    unlink(gLinkPath.c_str());
  unlockLink(gLinkPath);
  gLinkPath.clear();
}

}  // namespace

int main(int argc, char** argv) try {
  CLI::App app{"Kestrelwaves: one emulated radio modem module, its UART on a serial endpoint."};
  int node = 1;
  std::string uart = "pty";
  std::string configPin = "high";
  std::string flashFile;
  std::string eui64Text;
  std::string clock = "real";
  int64_t runForMs = -1;
  std::string uartScript;
  std::string uartTimes;
  bool waitForHost = false;
  std::string airWhere;
  std::string addressFilter = "relay";
  std::string controlPath;
  app.add_option("--node", node, "node number, 1 to 65535")
      ->capture_default_str()
      ->check(wholeNumber(1, 65535, "a node number from 1 to 65535"));
  app.add_option("--uart", uart, "UART endpoint: stdio | pty[:LINK] | tcp:[HOST:]PORT")
      ->capture_default_str();
  app.add_option("--config-pin", configPin, "level of the configuration-enable pin: high|low")
      ->capture_default_str()
      ->check(CLI::IsMember({"high", "low"}));
  app.add_option("--flash", flashFile, "flash file (default kestrelwaves-node<N>.flash)");
  app.add_option("--eui64", eui64Text,
                 "EUI-64 as 16 hexadecimal digits (default 024B57000000 and the node number in 4 "
                 "hexadecimal digits)");
  app.add_option("--clock", clock, "module clock: real|virtual")
      ->capture_default_str()
      ->check(CLI::IsMember({"real", "virtual"}));
  app.add_option("--run-for", runForMs,
                 "end after MS milliseconds of module time (default: run until stopped)")
      ->check(wholeNumber(0, INT64_MAX / host::kNsPerMs, "milliseconds, 0 or more"));
  app.add_option("--uart-script", uartScript,
                 "timed UART input: lines '<ms> <bytes>' with \\r \\n \\t \\s \\\\ \\xHH escapes "
                 "(default: the endpoint's input)");
  app.add_option("--uart-times", uartTimes,
                 "write a line per piece of UART output to this file: the bytes written so far "
                 "and the module time in ms at which the piece's last byte left the line");
  app.add_flag(
      "--wait-for-host", waitForHost,
      "power the module on only once a host has opened its pty or TCP port (default: at once)");
  app.add_option("--air", airWhere,
                 "air medium: [HOST:]PORT | none (default 127.0.0.1:17754; in virtual time none, "
                 "or the port of an air that is the time master)");
  app.add_option("--address-filter", addressFilter,
                 "frames for other addresses of the own PAN: relay (passed up, not acknowledged) "
                 "| strict (dropped)")
      ->capture_default_str()
      ->check(CLI::IsMember({"strict", "relay"}));
  app.add_option("--control", controlPath,
                 "pin control socket (Unix domain, 0600): get N | drive N high|low | wake | "
                 "watch N (default: none)");
  cli::parse(app, kProgram, argc, argv);

  host::Config config;
  config.node = node;
  config.clock = clock == "virtual" ? host::ClockMode::Virtual : host::ClockMode::Real;
  config.configPinHigh = configPin == "high";
  config.eui64[6] = (uint8_t)(node >> 8);
  config.eui64[7] = (uint8_t)node;
  if (!eui64Text.empty() && !parseEui64(eui64Text, config.eui64)) {
    usageError("--eui64 needs 16 hexadecimal digits, got '" + eui64Text + "'");
  }
  config.strictAddressFilter = addressFilter == "strict";
  if (airWhere.empty())
    airWhere = config.clock == host::ClockMode::Real ? "127.0.0.1:17754" : "none";
  if (flashFile.empty())
    flashFile = "kestrelwaves-node" + std::to_string(node) + ".flash";

  // Everything the command line says is checked before anything is created.
  enum class Uart { Stdio, Pty, Tcp } kind;
  std::string link;
  hostutil::HostPort tcpAt;
  std::string need;
  if (uart == "stdio") {
    kind = Uart::Stdio;
  } else if (uart == "pty" || uart.rfind("pty:", 0) == 0) {
    kind = Uart::Pty;
    link = uart.size() > 4 ? uart.substr(4) : "";
  } else if (uart.rfind("tcp:", 0) == 0) {
    kind = Uart::Tcp;
    if (!hostutil::parseHostPort(uart.substr(4), "127.0.0.1", &tcpAt, &need))
      usageError("--uart tcp needs tcp:[HOST:]PORT with " + need + ", got '" + uart + "'");
  } else {
    usageError("--uart must be stdio, pty[:LINK] or tcp:[HOST:]PORT, got '" + uart + "'");
  }
  hostutil::HostPort airAt;
  if (airWhere != "none" && !hostutil::parseHostPort(airWhere, "127.0.0.1", &airAt, &need))
    usageError("--air needs [HOST:]PORT or none, with " + need + ", got '" + airWhere + "'");
  std::string error;
  std::unique_ptr<host::UartBackend> script;
  if (!uartScript.empty()) {
    if (access(uartScript.c_str(), R_OK) != 0)
      setupError("cannot read the UART script " + uartScript + ": " + strerror(errno));
    script = host::makeScriptBackend(uartScript, &error);
    if (!script)
      usageError(error);
  }
  FILE* times = nullptr;  // open for the whole run: the process's to close
  if (!uartTimes.empty() && !(times = fopen(uartTimes.c_str(), "w")))
    setupError("cannot write the UART times " + uartTimes + ": " + strerror(errno));

  // Before anything is created, so that a stop signal always ends the run cleanly.
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);
  sigaction(SIGQUIT, &sa, nullptr);
  sigaction(SIGUSR1, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // A write beyond the file size limit is a flash error to report, not a reason to die.
  signal(SIGXFSZ, SIG_IGN);

  std::unique_ptr<host::UartBackend> backend;
  std::string hostOpens;  // what --wait-for-host waits for
  if (kind == Uart::Stdio) {
    backend = host::makeStdioBackend();
  } else if (kind == Uart::Pty) {
    std::string slave;
    backend = host::makePtyBackend(&slave, &error);
    if (!backend)
      setupError(error);
    if (!link.empty()) {
      if (!claimLink(link, slave, lockLink(link), &error)) {
        unlockLink(link);
        setupError(error);
      }
      gLinkPath = link;
      gSlavePath = slave;
      fprintf(stderr, "kestrelwaves: node %d UART on %s (%s)\n", node, slave.c_str(), link.c_str());
    } else {
      fprintf(stderr, "kestrelwaves: node %d UART on %s\n", node, slave.c_str());
    }
    hostOpens = "a host to open " + (link.empty() ? slave : link);
  } else {
    backend = host::makeTcpBackend(tcpAt, &error);
    if (!backend)
      setupError(error);
    std::string where = hostutil::toString(tcpAt);
    fprintf(stderr, "kestrelwaves: node %d UART on tcp %s\n", node, where.c_str());
    hostOpens = "a host to connect to tcp " + where;
  }
  // In virtual time the air is the time master of the whole network.
  if (airWhere != "none" && config.clock == host::ClockMode::Virtual &&
      !host::airClockOpen(hostutil::toString(airAt), &error))
    setupError(error);
  if (airWhere != "none" && config.clock == host::ClockMode::Real &&
      !host::airOpen(hostutil::toString(airAt), &error))
    setupError(error);
  if (!controlPath.empty() && !host::controlOpen(controlPath, &error))
    setupError(error);
  // Last: a run that fails to set up leaves no new flash file behind.
  if (!host::flashOpen(flashFile, &error))
    setupError(error);

  if (waitForHost && kind != Uart::Stdio) {
    fprintf(stderr, "kestrelwaves: node %d waits for %s before it powers on\n", node,
            hostOpens.c_str());
  }
  if (waitForHost && (gStopSignal || !backend->waitForHost())) {
    removeLink();
    return 0;
  }
  host::uartSetBackend(std::move(backend));
  host::uartSetInputScript(std::move(script));
  host::uartSetOutputTimes(times);
  host::powerOn(config);
  if (gStopSignal)
    host::requestStop();  // power-on clears what came during set-up
  host::setStopTime(runForMs >= 0 ? runForMs * host::kNsPerMs : host::kNever);
  int status = 0;
  try {
    kwFirmwareMain();
  } catch (const host::Stop& stop) {
    host::uartFlush();
    if (host::airRefused() || stop.reason == host::Stop::TimeMasterLost)
      status = 1;  // the air gave its reason, or the module said why it lost it
  } catch (const host::Halt&) {
    status = 3;
  } catch (const host::WatchdogReset&) {
    host::uartFlush();
    fprintf(stderr, "kestrelwaves: node %d watchdog reset\n", node);
    host::airLeave();  // the restarted module registers afresh from a new socket
    removeLink();
    host::stdioRestoreTerminal();
    execv("/proc/self/exe", argv);
    status = 4;
  }
  host::airLeave();
  removeLink();
  return status;
} catch (const std::exception& e) {
  // Out of memory or a failed host call outside the firmware: say so instead of aborting.
  fprintf(stderr, "kestrelwaves: %s\n", e.what());
  host::airLeave();
  removeLink();
  return 1;
}

/*
 * Exercises a line-based control channel on a Unix stream socket through which clients read, drive
 * and watch the module's pins. The fixture gives each test a fresh temporary directory with the
 * socket path in it and keeps the client descriptors for cleanup. Server and client mostly share
 * one thread, so a request is written, the poll loop is run, and only then is the answer read. The
 * command table calls the parser directly without a socket, and the sleep test needs a second
 * thread because the sleeping module occupies the first.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <fstream>
#include <thread>

#include "FormConfig.h"
#include "chip.h"
#include "control.h"
#include "fixture.h"
#include "kestrelwaves.h"
#include "radio.h"
#include "uart.h"

namespace {

class ControlTest : public ModuleTest {
 protected:
  void SetUp() override {
    ModuleTest::SetUp();
    // mkdtemp overwrites the six X characters in place, so this has to be a writable array and not
    // a pointer to a literal.
    char dir[] = "/tmp/kwcontrolXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/pins.sock";
  }
  void TearDown() override {
    // rmdir succeeds only on an empty directory, so the socket file has to go first; unlink merely
    // fails if closing the channel already removed it.
    for (int fd : clients_) close(fd);
    host::controlClose();
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  void open() {
    std::string error;
    ASSERT_TRUE(host::controlOpen(path_, &error)) << error;
  }
  int connectClient() {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
    EXPECT_EQ(connect(fd, (sockaddr*)&addr, sizeof addr), 0);
    // Bounds the wait for an answer that never comes: after two seconds read returns -1 and
    // readLines hands back what it has.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    clients_.push_back(fd);
    return fd;
  }
  // Lets the platform poll loop serve the channel once.
  void pump() {
    for (int i = 0; i < 3; i++) host::waitUntil(host::nowNs() + host::kNsPerMs);
  }
  // Sends text, serves it, and returns the lines of answer that come.
  std::string ask(int fd, const std::string& text, int lines) {
    // The line count must match the answers expected: too few leaves text for the next read, too
    // many runs into the receive timeout.
    EXPECT_EQ(write(fd, text.data(), text.size()), (ssize_t)text.size());
    pump();
    return readLines(fd, lines);
  }
  std::string readLines(int fd, int lines) {
    std::string got;
    char c;
    // Reading single bytes stops exactly after the last wanted newline, so later lines stay in the
    // socket for the next call.
    while (lines > 0 && read(fd, &c, 1) == 1) {
      got += c;
      if (c == '\n')
        lines--;
    }
    return got;
  }
  std::string dir_, path_;
  std::vector<int> clients_;
};

TEST_F(ControlTest, CommandsAndTheirAnswers) {
  // Pin 11 as a plain output makes drive fail, while pin 21 under GPIOCFG_OUT_ALT still accepts
  // it.
  halGpioConfig(11, GPIOCFG_OUT);
  halGpioConfig(21, GPIOCFG_OUT_ALT);
  // The cases run in order on the same pins: each "get 21" depends on the drive before it.
  struct Case {
    const char* line;
    const char* answer;
  } cases[] = {
      {"get 21", "pin 21 high"},  // pulled up at power-on
      {"drive 21 low", "ok"},
      {"get 21", "pin 21 low"},
      {"  drive   21   high ", "ok"},
      {"get 21", "pin 21 high"},
      {"get 11", "pin 11 low"},
      {"drive 11 high", "error pin 11 is an output"},
      {"drive 10 low", "error pin 10 is the UART receive line"},
      {"drive 21 up", "error level must be high or low"},
      {"get 24", "error pin must be 0 to 23"},
      {"get -1", "error pin must be 0 to 23"},
      {"get 021", "error pin must be 0 to 23"},
      {"get 2x", "error pin must be 0 to 23"},
      {"get", "error get needs N"},
      {"get 1 2", "error get needs N"},
      {"drive 21", "error drive needs N high|low"},
      {"watch", "error watch needs N"},
      {"wake now", "error unknown command"},
      {"GET 1", "error unknown command"},
      {"get\t1", "error unknown command"},
      {"get 1 \x01", "error unknown command"},
      {"a b c d", "error unknown command"},
  };
  for (const Case& c : cases) {
    uint32_t watched = 0;
    EXPECT_EQ(host::controlCommand(c.line, &watched), c.answer) << c.line;
    EXPECT_EQ(watched, 0u) << c.line;
  }
  EXPECT_EQ(host::controlCommand(std::string(host::kControlMaxLine + 1, 'x'), nullptr),
            "error line too long");
  uint32_t watched = 0;
  EXPECT_EQ(host::controlCommand("watch 11", &watched), "ok");
  EXPECT_EQ(host::controlCommand("watch 21", &watched), "ok");
  EXPECT_EQ(host::controlCommand("unwatch 11", &watched), "ok");
  // The mask holds one bit per pin: bits 11 and 21 were set, then bit 11 was cleared.
  EXPECT_EQ(watched, 1u << 21);
  // Nanoseconds are shown as milliseconds cut to three decimals, not rounded: 1234567890 is
  // 1234.56789 ms and prints as 1234.567.
  EXPECT_EQ(host::controlEventLine(11, true, 1234567890), "pin 11 high at 1234.567");
  EXPECT_EQ(host::controlEventLine(3, false, 5000), "pin 3 low at 0.005");
}

TEST_F(ControlTest, WatchedPinsReportEachChangeWithModuleTime) {
  open();
  uartInit(115200, 8, PARITY_NONE, 1);  // configures the CTS line as an output
  int a = connectClient();
  int b = connectClient();
  EXPECT_EQ(ask(a, "watch 11\nget 11\n", 2), "ok\npin 11 low\n");
  EXPECT_EQ(ask(b, "watch 21\r\n", 1), "ok\n");
  runFor(5);
  int64_t t = host::nowNs();
  // No pump follows these changes, so the event lines have to reach the sockets during the calls
  // themselves.
  cts_on();
  cts_off();
  host::gpioDrive(21, false);
  std::string got = readLines(a, 2);
  ASSERT_EQ(got.substr(0, 15), "pin 11 high at ") << got;
  EXPECT_NE(got.find("\npin 11 low at "), std::string::npos) << got;
  // Module time in ms: the time of the change, a platform call or two after t.
  double at = atof(got.c_str() + 15);
  // The printed time is cut to whole microseconds and can lie up to 0.001 ms before the change,
  // hence the allowance below t.
  EXPECT_GE(at, (double)t / host::kNsPerMs - 0.0015);
  EXPECT_LT(at, (double)t / host::kNsPerMs + 0.01);
  EXPECT_GT(at, 4.9);
  EXPECT_EQ(readLines(b, 1).substr(0, 14), "pin 21 low at ");
  // Nothing for pins nobody watches, and nothing more for a.
  EXPECT_EQ(ask(a, "unwatch 11\nget 21\n", 2), "ok\npin 21 low\n");
  // If pin 11 were still watched, its event line would come ahead of the answer and fail the next
  // comparison.
  cts_on();
  EXPECT_EQ(ask(a, "get 11\n", 1), "pin 11 high\n");
}

TEST_F(ControlTest, OverlongLinesAreRefusedAndTheRestIgnored) {
  open();
  int a = connectClient();
  std::string longLine(200, 'g');
  // A second refusal for the tail of the long line would take the place of the pin answer here.
  EXPECT_EQ(ask(a, longLine + "\nget 1\n", 2), "error line too long\npin 1 high\n");
}

TEST_F(ControlTest, TooManyClientsAreTurnedAway) {
  open();
  for (int i = 0; i < host::kControlMaxClients; i++) connectClient();
  int extra = connectClient();
  pump();
  EXPECT_EQ(readLines(extra, 1), "error too many clients\n");
  char c;
  // Zero means end of stream; a connection left open but silent would give -1 after the timeout.
  EXPECT_EQ(read(extra, &c, 1), 0);  // and closed
  // Those already in are served.
  EXPECT_EQ(ask(clients_[0], "get 1\n", 1), "pin 1 high\n");
}

TEST_F(ControlTest, SocketFileIsPrivateRemovedAtCloseAndNeverReplacesOtherFiles) {
  open();
  struct stat st;
  ASSERT_EQ(lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  host::controlClose();
  EXPECT_NE(lstat(path_.c_str(), &st), 0);

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  // A socket that another process serves is not taken over.
  std::string error;
  int live = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(bind(live, (sockaddr*)&addr, sizeof addr), 0);
  ASSERT_EQ(listen(live, 1), 0);
  EXPECT_FALSE(host::controlOpen(path_, &error));
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  // Closing the descriptor leaves the socket file in place, which produces the stale socket for
  // the next step.
  close(live);

  // The same socket, its server gone, is stale: it is replaced.
  open();
  host::controlClose();

  // A plain file is left alone.
  { std::ofstream(path_) << "keep me"; }
  EXPECT_FALSE(host::controlOpen(path_, &error));
  EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
  std::ifstream in(path_);
  std::string kept;
  std::getline(in, kept);
  EXPECT_EQ(kept, "keep me");
  unlink(path_.c_str());

  // The name alone has 120 characters, more than sun_path holds (108 bytes on Linux).
  EXPECT_FALSE(host::controlOpen(dir_ + "/" + std::string(120, 'p'), &error));
}

TEST_F(ControlTest, DriveWakesAModuleSleepingOnItsWakePin) {
  open();
  _enableBasePri();
  formCmd();
  ParaConf_Rebuild();
  ST_RadioInit(ST_RADIO_POWER_MODE_OFF);
  ST_RadioWake();
  radioPowerState = ST_RADIO_POWER_MODE_RX_ON;
  ParaConf[PC_SLEEP_USE] = 1;
  ParaConf[PC_SLEEP_MODE] = 2;  // pin only: nothing else ends this sleep
  output();
  int a = connectClient();
  // Sent once the module sleeps (a change before the sleep does not wake it;
  // the client toggles again until it sees the module awake). The sleep waits
  // in the poll loop, which serves the channel.
  std::atomic<bool> awake{false};
  // sleep_chk does not return until the pin wakes the module, so the commands must come from
  // another thread.
  std::thread client([a, &awake] {
    for (int i = 0; i < 50 && !awake; i++) {
      usleep(100 * 1000);
      // Alternating levels, low first, make each command a real change of the pin; repeating one
      // level would give no further edge.
      std::string drive = i % 2 ? "drive 21 high\n" : "drive 21 low\n";
      EXPECT_EQ(write(a, drive.data(), drive.size()), (ssize_t)drive.size());
    }
  });
  sleep_chk();
  // Set before the join, or the client would keep toggling through its 50 rounds of 100 ms.
  awake = true;
  client.join();
  EXPECT_EQ(output(), "\r\n Wake UP!\r\n");
  EXPECT_EQ(readLines(a, 1), "ok\n");
}

}  // namespace

// Serial controller 1 in UART mode: registers, receive and transmit FIFOs fed
// and drained at the configured line rate, and the backend on the host side.
#include <cstdio>
#include <deque>
#include <memory>

#include "models.h"

namespace host {
namespace {

constexpr size_t kRxFifoDepth = 4;
constexpr size_t kTxFifoDepth = 2;  // holding register and shift register
constexpr size_t kWireReadAhead = 16;

struct WireByte {
  int64_t start;  // earliest module time at which its start bit begins
  uint8_t byte;
  uint32_t errors;  // SC_UARTFRMERR / SC_UARTPARERR injected on the wire
};

struct RxEntry {
  uint8_t byte;
  uint32_t errors;
};

class UartModel : public Model {
 public:
  std::unique_ptr<UartBackend> backend;
  std::unique_ptr<UartBackend> script;
  std::string capture;    // output kept for uartTakeOutput when no backend is set
  FILE* times = nullptr;  // a line per piece of output: bytes so far, module time
  uint64_t emitted = 0;

  uint32_t per = 0, frac = 0, cfg = 0, mode = 0, intMode = 0, intCfg = 0, intFlag = 0;
  bool powered = true;
  std::deque<WireByte> wire;
  int64_t rxFrontDone = kNever;  // when the byte at the front of the wire has arrived
  std::deque<RxEntry> rxFifo;
  std::deque<int64_t> txDone;  // completion time of each byte in the transmit FIFO
  std::deque<uint8_t> txBytes;
  int64_t txLastDone = 0;
  // In real time the host wakes the process late; a firmware that does
  // nothing but write and poll for room writes on the chip as soon as room
  // appears. While it does only that (no interrupt taken, no other wait),
  // its next write counts from when room appeared, so that the line keeps
  // its rate and catches up after a late wake-up.
  bool txWriting = false;
  uint64_t txHandlersMark = 0, txWaitsMark = 0;
  int64_t txRoomAt = 0;            // when the FIFO has room for the next write
  int64_t txRoomShownAt = kNever;  // the last status read showed room that came then
  int64_t rxLastDone = 0;
  uint32_t lastStatus = 0xFFFFFFFF;

  // The backend and the input script belong to the process: they outlive resets.
  void reset() override {
    per = frac = cfg = mode = intMode = intCfg = intFlag = 0;
    powered = true;
    wire.clear();
    rxFifo.clear();
    txDone.clear();
    txBytes.clear();
    rxFrontDone = kNever;
    txLastDone = rxLastDone = 0;
    txWriting = false;
    txRoomShownAt = kNever;
    capture.clear();
  }

  // Nanoseconds that one character takes on the line.
  int64_t byteTimeNs() const {
    uint32_t n = 2 * per + frac;
    if (n == 0)
      n = 208;
    int bits = 1 + ((cfg & SC_UART8BIT) ? 8 : 7) + ((cfg & SC_UARTPAR) ? 1 : 0) +
               ((cfg & SC_UART2STP) ? 2 : 1);
    return (int64_t)bits * n * 125 / 3;  // n / 24 MHz per bit
  }

  uint32_t baud() const {
    uint32_t n = 2 * per + frac;
    return n ? 24000000u / n : 0;
  }

  bool uartOn() const { return mode == SC1_MODE_UART && powered; }

  void scheduleFront() {
    if (wire.empty()) {
      rxFrontDone = kNever;
    } else if (rxFrontDone == kNever) {
      rxFrontDone = std::max(wire.front().start, rxLastDone) + byteTimeNs();
    }
  }

  // In real time a byte that comes waits in the receive FIFO and a late write
  // counts from the wait's deadline: two bytes late change nothing while the
  // FIFO, four bytes deep, has room for what came meanwhile.
  int64_t lateToleranceNs() override {
    return clockMode() == ClockMode::Real ? 2 * byteTimeNs() : 0;
  }

  int64_t nextEventNs() override {
    int64_t next = rxFrontDone;
    if (!txDone.empty())
      next = std::min(next, txDone.front());
    if (script)
      next = std::min(next, script->nextChunkNs());
    return next;
  }

  int pollFd(short* events) override {
    if (!backend)
      return -1;
    // Read ahead only a little, so that a fast host is held back by the line
    // rate instead of filling memory.
    int fd = backend->pollFd(events);
    if (fd >= 0 && (wire.size() >= kWireReadAhead || script))
      *events &= ~POLLIN;
    return fd;
  }

  void onPollReady(short revents) override {
    if (backend)
      backend->onPollReady(revents);
  }

  void pullInput(int64_t now) {
    if (script) {
      while (script->nextChunkNs() <= now) {
        int64_t at = script->nextChunkNs();
        for (unsigned char c : script->takeChunk()) wire.push_back({at, c, 0});
      }
    } else if (backend && wire.size() < kWireReadAhead && outsideInputOpen()) {
      uint8_t buf[kWireReadAhead];
      size_t n = backend->read(buf, kWireReadAhead - wire.size());
      for (size_t i = 0; i < n; i++) wire.push_back({now, buf[i], 0});
    }
    scheduleFront();
  }

  void receive(const WireByte& w) {
    gpioRxPinActivity();
    noteActivity();
    if (!uartOn())
      return;  // a receiver that is off loses the byte
    if (rxFifo.size() >= kRxFifoDepth) {
      // The byte is lost; the one before the gap carries the overrun.
      rxFifo.back().errors |= SC_UARTRXOVF;
      intFlag |= INT_SCRXOVF;
      return;
    }
    rxFifo.push_back({w.byte, w.errors});
    if (w.errors & SC_UARTFRMERR)
      intFlag |= INT_SCFRMERR;
    if (w.errors & SC_UARTPARERR)
      intFlag |= INT_SCPARERR;
  }

  void advance(int64_t now) override {
    pullInput(now);
    while (rxFrontDone <= now) {
      if (clockMode() == ClockMode::Real && uartOn() && rxFifo.size() >= kRxFifoDepth) {
        // In real time a full FIFO means the host process was late, not the
        // firmware: the byte waits on the line instead of overrunning.
        rxFrontDone = now + byteTimeNs();
        break;
      }
      WireByte w = wire.front();
      wire.pop_front();
      rxLastDone = rxFrontDone;
      rxFrontDone = kNever;
      receive(w);
      pullInput(now);
    }
    uint8_t out[256];
    size_t n = 0;
    int64_t last = 0;  // when the latest byte taken left the line
    while (!txDone.empty() && txDone.front() <= now) {
      out[n++] = txBytes.front();
      last = txDone.front();
      txDone.pop_front();
      txBytes.pop_front();
      if (n == sizeof out) {
        emit(out, n, last);
        n = 0;
      }
    }
    if (n)
      emit(out, n, last);
    updateFlags();
  }

  void emit(const uint8_t* data, size_t n, int64_t doneNs) {
    noteActivity();
    if (backend) {
      backend->write(data, n);
    } else {
      capture.append((const char*)data, n);
    }
    if (times) {
      emitted += n;
      fprintf(times, "%llu %.6f\n", (unsigned long long)emitted, (double)doneNs / 1e6);
      fflush(times);  // whole lines however the process ends
    }
  }

  void updateFlags() {
    if (!rxFifo.empty())
      intFlag |= INT_SCRXVAL;  // level-triggered while a byte waits
    if (txDone.size() < kTxFifoDepth)
      intFlag |= INT_SCTXFREE;
    if (txDone.empty())
      intFlag |= INT_SCTXIDLE;
    bool asserted = (intFlag & intCfg) != 0;
    if (asserted)
      irqSetPending(IRQ_SC1, true);
  }

  uint32_t status() {
    uint32_t s = 0;
    if (!rxFifo.empty()) {
      s |= SC_UARTRXVAL | (rxFifo.front().errors & (SC_UARTRXOVF | SC_UARTFRMERR | SC_UARTPARERR));
    }
    if (txDone.size() < kTxFifoDepth)
      s |= SC_UARTTXFREE;
    if (txDone.empty())
      s |= SC_UARTTXIDLE;
    return s;
  }

  void transmit(uint8_t byte) {
    if (mode != SC1_MODE_UART)
      return;
    if (txDone.size() >= kTxFifoDepth)
      return;  // the chip drops a write to a full FIFO
    int64_t at = std::min(nowNs(), txRoomShownAt);
    txRoomShownAt = kNever;
    int64_t start = std::max(at, txLastDone);
    txLastDone = start + byteTimeNs();
    txDone.push_back(txLastDone);
    txBytes.push_back(byte);
    txRoomAt = txDone.size() < kTxFifoDepth ? at : txDone.front();
    txWriting = true;
    markWriting();
    noteActivity();
  }

  void markWriting() {
    txHandlersMark = handlersRun();
    txWaitsMark = waitsDone();
  }

  // Whether the firmware has done nothing but write and poll since its last write.
  bool stillWriting() const {
    return txWriting && handlersRun() == txHandlersMark && waitsDone() == txWaitsMark &&
           clockMode() == ClockMode::Real;
  }

  bool regRead(RegId reg, uint32_t* value) override;
  bool regWrite(RegId reg, uint32_t value) override;

  void flush() {
    txLastDone = std::min(txLastDone, nowNs());
    while (!txBytes.empty()) {
      uint8_t b = txBytes.front();
      txBytes.pop_front();
      txDone.pop_front();
      emit(&b, 1, nowNs());  // written at once, its line time cut short
    }
  }
};

UartModel gUart;

}  // namespace

Model& uartModel() {
  return gUart;
}

void uartSetBackend(std::unique_ptr<UartBackend> backend) {
  gUart.backend = std::move(backend);
}

void uartSetInputScript(std::unique_ptr<UartBackend> script) {
  gUart.script = std::move(script);
}

void uartSetOutputTimes(FILE* times) {
  gUart.times = times;
}

void uartSetPowered(bool powered) {
  gUart.powered = powered;
  if (!powered)
    gUart.rxFifo.clear();
}

void uartFlush() {
  gUart.flush();
}

bool UartModel::regRead(RegId reg, uint32_t* value) {
  txRoomShownAt = kNever;
  switch (reg) {
    case REG_SC1_DATA:
      if (rxFifo.empty()) {
        *value = 0;
      } else {
        *value = rxFifo.front().byte;
        rxFifo.pop_front();
        noteActivity();
        if (rxFifo.empty())
          intFlag &= ~INT_SCRXVAL;
      }
      return true;
    case REG_SC1_UARTSTAT: {
      uint32_t s = status();
      // A firmware that polls the same status again waits for the line: let
      // the transmit FIFO drain meanwhile instead of spinning.
      if (s == lastStatus && !txDone.empty()) {
        bool writing = stillWriting();
        waitUntil(kNever);  // the line's next event: the front byte leaves
        s = status();
        if (writing)
          txWaitsMark = waitsDone();  // this wait is part of writing
      }
      if ((s & SC_UARTTXFREE) && stillWriting() && nowNs() - txRoomAt < kHostStallNs)
        txRoomShownAt = txRoomAt;
      lastStatus = s;
      *value = s;
      return true;
    }
    case REG_SC1_UARTCFG:
      *value = cfg;
      return true;
    case REG_SC1_MODE:
      *value = mode;
      return true;
    case REG_SC1_UARTPER:
      *value = per;
      return true;
    case REG_SC1_UARTFRAC:
      *value = frac;
      return true;
    case REG_SC1_INTMODE:
      *value = intMode;
      return true;
    case REG_INT_SC1CFG:
      *value = intCfg;
      return true;
    case REG_INT_SC1FLAG:
      *value = intFlag;
      return true;
    default:
      return false;
  }
}

bool UartModel::regWrite(RegId reg, uint32_t value) {
  if (reg != REG_SC1_DATA)
    txRoomShownAt = kNever;
  switch (reg) {
    case REG_SC1_DATA:
      transmit((uint8_t)value);
      break;
    case REG_SC1_UARTCFG:
      cfg = value & 0x1F;
      break;
    case REG_SC1_MODE:
      mode = value & 3;
      if (mode != SC1_MODE_UART)
        rxFifo.clear();
      break;
    case REG_SC1_UARTPER:
      per = value & 0xFFFF;
      break;
    case REG_SC1_UARTFRAC:
      frac = value & 1;
      break;
    case REG_SC1_INTMODE:
      intMode = value;
      break;
    case REG_INT_SC1CFG:
      intCfg = value;
      break;
    case REG_INT_SC1FLAG:
      intFlag &= ~value;  // write 1 to clear
      // A level-triggered source stays asserted while its condition holds.
      if (!rxFifo.empty() && (intMode & SC_RXVALLEVEL))
        intFlag |= INT_SCRXVAL;
      break;
    default:
      return false;
  }
  updateFlags();
  if ((intFlag & intCfg) == 0)
    irqSetPending(IRQ_SC1, false);
  return true;
}

void uartInject(const std::string& bytes) {
  int64_t now = nowNs();
  for (unsigned char c : bytes) gUart.wire.push_back({now, c, 0});
  gUart.scheduleFront();
}

void uartInjectError(uint8_t byte, uint32_t errorFlags) {
  gUart.wire.push_back({nowNs(), byte, errorFlags});
  gUart.scheduleFront();
}

std::string uartTakeOutput() {
  gUart.flush();
  std::string out;
  out.swap(gUart.capture);
  return out;
}

uint32_t uartBaud() {
  return gUart.baud();
}

size_t uartReceiveBacklog() {
  return gUart.wire.size() + gUart.rxFifo.size();
}

}  // namespace host

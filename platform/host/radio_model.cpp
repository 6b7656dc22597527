// The radio library on the host: an emulated IEEE 802.15.4 transceiver behind
// the library's operations and callbacks.
//
// Transmit: unslotted CSMA-CA (random backoff, clear-channel assessment with
// the exponents and attempts of radioTransmitConfig), turnaround, the frame on
// the air for its airtime, then the acknowledgement wait. Receive: a frame is
// on the air at this module from its arrival for its airtime and is taken at
// its end; one that overlaps another frame heard here is corrupted (bad FCS).
// Accepted frames queue in a two-frame receive FIFO for the receive interrupt,
// which sends the automatic acknowledgement and calls the firmware.
//
// Timing is the 2.4 GHz O-QPSK PHY's, except across processes in real time:
// there an acknowledgement needs two hops through the air process, so the
// sender waits kRealAckWaitNs instead of 864 us.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

#include "air_link.h"
#include "mac_frame.h"
#include "phy.h"
#include "models.h"
#include "radio.h"

namespace host {
namespace {

using phy::airtimeNs;
using phy::kAckFrameNs;
using phy::kBackoffNs;
using phy::kCcaNs;
using phy::kSfdOffsetNs;
using phy::kTurnaroundNs;

constexpr int64_t kRealAckWaitNs = 20 * kNsPerMs;
constexpr int kSensitivityDbm = -100;  // weaker frames are not heard at all
constexpr size_t kRxFifoFrames = 2;
constexpr size_t kLogLimit = 4096;  // backdoor logs keep the latest entries

enum class RadioState { Off, Rx, Sleep };
enum class TxPhase { Idle, Backoff, Cca, Turnaround, OnAir, AckWait, Done };

struct Received {
  std::vector<uint8_t> psdu;  // FCS included
  int8_t rssi;
  uint32_t sfdTimeUs;
  bool fcsBad;
};

class RadioModel : public Model {
 public:
  // Settings: kept across ST_RadioInit, sleep and wake; reset at power-on only.
  RadioState state = RadioState::Off;
  uint8_t channel = 11;
  int8_t power = 3;
  uint16_t powerMode = 0;
  uint16_t panId = 0xFFFF;
  uint16_t nodeId = 0xFFFF;
  uint8_t eui64[8] = {};
  bool addressFiltering = false, autoAck = false, receiveCrc = false;
  bool overflowNotification = false, sfdNotification = false;
  uint32_t rng = 1;

  // Transmit.
  TxPhase phase = TxPhase::Idle;
  int64_t phaseEnd = kNever;
  int64_t ccaStart = 0;
  std::vector<uint8_t> txPsdu;
  bool txAckRequest = false;
  uint8_t txSeq = 0;
  int nb = 0, be = 0;
  bool forced = false;
  StStatus forcedStatus = ST_SUCCESS;
  StStatus txStatus = ST_SUCCESS;
  bool txFramePending = false;
  uint32_t txSfdTime = 0;
  int64_t sfdAt = kNever;
  int64_t ownTxUntil = 0;  // own frame or acknowledgement on the air until then

  // Acknowledgement to send after the turnaround.
  bool ackPending = false;
  int64_t ackAt = kNever;
  std::vector<uint8_t> ackPsdu;

  // Receive: the frame being received, until when anything heard is on the air,
  // and the frames waiting for the receive interrupt.
  bool receiving = false;
  Received current;
  int64_t currentEnd = 0;
  bool currentCorrupted = false;
  int64_t busyUntil = 0;
  std::deque<Received> fifo;
  bool overflowPending = false;

  // Test backdoors.
  std::deque<std::vector<uint8_t>> transmitted;
  std::deque<StStatus> scriptedOutcomes;
  bool capture = false;
  bool captureDataPending = false;
  std::vector<RadioDelivery> delivered;
  std::vector<RadioCompletion> completions;

  void reset() override {
    state = RadioState::Off;
    channel = 11;
    power = 3;
    powerMode = 0;
    panId = nodeId = 0xFFFF;
    memcpy(eui64, config().eui64, 8);
    addressFiltering = autoAck = receiveCrc = overflowNotification = sfdNotification = false;
    // Deterministic in virtual time; in real time no two processes draw alike,
    // even with the same node number.
    rng = 0x9E3779B9u ^ (uint32_t)config().node;
    if (clockMode() == ClockMode::Real) {
      for (int i = 0; i < 8; i++) rng = rng * 31 + eui64[i];
      rng ^= (uint32_t)(nowNs() ^ (uint32_t)getpid() << 16);
    }
    if (rng == 0)
      rng = 1;
    phase = TxPhase::Idle;
    phaseEnd = sfdAt = ackAt = kNever;
    forced = ackPending = receiving = overflowPending = false;
    ownTxUntil = busyUntil = 0;
    fifo.clear();
    transmitted.clear();
    scriptedOutcomes.clear();
    capture = captureDataPending = false;
    delivered.clear();
    completions.clear();
    // The link to the air powers on with the radio: it registers on the reset channel.
    airLinkPowerOn(channel);
  }

  uint32_t random() {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  }

  int64_t ackWaitNs() const {
    return airLinkIsSocket() && clockMode() == ClockMode::Real ? kRealAckWaitNs : phy::kAckWaitNs;
  }

  bool txActive() const { return phase != TxPhase::Idle && phase != TxPhase::Done; }

  int64_t nextEventNs() override {
    int64_t next = txActive() ? phaseEnd : kNever;
    next = std::min(next, sfdAt);
    if (ackPending)
      next = std::min(next, ackAt);
    if (receiving)
      next = std::min(next, currentEnd);
    return next;
  }

  void advance(int64_t now) override {
    // Events in time order, each at its own time, so later steps keep exact timing.
    for (;;) {
      int64_t t = nextEventNs();
      if (t > now)
        return;
      if (ackPending && ackAt == t) {
        sendAck(t);
      } else if (receiving && currentEnd == t) {
        finishReception(t);
      } else if (sfdAt == t) {
        sfdAt = kNever;
        if (sfdNotification)
          irqSetPending(IRQ_RADIO_SFD, true);
      } else {
        stepTransmit(t);
      }
    }
  }

  // ---- Transmit --------------------------------------------------------------

  StStatus transmit(const uint8_t* packet) {
    if (state == RadioState::Sleep || phase != TxPhase::Idle)
      return ST_PHY_TX_BUSY;
    uint8_t length = packet[0];
    if (length < mac::kMinPsdu || length > phy::kMaxPsdu)
      return ST_PHY_TX_INCOMPLETE;
    transmitted.emplace_back(packet, packet + length + 1);
    if (transmitted.size() > kLogLimit)
      transmitted.pop_front();
    txPsdu.assign(packet + 1, packet + 1 + length);
    if (radioTransmitConfig.appendCrc)
      mac::putFcs(txPsdu.data(), txPsdu.size());
    txAckRequest = mac::ackRequested(txPsdu.data(), txPsdu.size());
    txSeq = txPsdu[mac::kSequenceOffset];
    forced = !scriptedOutcomes.empty();
    if (forced) {
      forcedStatus = scriptedOutcomes.front();
      scriptedOutcomes.pop_front();
    }
    txFramePending = false;
    nb = 0;
    be = radioTransmitConfig.backoffExponentMin;
    int64_t now = nowNs();
    if (radioTransmitConfig.checkCca) {
      startBackoff(now);
    } else {
      phase = TxPhase::Turnaround;
      phaseEnd = now + kTurnaroundNs;
    }
    noteActivity();
    return ST_SUCCESS;
  }

  void startBackoff(int64_t t) {
    int64_t slots = be > 0 ? random() % (1u << std::min(be, 8)) : 0;
    phase = TxPhase::Backoff;
    phaseEnd = t + slots * kBackoffNs;
  }

  bool channelBusy(int64_t from) const { return busyUntil > from || ownTxUntil > from; }

  void stepTransmit(int64_t t) {
    switch (phase) {
      case TxPhase::Backoff:
        phase = TxPhase::Cca;
        ccaStart = t;
        phaseEnd = t + kCcaNs;
        break;
      case TxPhase::Cca: {
        bool busy = forced ? forcedStatus == ST_PHY_TX_CCA_FAIL : channelBusy(ccaStart);
        if (!busy) {
          phase = TxPhase::Turnaround;
          phaseEnd = t + kTurnaroundNs;
        } else if (forced || ++nb >= radioTransmitConfig.ccaAttemptMax) {
          finish(ST_PHY_TX_CCA_FAIL);
        } else {
          be = std::min<int>(be + 1, radioTransmitConfig.backoffExponentMax);
          startBackoff(t);
        }
        break;
      }
      case TxPhase::Turnaround:
        if (ownTxUntil > t) {
          phaseEnd = ownTxUntil;  // an acknowledgement of ours is still on the air
        } else {
          goOnAir(t);
        }
        break;
      case TxPhase::OnAir:
        if (forced && forcedStatus == ST_PHY_ACK_RECEIVED) {
          endAt(t + kTurnaroundNs + kAckFrameNs);
        } else if (forced && forcedStatus != ST_MAC_NO_ACK_RECEIVED) {
          finish(forcedStatus);
        } else if (txAckRequest && radioTransmitConfig.waitForAck) {
          endAt(t + (forced ? phy::kAckWaitNs : ackWaitNs()));
        } else {
          finish(ST_SUCCESS);
        }
        break;
      case TxPhase::AckWait:
        finish(ST_MAC_NO_ACK_RECEIVED);  // a forced outcome replaces it
        break;
      default:
        phaseEnd = kNever;
        break;
    }
  }

  // Waits for the acknowledgement until t.
  void endAt(int64_t t) {
    phase = TxPhase::AckWait;
    phaseEnd = t;
  }

  void goOnAir(int64_t t) {
    if (receiving)
      receiving = false;  // half duplex: what was arriving is lost
    txSfdTime = (uint32_t)((t + kSfdOffsetNs) / kNsPerUs);
    if (sfdNotification)
      sfdAt = t + kSfdOffsetNs;
    phase = TxPhase::OnAir;
    phaseEnd = t + airtimeNs(txPsdu.size());
    ownTxUntil = phaseEnd;
    if (!forced && airLinkActive()) {
      zep::Data data;
      data.channel = channel;
      data.lqi = zep::lqiFromDbm(power);  // the air scales the link RSSI by it
      data.psdu = txPsdu;
      airLinkSend(std::move(data));
    }
  }

  void finish(StStatus status) {
    phase = TxPhase::Done;
    phaseEnd = kNever;
    txStatus = forced ? forcedStatus : status;
    irqSetPending(IRQ_RADIO_TX, true);
  }

  void completeIsr() {
    if (phase != TxPhase::Done)
      return;
    phase = TxPhase::Idle;
    forced = false;
    if (capture) {
      completions.push_back({txStatus, txFramePending});
      if (completions.size() > kLogLimit)
        completions.erase(completions.begin());
      return;
    }
    ST_RadioTransmitCompleteIsrCallback(txStatus, txSfdTime, txFramePending);
  }

  void sfdIsr() {
    if (sfdNotification)
      ST_RadioSfdSentIsrCallback(txSfdTime);
  }

  // ---- Receive ---------------------------------------------------------------

  // Whether the receiver hears the channel now: on (or turned on by the
  // library for CSMA and the acknowledgement wait) and not transmitting.
  bool listening(int64_t now) const {
    if (state == RadioState::Sleep || ownTxUntil > now)
      return false;
    if (phase == TxPhase::Turnaround || phase == TxPhase::OnAir)
      return false;
    return state == RadioState::Rx || phase == TxPhase::Backoff || phase == TxPhase::Cca ||
           phase == TxPhase::AckWait;
  }

  void arrival(const zep::Data& data) {
    if (data.channel != channel || !data.crcMode)
      return;
    if (data.psdu.size() < mac::kMinPsdu)
      return;
    int rssi = zep::dbmFromLqi(data.lqi);
    if (rssi < kSensitivityDbm)
      return;
    int64_t now = nowNs();
    if (!listening(now))
      return;
    int64_t end = now + airtimeNs(data.psdu.size());
    if (receiving) {
      currentCorrupted = true;  // locked on the first; the second is lost
    } else {
      receiving = true;
      currentCorrupted = busyUntil > now;  // starts inside a frame still on the air
      current.psdu = data.psdu;
      current.rssi = (int8_t)(rssi > 127 ? 127 : rssi);
      current.sfdTimeUs = (uint32_t)((now + kSfdOffsetNs) / kNsPerUs);
      currentEnd = end;
    }
    busyUntil = std::max(busyUntil, end);
    noteActivity();
  }

  void finishReception(int64_t t) {
    (void)t;
    receiving = false;
    Received r = std::move(current);
    r.fcsBad = currentCorrupted || !mac::fcsGood(r.psdu.data(), r.psdu.size());
    if (currentCorrupted)
      r.psdu.back() ^= 0x5A;  // what overlapping signals leave
    accept(std::move(r), false);
  }

  // The receiver's filters; accepted frames go to the receive FIFO.
  void accept(Received r, bool unlimited) {
    if (r.fcsBad && receiveCrc)
      return;
    if (mac::isAck(r.psdu.data(), r.psdu.size())) {
      // Acknowledgements are the library's own business.
      if (phase == TxPhase::AckWait && !forced && !r.fcsBad &&
          r.psdu[mac::kSequenceOffset] == txSeq) {
        txFramePending = mac::framePendingSet(r.psdu.data(), r.psdu.size());
        finish(ST_PHY_ACK_RECEIVED);
      }
      return;
    }
    if (state != RadioState::Rx)
      return;
    mac::Header h;
    if (addressFiltering && !(mac::parseHeader(r.psdu.data(), r.psdu.size(), &h) &&
                              mac::passesFilter(h, address(), !config().strictAddressFilter)))
      return;
    if (!unlimited && fifo.size() >= kRxFifoFrames) {
      if (overflowNotification) {
        overflowPending = true;
        irqSetPending(IRQ_RADIO_RX, true);
      }
      return;
    }
    fifo.push_back(std::move(r));
    irqSetPending(IRQ_RADIO_RX, true);
  }

  mac::Address address() const { return {panId, nodeId, eui64}; }

  void receiveIsr() {
    if (overflowPending) {
      overflowPending = false;
      ST_RadioOverflowIsrCallback();
    }
    if (fifo.empty())
      return;
    Received r = std::move(fifo.front());
    fifo.pop_front();
    if (!fifo.empty())
      irqSetPending(IRQ_RADIO_RX, true);
    mac::Header h;
    bool framePendingSet = false;
    if (autoAck && !r.fcsBad && mac::parseHeader(r.psdu.data(), r.psdu.size(), &h) &&
        mac::wantsAck(h, address())) {
      framePendingSet = dataPending(h);
      scheduleAck(h.seq, framePendingSet);
    }
    uint8_t packet[128];
    packet[0] = (uint8_t)(r.psdu.size() - 2);
    memcpy(packet + 1, r.psdu.data(), packet[0]);
    uint16_t errors = r.fcsBad ? 1 : 0;
    if (capture) {
      delivered.push_back(
          {std::vector<uint8_t>(packet, packet + packet[0] + 1), framePendingSet, errors, r.rssi});
      if (delivered.size() > kLogLimit)
        delivered.erase(delivered.begin());
      return;
    }
    ST_RadioReceiveIsrCallback(packet, framePendingSet, r.sfdTimeUs, errors, r.rssi);
  }

  bool dataPending(const mac::Header& h) {
    if (capture)
      return captureDataPending;
    if (h.srcMode == mac::kModeShort)
      return ST_RadioDataPendingShortIdIsrCallback(h.srcShort);
    if (h.srcMode == mac::kModeLong) {
      uint8_t longId[mac::kLongAddressBytes];
      memcpy(longId, h.srcLong, sizeof longId);
      return ST_RadioDataPendingLongIdIsrCallback(longId);
    }
    return false;
  }

  void scheduleAck(uint8_t seq, bool framePending) {
    auto ack = mac::buildImmediateAck(seq, framePending);
    ackPsdu.assign(ack.begin(), ack.end());
    ackPending = true;
    ackAt = nowNs() + kTurnaroundNs;
  }

  void sendAck(int64_t t) {
    ackPending = false;
    ackAt = kNever;
    // The automatic acknowledgement has the transceiver first: a frame of ours
    // still in its turnaround waits for it (see the Turnaround step). Only a
    // frame already on the air leaves no room for it.
    if (phase == TxPhase::OnAir)
      return;
    receiving = false;
    ownTxUntil = t + kAckFrameNs;
    if (airLinkActive()) {
      zep::Data data;
      data.channel = channel;
      data.lqi = zep::lqiFromDbm(power);
      data.psdu = ackPsdu;
      airLinkSend(std::move(data));
    }
  }

  void abortReception() { receiving = false; }
};

RadioModel gRadio;

}  // namespace

Model& radioModel() {
  return gRadio;
}

void radioTxIsr() {
  gRadio.completeIsr();
}
void radioRxIsr() {
  gRadio.receiveIsr();
}
void radioSfdIsr() {
  gRadio.sfdIsr();
}

void radioAirArrival(const zep::Data& data) {
  gRadio.arrival(data);
}

std::vector<std::vector<uint8_t>> radioTakeTransmitted() {
  std::vector<std::vector<uint8_t>> frames(gRadio.transmitted.begin(), gRadio.transmitted.end());
  gRadio.transmitted.clear();
  return frames;
}

void radioQueueTxOutcome(uint8_t status) {
  gRadio.scriptedOutcomes.push_back(status);
}

void radioInjectFrame(const std::vector<uint8_t>& frame, int8_t rssi) {
  Received r;
  r.psdu = mac::withFcs(frame);
  r.rssi = rssi;
  r.sfdTimeUs = (uint32_t)(nowNs() / kNsPerUs);
  r.fcsBad = false;
  gRadio.accept(std::move(r), true);
}

void radioCaptureCallbacks(bool on, bool dataPending) {
  gRadio.capture = on;
  gRadio.captureDataPending = dataPending;
}

std::vector<RadioDelivery> radioTakeDelivered() {
  std::vector<RadioDelivery> out;
  out.swap(gRadio.delivered);
  return out;
}

std::vector<RadioCompletion> radioTakeCompletions() {
  std::vector<RadioCompletion> out;
  out.swap(gRadio.completions);
  return out;
}

}  // namespace host

using host::gRadio;
using host::interruptPoint;
using host::RadioState;

extern "C" {

StStatus ST_RadioInit(RadioPowerMode powerMode) {
  interruptPoint();
  gRadio.state = powerMode == ST_RADIO_POWER_MODE_RX_ON ? RadioState::Rx : RadioState::Off;
  if (gRadio.state != RadioState::Rx)
    gRadio.abortReception();
  return ST_SUCCESS;
}

void ST_RadioWake(void) {
  interruptPoint();
  gRadio.state = RadioState::Rx;
}

void ST_RadioSleep(void) {
  interruptPoint();
  gRadio.state = RadioState::Sleep;
  gRadio.abortReception();
}

StStatus ST_RadioSetChannel(int8u channel) {
  interruptPoint();
  if (!phy::validChannel(channel))
    return ST_PHY_INVALID_CHANNEL;
  if (channel != gRadio.channel) {
    gRadio.abortReception();
    gRadio.busyUntil = 0;  // what was heard was on the old channel
  }
  gRadio.channel = channel;
  host::airLinkSetChannel(channel);
  return ST_SUCCESS;
}

int8u ST_RadioGetChannel(void) {
  interruptPoint();
  return gRadio.channel;
}

StStatus ST_RadioSetPower(int8s power) {
  interruptPoint();
  if (power < -43 || power > 3)
    return ST_PHY_INVALID_POWER;
  gRadio.power = power;
  return ST_SUCCESS;
}

int8s ST_RadioGetPower(void) {
  interruptPoint();
  return gRadio.power;
}

void ST_RadioSetPowerMode(int16u txPowerMode) {
  interruptPoint();
  gRadio.powerMode = txPowerMode;
}

int16u ST_RadioGetPowerMode(void) {
  return gRadio.powerMode;
}

void ST_RadioSetPanId(int16u panId) {
  interruptPoint();
  gRadio.panId = panId;
}

int16u ST_RadioGetPanId(void) {
  interruptPoint();
  return gRadio.panId;
}

void ST_RadioSetNodeId(int16u nodeId) {
  interruptPoint();
  gRadio.nodeId = nodeId;
}

int16u ST_RadioGetNodeId(void) {
  interruptPoint();
  return gRadio.nodeId;
}

int8u* ST_RadioGetEui64(void) {
  return gRadio.eui64;
}

void ST_RadioEnableAddressFiltering(boolean enable) {
  gRadio.addressFiltering = enable;
}
boolean ST_RadioAddressFilteringEnabled(void) {
  return gRadio.addressFiltering;
}
void ST_RadioEnableAutoAck(boolean enable) {
  gRadio.autoAck = enable;
}
boolean ST_RadioAutoAckEnabled(void) {
  return gRadio.autoAck;
}
void ST_RadioEnableReceiveCrc(boolean enable) {
  gRadio.receiveCrc = enable;
}
boolean ST_RadioReceiveCrcEnabled(void) {
  return gRadio.receiveCrc;
}
void ST_RadioEnableOverflowNotification(boolean enable) {
  gRadio.overflowNotification = enable;
}
void ST_RadioEnableSfdSentNotification(boolean enable) {
  gRadio.sfdNotification = enable;
}

StStatus ST_RadioTransmit(int8u* packet) {
  interruptPoint();
  return gRadio.transmit(packet);
}

void ST_RadioGetRandomNumbers(int16u* rn, int8u count) {
  for (int8u i = 0; i < count; i++) rn[i] = (int16u)gRadio.random();
}

}  // extern "C"

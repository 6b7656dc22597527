// The radio library on the host: an emulated IEEE 802.15.4 transceiver behind
// the library's operations and callbacks.
#include <cstring>
#include <deque>
#include <vector>

#include "models.h"
#include "radio.h"

namespace host {
namespace {

// 2.4 GHz O-QPSK PHY timing.
constexpr int64_t kByteNs = 32 * kNsPerUs;
constexpr int64_t kPreambleBytes = 6;  // preamble, SFD and length
constexpr int64_t kBackoffNs = 320 * kNsPerUs;
constexpr int64_t kCcaNs = 128 * kNsPerUs;
constexpr int64_t kTurnaroundNs = 192 * kNsPerUs;
constexpr int64_t kAckWaitNs = 864 * kNsPerUs;

enum class RadioState { Off, Rx, Sleep };

class RadioModel : public Device {
 public:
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

  bool txBusy = false;
  int64_t txDoneAt = kNever;
  StStatus txStatus = ST_SUCCESS;
  uint32_t txSfdTime = 0;
  std::vector<std::vector<uint8_t>> transmitted;
  std::deque<StStatus> scriptedOutcomes;
  struct Arrival {
    std::vector<uint8_t> packet;  // length byte (without FCS) first
    int8_t rssi;
  };
  std::deque<Arrival> arrivals;

  void reset() override {
    state = RadioState::Off;
    channel = 11;
    power = 3;
    powerMode = 0;
    panId = nodeId = 0xFFFF;
    memcpy(eui64, config().eui64, 8);
    addressFiltering = autoAck = receiveCrc = overflowNotification = sfdNotification = false;
    rng = 0x9E3779B9u ^ (uint32_t)config().node;
    txBusy = false;
    txDoneAt = kNever;
    transmitted.clear();
    scriptedOutcomes.clear();
    arrivals.clear();
  }

  uint32_t random() {
    rng ^= rng << 13;
    rng ^= rng >> 17;
    rng ^= rng << 5;
    return rng;
  }

  int64_t nextEventNs() override { return txDoneAt; }

  void advance(int64_t now) override {
    if (txDoneAt <= now) {
      txDoneAt = kNever;
      irqSetPending(IRQ_RADIO_TX, true);
    }
  }

  // Unslotted CSMA-CA on a channel where nobody else transmits: the first
  // assessment finds it clear after a random backoff.
  int64_t csmaNs() {
    int be = radioTransmitConfig.backoffExponentMin;
    if (!radioTransmitConfig.checkCca) return 0;
    int64_t slots = random() % (1u << be);
    return slots * kBackoffNs + kCcaNs + kTurnaroundNs;
  }

  StStatus transmit(const uint8_t* packet) {
    if (state != RadioState::Rx && state != RadioState::Off) return ST_PHY_TX_BUSY;
    if (txBusy) return ST_PHY_TX_BUSY;
    uint8_t length = packet[0];
    if (length < 5 || length > 127) return ST_PHY_TX_INCOMPLETE;
    bool ackRequested = (packet[1] & 0x20) != 0;
    int64_t now = nowNs();
    int64_t airtime = (kPreambleBytes + length) * kByteNs;
    int64_t start = now + csmaNs();
    txSfdTime = (uint32_t)((start + 5 * kByteNs) / kNsPerUs);
    int64_t done = start + airtime;
    if (ackRequested && radioTransmitConfig.waitForAck) {
      done += kAckWaitNs;  // nobody answers
      txStatus = ST_MAC_NO_ACK_RECEIVED;
    } else {
      txStatus = ST_SUCCESS;
    }
    if (!scriptedOutcomes.empty()) {
      txStatus = scriptedOutcomes.front();
      scriptedOutcomes.pop_front();
    }
    transmitted.emplace_back(packet, packet + length + 1);
    txBusy = true;
    txDoneAt = done;
    noteActivity();
    return ST_SUCCESS;
  }

  void deliver() {
    if (arrivals.empty()) return;
    Arrival a = std::move(arrivals.front());
    arrivals.pop_front();
    if (!arrivals.empty()) irqSetPending(IRQ_RADIO_RX, true);
    if (state != RadioState::Rx) return;
    ST_RadioReceiveIsrCallback(a.packet.data(), FALSE, (uint32_t)(nowNs() / kNsPerUs), 0, a.rssi);
  }

  void completeTransmit() {
    txBusy = false;
    ST_RadioTransmitCompleteIsrCallback(txStatus, txSfdTime, FALSE);
  }
};

RadioModel gRadio;
bool gRegistered = false;

void radioTxIsr() { gRadio.completeTransmit(); }
void radioRxIsr() { gRadio.deliver(); }

}  // namespace

void radioReset() {
  if (!gRegistered) {
    registerDevice(&gRadio);
    gRegistered = true;
  }
  gRadio.reset();
  irqSetHandler(IRQ_RADIO_TX, radioTxIsr);
  irqSetEnabled(IRQ_RADIO_TX, true);
  irqSetHandler(IRQ_RADIO_RX, radioRxIsr);
  irqSetEnabled(IRQ_RADIO_RX, true);
}

std::vector<std::vector<uint8_t>> radioTakeTransmitted() {
  std::vector<std::vector<uint8_t>> frames;
  frames.swap(gRadio.transmitted);
  return frames;
}

void radioQueueTxOutcome(uint8_t status) { gRadio.scriptedOutcomes.push_back(status); }

void radioInjectFrame(const std::vector<uint8_t>& frame, int8_t rssi) {
  RadioModel::Arrival a;
  a.packet.reserve(frame.size() + 1);
  a.packet.push_back((uint8_t)frame.size());
  a.packet.insert(a.packet.end(), frame.begin(), frame.end());
  a.rssi = rssi;
  gRadio.arrivals.push_back(std::move(a));
  irqSetPending(IRQ_RADIO_RX, true);
}

}  // namespace host

using host::gRadio;
using host::interruptPoint;
using host::RadioState;

extern "C" {

StStatus ST_RadioInit(RadioPowerMode powerMode) {
  interruptPoint();
  gRadio.state = powerMode == ST_RADIO_POWER_MODE_RX_ON ? RadioState::Rx : RadioState::Off;
  return ST_SUCCESS;
}

void ST_RadioWake(void) {
  interruptPoint();
  gRadio.state = RadioState::Rx;
}

void ST_RadioSleep(void) {
  interruptPoint();
  gRadio.state = RadioState::Sleep;
}

StStatus ST_RadioSetChannel(int8u channel) {
  interruptPoint();
  if (channel < 11 || channel > 26) return ST_PHY_INVALID_CHANNEL;
  gRadio.channel = channel;
  return ST_SUCCESS;
}

int8u ST_RadioGetChannel(void) {
  interruptPoint();
  return gRadio.channel;
}

StStatus ST_RadioSetPower(int8s power) {
  interruptPoint();
  if (power < -43 || power > 3) return ST_PHY_INVALID_POWER;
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

int16u ST_RadioGetPowerMode(void) { return gRadio.powerMode; }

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

int8u* ST_RadioGetEui64(void) { return gRadio.eui64; }

void ST_RadioEnableAddressFiltering(boolean enable) { gRadio.addressFiltering = enable; }
boolean ST_RadioAddressFilteringEnabled(void) { return gRadio.addressFiltering; }
void ST_RadioEnableAutoAck(boolean enable) { gRadio.autoAck = enable; }
boolean ST_RadioAutoAckEnabled(void) { return gRadio.autoAck; }
void ST_RadioEnableReceiveCrc(boolean enable) { gRadio.receiveCrc = enable; }
boolean ST_RadioReceiveCrcEnabled(void) { return gRadio.receiveCrc; }
void ST_RadioEnableOverflowNotification(boolean enable) { gRadio.overflowNotification = enable; }
void ST_RadioEnableSfdSentNotification(boolean enable) { gRadio.sfdNotification = enable; }

StStatus ST_RadioTransmit(int8u* packet) {
  interruptPoint();
  return gRadio.transmit(packet);
}

void ST_RadioGetRandomNumbers(int16u* rn, int8u count) {
  for (int8u i = 0; i < count; i++) rn[i] = (int16u)gRadio.random();
}

}  // extern "C"

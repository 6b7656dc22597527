// The board's radio: the emulated transceiver (radio_transceiver.cpp) bound
// to the radio library's callbacks, and the test backdoors beside it: a log
// of transmitted packets, scripted transmit outcomes that replace what the
// air would decide, injected frames, and callbacks captured instead of handed
// to the firmware.
#include <cstring>
#include <deque>
#include <vector>

#include "air_link.h"
#include "models.h"
#include "phy.h"
#include "radio_api.h"
#include "radio_transceiver.h"

namespace host {
namespace {

constexpr size_t kLogLimit = 4096;  // backdoor logs keep the latest entries

// Drops one entry at most, so it must follow every single push: the 4097th entry pushes out the
// first.
template <typename Log>
void keepLatest(Log* log) {
  if (log->size() > kLogLimit)
    log->erase(log->begin());
}

// A test's script decides the transmission's fate; the frame never reaches the air.
class ScriptedOutcome : public TxOutcome {
 public:
  StStatus status = ST_SUCCESS;

  // Ignores what the channel sounds like. A scripted CCA failure gives up at the first assessment,
  // without the usual backoff retries.
  Cca cca(bool, bool) override { return status == ST_PHY_TX_CCA_FAIL ? Cca::GiveUp : Cca::Clear; }
  bool reachesAir() override { return false; }
  // A scripted acknowledgement takes its wait even if the packet asked for none.
  // ST_MAC_NO_ACK_RECEIVED waits the full time only if one was wanted; any other status finishes
  // at the end of the airtime. Both waits end by timeout, and reported() then puts the scripted
  // status in place of the timeout's.
  bool afterAir(bool ackWanted, int64_t* waitNs, StStatus* result) override {
    if (status == ST_PHY_ACK_RECEIVED) {
      *waitNs = phy::kTurnaroundNs + phy::kAckFrameNs;  // as long as a real acknowledgement
      return true;
    }
    if (status != ST_MAC_NO_ACK_RECEIVED || !ackWanted) {
      *result = status;
      return false;
    }
    *waitNs = phy::kAckWaitNs;
    return true;
  }
  // An acknowledgement that happens to arrive must not end the scripted wait early.
  bool hearsAck() override { return false; }
  StStatus reported(StStatus) override { return status; }
};

class RadioModel : public Model, public RadioPort {
 public:
  Transceiver radio{this};

  // Test backdoors.
  std::deque<std::vector<uint8_t>> transmitted;
  std::deque<StStatus> scriptedOutcomes;
  // One object serves all scripts, because the transceiver refuses a new packet until the previous
  // one's completion interrupt. It holds a pointer to this object until then.
  ScriptedOutcome scripted;
  bool capture = false;
  bool captureDataPending = false;
  std::vector<RadioDelivery> delivered;
  std::vector<RadioCompletion> completions;

  void reset() override {
    // Must come before airLinkPowerOn below, which reads the channel that this sets.
    radio.powerOn();
    transmitted.clear();
    scriptedOutcomes.clear();
    capture = captureDataPending = false;
    delivered.clear();
    completions.clear();
    // The link to the air powers on with the radio: it registers on the reset channel.
    airLinkPowerOn(radio.channel);
  }
  int64_t nextEventNs() override { return radio.nextEventNs(); }
  void advance(int64_t now) override { radio.advance(now); }

  TxOutcome* transmitStarts(const uint8_t* packet) override {
    // The length octet plus the octets it counts: packet[0] = 5 logs 6 octets. The copy is taken
    // before the transceiver appends the FCS, so the last octets are as the firmware left them.
    transmitted.emplace_back(packet, packet + packet[0] + 1);
    keepLatest(&transmitted);
    // Null leaves the outcome to the air; otherwise each accepted packet uses up one script,
    // oldest first.
    if (scriptedOutcomes.empty())
      return nullptr;
    scripted.status = scriptedOutcomes.front();
    scriptedOutcomes.pop_front();
    return &scripted;
  }

  void transmitComplete(StStatus status, uint32_t sfdTimeUs, bool framePending) override {
    if (capture) {
      completions.push_back({status, framePending});
      keepLatest(&completions);
      return;
    }
    ST_RadioTransmitCompleteIsrCallback(status, sfdTimeUs, framePending);
  }

  // Goes to the firmware even during capture, as overflow() does.
  void sfdSent(uint32_t sfdTimeUs) override { ST_RadioSfdSentIsrCallback(sfdTimeUs); }

  void received(uint8_t* packet, bool ackFramePendingSet, uint32_t sfdTimeUs, uint16_t errors,
                int8_t rssi) override {
    if (capture) {
      // Copied because the packet lives in a local buffer of receiveIsr. Its length octet leaves
      // out the FCS, so the captured frame has none.
      delivered.push_back(
          {std::vector<uint8_t>(packet, packet + packet[0] + 1), ackFramePendingSet, errors, rssi});
      keepLatest(&delivered);
      return;
    }
    ST_RadioReceiveIsrCallback(packet, ackFramePendingSet, sfdTimeUs, errors, rssi);
  }

  void overflow() override { ST_RadioOverflowIsrCallback(); }

  // Asked only for a frame about to be acknowledged, before received(). The answer becomes the
  // acknowledgement's frame pending bit, and a frame without a source address gets false.
  bool dataPending(const mac::Header& h) override {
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
};

RadioModel gRadio;

}  // namespace

Model& radioModel() {
  return gRadio;
}

Transceiver& transceiver() {
  return gRadio.radio;
}

int64_t radioEarliestFrameStart(int64_t firmwareRuns) {
  return gRadio.radio.earliestFrameStart(firmwareRuns);
}

void radioTxIsr() {
  gRadio.radio.completeIsr();
}
void radioRxIsr() {
  gRadio.radio.receiveIsr();
}
void radioSfdIsr() {
  gRadio.radio.sfdIsr();
}

void radioAirArrival(const zep::Data& data, int64_t at) {
  gRadio.radio.arrival(data, at);
}
void radioAirFrameStarts(uint16_t node, uint8_t channel, uint8_t length, int64_t at) {
  gRadio.radio.frameStarts(node, channel, length, at);
}
void radioAirFrameEnded(const zep::Data& data, int64_t at) {
  gRadio.radio.frameEnded(data, at);
}

std::vector<std::vector<uint8_t>> radioTakeTransmitted() {
  // Copied rather than swapped as in the other take functions, since the log is a deque and the
  // result a vector.
  std::vector<std::vector<uint8_t>> frames(gRadio.transmitted.begin(), gRadio.transmitted.end());
  gRadio.transmitted.clear();
  return frames;
}

void radioQueueTxOutcome(uint8_t status) {
  gRadio.scriptedOutcomes.push_back(status);
}

// Takes the frame without its FCS, which is added here. Passing true to accept skips the two-frame
// FIFO limit and the real-time waiting queue, but the receiver must still be on and address
// filtering still applies.
void radioInjectFrame(const std::vector<uint8_t>& frame, int8_t rssi) {
  Transceiver::Received r;
  r.psdu = mac::withFcs(frame);
  r.rssi = rssi;
  r.sfdTimeUs = (uint32_t)(nowNs() / kNsPerUs);
  r.fcsBad = false;
  gRadio.radio.accept(std::move(r), true);
}

// Switching capture off keeps what was already captured, so a test can still collect it.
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

// The emulated IEEE 802.15.4 transceiver: its settings and the state machine
// of transmission (CSMA-CA, airtime, acknowledgement wait) and reception
// (airtime, collisions, filters, receive FIFO, automatic acknowledgement).
// Frames are judged by the protocol library's frame utilities. What lies
// around it, the radio library's callbacks and the tests' scripts, comes in
// through RadioPort; the board's radio (radio_model.cpp) binds it.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "host.h"
#include "mac_frame.h"
#include "phy.h"
#include "radio.h"
#include "zep.h"

namespace host {

// What one transmission meets once it has started. By default the channel
// and the acknowledgements heard decide; a test's script may decide instead.
class TxOutcome {
 public:
  enum class Cca { Clear, Busy, GiveUp };
  virtual ~TxOutcome() = default;
  // The verdict of a clear-channel assessment that heard the channel busy or
  // not; attemptsLeft: another backoff is allowed.
  virtual Cca cca(bool heardBusy, bool attemptsLeft) = 0;
  // Whether the frame goes out to the air link.
  virtual bool reachesAir() = 0;
  // Once the frame has left: true to wait *waitNs for the acknowledgement,
  // false to complete at once with *status.
  virtual bool afterAir(bool ackWanted, int64_t* waitNs, StStatus* status) = 0;
  // Whether an acknowledgement heard in the wait ends it.
  virtual bool hearsAck() = 0;
  // The status the transmission completes with.
  virtual StStatus reported(StStatus status) = 0;
};

// What the transceiver hands up, and asks, from its interrupt handlers.
class RadioPort {
 public:
  virtual ~RadioPort() = default;
  // A transmission with this packet buffer (length byte first) starts: the
  // outcome it meets, or null for the air's own.
  virtual TxOutcome* transmitStarts(const uint8_t* packet) = 0;
  virtual void transmitComplete(StStatus status, uint32_t sfdTimeUs, bool framePending) = 0;
  virtual void sfdSent(uint32_t sfdTimeUs) = 0;
  virtual void received(uint8_t* packet, bool ackFramePendingSet, uint32_t sfdTimeUs,
                        uint16_t errors, int8_t rssi) = 0;
  virtual void overflow() = 0;
  // Whether the firmware holds data for the sender of an acknowledged frame.
  virtual bool dataPending(const mac::Header& h) = 0;
};

class Transceiver {
 public:
  enum class State { Off, Rx, Sleep };

  // A frame taken from the air (FCS included), on its way to the firmware.
  struct Received {
    std::vector<uint8_t> psdu;
    int8_t rssi = 0;
    uint32_t sfdTimeUs = 0;
    bool fcsBad = false;
    int64_t endNs = -1;        // when it ended on the air; -1 for an injected frame
    bool acknowledge = false;  // automatically, when the receive interrupt takes it
  };

  explicit Transceiver(RadioPort* port) : port_(port) {}

  // Settings: kept across init, sleep and wake; reset at power-on only.
  State state = State::Off;
  uint8_t channel = 11;
  int8_t power = phy::kMaxTxPowerDbm;
  uint16_t powerMode = 0;
  uint16_t panId = mac::kBroadcast;
  uint16_t nodeId = mac::kBroadcast;
  uint8_t eui64[8] = {};
  bool addressFiltering = false, autoAck = false, receiveCrc = false;
  bool overflowNotification = false, sfdNotification = false;

  void powerOn();
  int64_t nextEventNs() const;
  void advance(int64_t now);
  // The soonest a frame of this radio can start when the firmware (its
  // handlers too) runs again at firmwareAsks at the soonest: the
  // acknowledgement it owes for a frame it holds in the receive FIFO, or may
  // owe for one it receives, the frame its backoff, assessment or turnaround
  // leads to, or a new request (a backoff of no slot, an assessment, the
  // turnaround; with assessment as the firmware has configured it).
  int64_t earliestFrameStart(int64_t firmwareAsks) const;

  // The radio library's operations.
  void init(bool receiverOn);
  void wake() { state = State::Rx; }
  void sleep();
  StStatus setChannel(uint8_t newChannel);
  StStatus setPower(int8_t newPower);
  StStatus transmit(const uint8_t* packet);
  uint32_t random();

  // The interrupt handlers.
  void completeIsr();
  void receiveIsr();
  void sfdIsr();

  // What comes from the air at module time at (not after now), with every
  // model brought up to then. The time master's frame, which starts at at:
  void arrival(const zep::Data& data, int64_t at);
  // A frame start: node's frame of length octets starts at at; its contents
  // come when it has ended.
  void frameStarts(uint16_t node, uint8_t channel, uint8_t length, int64_t at);
  // A data datagram: the frame has ended at at.
  void frameEnded(const zep::Data& data, int64_t at);
  // A frame that passed the air unharmed enters the receive filters at once
  // (in real time: once the frame ahead of it has been taken); unlimited:
  // past the receive FIFO's size.
  void accept(Received r, bool unlimited);

 private:
  void enter(Received r, bool unlimited);
  void noteOverflow();  // a frame lost for want of room
  enum class TxPhase { Idle, Backoff, Cca, Turnaround, OnAir, AckWait, Done };

  // The air's own outcome: the channel and the acknowledgements decide.
  class AirOutcome : public TxOutcome {
   public:
    Cca cca(bool heardBusy, bool attemptsLeft) override;
    bool reachesAir() override { return true; }
    bool afterAir(bool ackWanted, int64_t* waitNs, StStatus* status) override;
    bool hearsAck() override { return true; }
    StStatus reported(StStatus status) override { return status; }
  };

  mac::Address address() const { return {panId, nodeId, eui64}; }
  bool txActive() const { return phase_ != TxPhase::Idle && phase_ != TxPhase::Done; }
  bool channelBusy(int64_t from) const { return busyUntil_ > from || ownTxUntil_ > from; }
  bool listening(int64_t now) const;
  void startBackoff(int64_t t);
  void stepTransmit(int64_t t);
  void waitForAckUntil(int64_t t);
  void goOnAir(int64_t t);
  void finish(StStatus status);
  // A frame of ours as the air link takes it.
  zep::Data onAir(const std::vector<uint8_t>& psdu) const;
  bool lockOn(int64_t at, size_t length);
  void finishReception();
  void scheduleAck(uint8_t seq, bool framePending, int64_t frameEnd);
  void sendAck(int64_t t);
  // What was arriving is lost (the receiver turned off or to transmit).
  void abortReception();

  // A frame that a frame start announced, whose contents are still to come,
  // and how it fared here.
  enum class Fate { Clean, Damaged, Missed };
  struct Announced {
    uint16_t node;
    uint8_t length;
    uint32_t sfdTimeUs;
    Fate fate;
  };
  void remember(const Announced& a);

  RadioPort* port_;
  AirOutcome air_;
  TxOutcome* outcome_ = &air_;

  // Transmit.
  int64_t phaseEnd_ = kNever;
  int64_t ccaStart_ = 0;
  int64_t sfdAt_ = kNever;
  int64_t ownTxUntil_ = 0;  // own frame or acknowledgement on the air until then
  std::vector<uint8_t> txPsdu_;
  zep::Data txOnAir_;  // as the air link got it at the frame's start
  TxPhase phase_ = TxPhase::Idle;
  int nb_ = 0, be_ = 0;
  StStatus txStatus_ = ST_SUCCESS;
  uint32_t txSfdTime_ = 0;
  uint32_t rng_ = 1;
  uint8_t txSeq_ = 0;
  bool txAckRequest_ = false;
  bool txFramePending_ = false;
  bool txOnLink_ = false;  // the frame on the air went to the air link

  // Acknowledgement to send after the turnaround.
  bool ackPending_ = false;
  int64_t ackAt_ = kNever;
  std::vector<uint8_t> ackPsdu_;

  // Receive: the frame being received, until when anything heard is on the air,
  // and the frames waiting for the receive interrupt.
  int64_t currentEnd_ = 0;
  int64_t busyUntil_ = 0;
  int64_t othersBusyUntil_ = 0;  // what other frames keep on the air beside the current one
  int64_t lastSenderEnd_ = 0;    // when the latest datagram came, from lastSender_
  Received current_;
  std::deque<Received> fifo_;
  std::deque<Received> late_;        // real time: came while one waited for the interrupt
  std::deque<Announced> announced_;  // ended here, contents not yet come
  uint16_t lastSender_ = 0;
  // The frame being received was announced: its contents come at its end.
  uint16_t currentNode_ = 0;
  uint8_t currentLength_ = 0;
  bool currentAnnounced_ = false;
  bool receiving_ = false;
  bool currentCorrupted_ = false;
  bool overflowPending_ = false;
};

}  // namespace host

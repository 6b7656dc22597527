// Transmit: unslotted CSMA-CA (random backoff, clear-channel assessment with
// the exponents and attempts of radioTransmitConfig), turnaround, the frame on
// the air for its airtime, then the acknowledgement wait. Receive: a frame is
// on the air at this module from its arrival for its airtime and is taken at
// its end; one that overlaps another frame heard here is corrupted (bad FCS).
// Accepted frames queue in a two-frame receive FIFO for the receive interrupt,
// which sends the automatic acknowledgement and calls the firmware.
//
// Over ZEP a datagram stands for a frame that has ended, as other 802.15.4
// software has it: ours goes to the air link at the end of our airtime, and
// one that comes is complete on arrival, taken at once and acknowledged after
// the turnaround. The acknowledgement's datagram goes then, as other software
// sends it at once (the 864 us that such a sender waits leave no room for
// another airtime and two hops through the air). Our modules also announce a frame when it starts
// (a frame start through our air): the receiver then keeps it on the air from there, for CCA and
// collisions, and judges it by that interval when its contents come. A frame nobody announced
// (other software's) was on the air for its airtime before its arrival. The time master hands over
// whole frames at their start.
//
// Timing is the 2.4 GHz O-QPSK PHY's, except across processes in real time:
// there an acknowledgement needs two hops through the air process, so the
// sender waits kRealAckWaitNs instead of 864 us.
#include "radio_transceiver.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "air_link.h"
#include "phy.h"

namespace host {
namespace {

using phy::airtimeNs;
using phy::kAckFrameNs;
using phy::kBackoffNs;
using phy::kCcaNs;
using phy::kSfdOffsetNs;
using phy::kTurnaroundNs;

constexpr int64_t kRealAckWaitNs = 20 * kNsPerMs;
constexpr size_t kRxFifoFrames = 2;
// In real time a host that ran the process late hands it every frame that came
// meanwhile at once, where the chip's receive interrupt took each before the
// next ended, and the chip judged each (filters, acknowledgement) on the
// settings that the firmware had left then: frames that come while one waits
// for the interrupt wait behind it, one at a time, instead of overflowing the
// FIFO or being acknowledged where the firmware has no place for them any
// more. Bounded, for a firmware that never takes them.
constexpr size_t kLateFrames = 64;
constexpr uint8_t kCollisionDamage = 0x5A;  // what overlapping signals leave in the last octet

int64_t ackWaitNs() {
  return airLinkIsSocket() && clockMode() == ClockMode::Real ? kRealAckWaitNs : phy::kAckWaitNs;
}

}  // namespace

TxOutcome::Cca Transceiver::AirOutcome::cca(bool heardBusy, bool attemptsLeft) {
  if (!heardBusy)
    return Cca::Clear;
  return attemptsLeft ? Cca::Busy : Cca::GiveUp;
}

bool Transceiver::AirOutcome::afterAir(bool ackWanted, int64_t* waitNs, StStatus* status) {
  if (!ackWanted) {
    *status = ST_SUCCESS;
    return false;
  }
  *waitNs = ackWaitNs();
  return true;
}

void Transceiver::powerOn() {
  state = State::Off;
  channel = phy::kFirstChannel;
  power = phy::kMaxTxPowerDbm;
  powerMode = 0;
  panId = nodeId = mac::kBroadcast;
  memcpy(eui64, config().eui64, 8);
  addressFiltering = autoAck = receiveCrc = overflowNotification = sfdNotification = false;
  // Deterministic in virtual time; in real time no two processes draw alike,
  // even with the same node number.
  rng_ = 0x9E3779B9u ^ (uint32_t)config().node;
  if (clockMode() == ClockMode::Real) {
    for (int i = 0; i < 8; i++) rng_ = rng_ * 31 + eui64[i];
    rng_ ^= (uint32_t)(nowNs() ^ (uint32_t)getpid() << 16);
  }
  if (rng_ == 0)
    rng_ = 1;
  phase_ = TxPhase::Idle;
  phaseEnd_ = sfdAt_ = ackAt_ = kNever;
  outcome_ = &air_;
  ackPending_ = receiving_ = overflowPending_ = txOnLink_ = currentAnnounced_ = false;
  ownTxUntil_ = busyUntil_ = othersBusyUntil_ = lastSenderEnd_ = 0;
  lastSender_ = 0;
  fifo_.clear();
  late_.clear();
  announced_.clear();
}

uint32_t Transceiver::random() {
  rng_ ^= rng_ << 13;
  rng_ ^= rng_ >> 17;
  rng_ ^= rng_ << 5;
  return rng_;
}

int64_t Transceiver::nextEventNs() const {
  int64_t next = txActive() ? phaseEnd_ : kNever;
  next = std::min(next, sfdAt_);
  if (ackPending_)
    next = std::min(next, ackAt_);
  if (receiving_)
    next = std::min(next, currentEnd_);
  return next;
}

int64_t Transceiver::earliestFrameStart(int64_t firmwareAsks) const {
  const int64_t request = radioTransmitConfig.checkCca ? kCcaNs + kTurnaroundNs : kTurnaroundNs;
  int64_t soonest = firmwareAsks >= kNever - request ? kNever : firmwareAsks + request;
  if (ackPending_)
    soonest = std::min(soonest, ackAt_);
  if (receiving_)
    soonest = std::min(soonest, currentEnd_ + kTurnaroundNs);  // its acknowledgement
  // A received frame that waits for the receive interrupt is acknowledged when
  // that runs, which is firmware too: a turnaround after its end, and not
  // before the firmware runs (scheduleAck).
  for (const Received& r : fifo_) {
    if (!r.acknowledge)
      continue;
    if (r.endNs >= 0)
      soonest = std::min(soonest, std::max(r.endNs + kTurnaroundNs, firmwareAsks));
    else if (firmwareAsks < kNever - kTurnaroundNs)
      soonest = std::min(soonest, firmwareAsks + kTurnaroundNs);
  }
  switch (phase_) {
    case TxPhase::Backoff:
      return std::min(soonest, phaseEnd_ + kCcaNs + kTurnaroundNs);
    case TxPhase::Cca:
      return std::min(soonest, phaseEnd_ + kTurnaroundNs);  // clear; busy backs off again
    case TxPhase::Turnaround:
      return std::min(soonest, phaseEnd_);
    default:
      // On the air, waiting for the acknowledgement or done: what comes next
      // is the firmware's, which its next event wakes.
      return soonest;
  }
}

void Transceiver::advance(int64_t now) {
  // Events in time order, each at its own time, so later steps keep exact timing.
  for (;;) {
    int64_t t = nextEventNs();
    if (t > now)
      return;
    if (ackPending_ && ackAt_ == t) {
      sendAck(t);
    } else if (receiving_ && currentEnd_ == t) {
      finishReception();
    } else if (sfdAt_ == t) {
      sfdAt_ = kNever;
      if (sfdNotification)
        irqSetPending(IRQ_RADIO_SFD, true);
    } else {
      stepTransmit(t);
    }
  }
}

// ---- Settings -------------------------------------------------------------------

void Transceiver::init(bool receiverOn) {
  state = receiverOn ? State::Rx : State::Off;
  if (!receiverOn)
    abortReception();
}

void Transceiver::sleep() {
  state = State::Sleep;
  abortReception();
}

StStatus Transceiver::setChannel(uint8_t newChannel) {
  if (!phy::validChannel(newChannel))
    return ST_PHY_INVALID_CHANNEL;
  if (newChannel != channel) {
    abortReception();
    busyUntil_ = 0;  // what was heard was on the old channel
  }
  channel = newChannel;
  airLinkSetChannel(channel);
  return ST_SUCCESS;
}

StStatus Transceiver::setPower(int8_t newPower) {
  if (newPower < phy::kMinTxPowerDbm || newPower > phy::kMaxTxPowerDbm)
    return ST_PHY_INVALID_POWER;
  power = newPower;
  return ST_SUCCESS;
}

// ---- Transmit -------------------------------------------------------------------

StStatus Transceiver::transmit(const uint8_t* packet) {
  if (state == State::Sleep || phase_ != TxPhase::Idle)
    return ST_PHY_TX_BUSY;
  uint8_t length = packet[0];
  if (length < mac::kMinPsdu || length > phy::kMaxPsdu)
    return ST_PHY_TX_INCOMPLETE;
  TxOutcome* scripted = port_->transmitStarts(packet);
  outcome_ = scripted ? scripted : &air_;
  txPsdu_.assign(packet + 1, packet + 1 + length);
  if (radioTransmitConfig.appendCrc)
    mac::putFcs(txPsdu_.data(), txPsdu_.size());
  txAckRequest_ = mac::ackRequested(txPsdu_.data(), txPsdu_.size());
  txSeq_ = txPsdu_[mac::kSequenceOffset];
  txFramePending_ = false;
  nb_ = 0;
  be_ = radioTransmitConfig.backoffExponentMin;
  int64_t now = nowNs();
  if (radioTransmitConfig.checkCca) {
    startBackoff(now);
  } else {
    phase_ = TxPhase::Turnaround;
    phaseEnd_ = now + kTurnaroundNs;
  }
  noteActivity();
  return ST_SUCCESS;
}

void Transceiver::startBackoff(int64_t t) {
  int64_t slots = be_ > 0 ? random() % (1u << std::min(be_, 8)) : 0;
  phase_ = TxPhase::Backoff;
  phaseEnd_ = t + slots * kBackoffNs;
}

void Transceiver::stepTransmit(int64_t t) {
  switch (phase_) {
    case TxPhase::Backoff:
      phase_ = TxPhase::Cca;
      ccaStart_ = t;
      phaseEnd_ = t + kCcaNs;
      break;
    case TxPhase::Cca:
      switch (outcome_->cca(channelBusy(ccaStart_), nb_ + 1 < radioTransmitConfig.ccaAttemptMax)) {
        case TxOutcome::Cca::Clear:
          phase_ = TxPhase::Turnaround;
          phaseEnd_ = t + kTurnaroundNs;
          break;
        case TxOutcome::Cca::Busy:
          nb_++;
          be_ = std::min<int>(be_ + 1, radioTransmitConfig.backoffExponentMax);
          startBackoff(t);
          break;
        case TxOutcome::Cca::GiveUp:
          finish(ST_PHY_TX_CCA_FAIL);
          break;
      }
      break;
    case TxPhase::Turnaround:
      if (ownTxUntil_ > t) {
        phaseEnd_ = ownTxUntil_;  // an acknowledgement of ours is still on the air
      } else {
        goOnAir(t);
      }
      break;
    case TxPhase::OnAir: {
      if (txOnLink_) {
        txOnLink_ = false;
        airLinkFrameEnded(txOnAir_);
      }
      int64_t waitNs = 0;
      StStatus status = ST_SUCCESS;
      if (outcome_->afterAir(txAckRequest_ && radioTransmitConfig.waitForAck, &waitNs, &status)) {
        waitForAckUntil(t + waitNs);
      } else {
        finish(status);
      }
      break;
    }
    case TxPhase::AckWait:
      finish(ST_MAC_NO_ACK_RECEIVED);
      break;
    default:
      phaseEnd_ = kNever;
      break;
  }
}

void Transceiver::waitForAckUntil(int64_t t) {
  phase_ = TxPhase::AckWait;
  phaseEnd_ = t;
}

zep::Data Transceiver::onAir(const std::vector<uint8_t>& psdu) const {
  zep::Data data;
  data.channel = channel;
  data.lqi = zep::kLqiBest;
  data.powerReduction = (uint8_t)(zep::kFullPowerDbm - power);  // the air scales the link by it
  data.psdu = psdu;
  return data;
}

void Transceiver::goOnAir(int64_t t) {
  abortReception();  // half duplex: what was arriving is lost
  txSfdTime_ = (uint32_t)((t + kSfdOffsetNs) / kNsPerUs);
  if (sfdNotification)
    sfdAt_ = t + kSfdOffsetNs;
  phase_ = TxPhase::OnAir;
  phaseEnd_ = t + airtimeNs(txPsdu_.size());
  ownTxUntil_ = phaseEnd_;
  txOnLink_ = outcome_->reachesAir() && airLinkActive();
  if (txOnLink_) {
    txOnAir_ = onAir(txPsdu_);
    airLinkFrameStarts(txOnAir_, t);
  }
}

void Transceiver::finish(StStatus status) {
  phase_ = TxPhase::Done;
  phaseEnd_ = kNever;
  txStatus_ = outcome_->reported(status);
  irqSetPending(IRQ_RADIO_TX, true);
}

void Transceiver::completeIsr() {
  if (phase_ != TxPhase::Done)
    return;
  phase_ = TxPhase::Idle;
  outcome_ = &air_;
  port_->transmitComplete(txStatus_, txSfdTime_, txFramePending_);
}

void Transceiver::sfdIsr() {
  if (sfdNotification)
    port_->sfdSent(txSfdTime_);
}

// ---- Receive --------------------------------------------------------------------

// Whether the receiver hears the channel now: on (or turned on by the
// library for CSMA and the acknowledgement wait) and not transmitting.
bool Transceiver::listening(int64_t now) const {
  if (state == State::Sleep || ownTxUntil_ > now)
    return false;
  if (phase_ == TxPhase::Turnaround || phase_ == TxPhase::OnAir)
    return false;
  return state == State::Rx || phase_ == TxPhase::Backoff || phase_ == TxPhase::Cca ||
         phase_ == TxPhase::AckWait;
}

void Transceiver::abortReception() {
  if (receiving_ && currentAnnounced_)
    remember({currentNode_, currentLength_, current_.sfdTimeUs, Fate::Missed});
  receiving_ = false;
}

void Transceiver::remember(const Announced& a) {
  constexpr size_t kKept = 16;  // contents that never come are forgotten in time
  if (announced_.size() >= kKept)
    announced_.pop_front();
  announced_.push_back(a);
}

// A frame starts here at at: the receiver locks on it when it listens and is
// free; one that comes while it receives another damages that one.
bool Transceiver::lockOn(int64_t at, size_t length) {
  if (!listening(at))
    return false;
  int64_t end = at + airtimeNs(length);
  bool locked = !receiving_;
  if (receiving_) {
    currentCorrupted_ = true;  // locked on the first; the second is lost
    othersBusyUntil_ = std::max(othersBusyUntil_, end);
  } else {
    othersBusyUntil_ = busyUntil_;
    receiving_ = true;
    currentAnnounced_ = false;
    currentCorrupted_ = busyUntil_ > at;  // starts inside a frame still on the air
    current_.sfdTimeUs = (uint32_t)((at + kSfdOffsetNs) / kNsPerUs);
    currentEnd_ = end;
  }
  busyUntil_ = std::max(busyUntil_, end);
  noteActivity();
  return locked;
}

void Transceiver::arrival(const zep::Data& data, int64_t at) {
  if (data.channel != channel || !data.crcMode || data.psdu.size() < mac::kMinPsdu)
    return;
  if (lockOn(at, data.psdu.size())) {
    current_.psdu = data.psdu;
    current_.rssi = (int8_t)zep::dbmFromLqi(data.lqi);  // within the receiver's range
  }
}

void Transceiver::frameStarts(uint16_t node, uint8_t onChannel, uint8_t length, int64_t at) {
  if (onChannel != channel || length < mac::kMinPsdu || length > phy::kMaxPsdu)
    return;
  // A sender's frames come in order: contents still awaited from it were lost.
  announced_.erase(std::remove_if(announced_.begin(), announced_.end(),
                                  [&](const Announced& a) { return a.node == node; }),
                   announced_.end());
  if (lockOn(at, length)) {
    currentAnnounced_ = true;
    currentNode_ = node;
    currentLength_ = length;
  } else {
    remember({node, length, 0, Fate::Missed});  // deaf, or on another frame
  }
}

void Transceiver::frameEnded(const zep::Data& data, int64_t at) {
  if (data.channel != channel || !data.crcMode || data.psdu.size() < mac::kMinPsdu)
    return;
  Received r;
  r.psdu = data.psdu;
  r.rssi = (int8_t)zep::dbmFromLqi(data.lqi);
  r.endNs = at;
  bool corrupted = false;
  auto announced = std::find_if(announced_.begin(), announced_.end(), [&](const Announced& a) {
    return a.node == data.device && a.length == data.psdu.size();
  });
  if (receiving_ && currentAnnounced_ && currentNode_ == data.device &&
      currentLength_ == data.psdu.size()) {
    // Its contents came a little before the end its start announced.
    receiving_ = false;
    corrupted = currentCorrupted_;
    r.sfdTimeUs = current_.sfdTimeUs;
    // In real time its start came late by the air's trip and the host's
    // lateness, and its end with it; a frame's contents go at its end (an
    // acknowledgement's at its start), so it was over when they came. Kept on
    // the air to the announced end, it would make the sender's next frame,
    // sent after our acknowledgement, look like a collision.
    if (clockMode() == ClockMode::Real && at < currentEnd_ &&
        !mac::isAck(r.psdu.data(), r.psdu.size()))
      busyUntil_ = othersBusyUntil_;
  } else if (announced != announced_.end()) {
    Fate fate = announced->fate;
    r.sfdTimeUs = announced->sfdTimeUs;
    announced_.erase(announced);
    if (fate == Fate::Missed)
      return;
    corrupted = fate == Fate::Damaged;
  } else {
    // Nobody announced it: it was on the air for its airtime before.
    if (!listening(at))
      return;
    int64_t start = std::max<int64_t>(at - airtimeNs(data.psdu.size()), 0);
    // A sender's frames do not overlap: one sent at once after the previous
    // (an acknowledgement, then a frame) began when that one ended.
    if (data.device == lastSender_)
      start = std::max(start, lastSenderEnd_);
    corrupted = busyUntil_ > start || receiving_;  // overlapped what was heard here
    if (receiving_)
      currentCorrupted_ = true;
    r.sfdTimeUs = (uint32_t)((start + kSfdOffsetNs) / kNsPerUs);
  }
  busyUntil_ = std::max(busyUntil_, at);
  lastSender_ = data.device;
  lastSenderEnd_ = at;
  r.fcsBad = corrupted || !mac::fcsGood(r.psdu.data(), r.psdu.size());
  if (corrupted)
    r.psdu.back() ^= kCollisionDamage;
  accept(std::move(r), false);
  noteActivity();
}

void Transceiver::finishReception() {
  receiving_ = false;
  if (currentAnnounced_) {
    remember({currentNode_, currentLength_, current_.sfdTimeUs,
              currentCorrupted_ ? Fate::Damaged : Fate::Clean});
    return;
  }
  Received r = std::move(current_);
  r.endNs = currentEnd_;
  r.fcsBad = currentCorrupted_ || !mac::fcsGood(r.psdu.data(), r.psdu.size());
  if (currentCorrupted_)
    r.psdu.back() ^= kCollisionDamage;
  accept(std::move(r), false);
}

// Acknowledgements for our own frames are taken at once; other frames go to
// the receiver's filters, in real time behind any frame still waiting for the
// receive interrupt.
void Transceiver::accept(Received r, bool unlimited) {
  if (r.fcsBad && receiveCrc)
    return;
  if (mac::isAck(r.psdu.data(), r.psdu.size())) {
    // Acknowledgements are the library's own business.
    if (phase_ == TxPhase::AckWait && outcome_->hearsAck() && !r.fcsBad &&
        r.psdu[mac::kSequenceOffset] == txSeq_) {
      txFramePending_ = mac::framePendingSet(r.psdu.data(), r.psdu.size());
      finish(ST_PHY_ACK_RECEIVED);
    }
    return;
  }
  if (!unlimited && clockMode() == ClockMode::Real && (!late_.empty() || !fifo_.empty())) {
    if (late_.size() < kLateFrames)
      late_.push_back(std::move(r));
    else
      noteOverflow();
    return;
  }
  enter(std::move(r), unlimited);
}

void Transceiver::noteOverflow() {
  if (overflowNotification) {
    overflowPending_ = true;
    irqSetPending(IRQ_RADIO_RX, true);
  }
}

// The receiver's filters; what passes goes to the receive FIFO.
void Transceiver::enter(Received r, bool unlimited) {
  if (state != State::Rx)
    return;
  mac::Header h;
  if (addressFiltering && !(mac::parseHeader(r.psdu.data(), r.psdu.size(), &h) &&
                            mac::passesFilter(h, address(), !config().strictAddressFilter)))
    return;
  if (!unlimited && fifo_.size() >= kRxFifoFrames) {
    noteOverflow();
    return;
  }
  // Whether it is acknowledged is settled by the settings that let it
  // through, as on the chip (and the earliest start rests on it); when, by
  // the receive interrupt.
  r.acknowledge = autoAck && !r.fcsBad && mac::parseHeader(r.psdu.data(), r.psdu.size(), &h) &&
                  mac::wantsAck(h, address());
  fifo_.push_back(std::move(r));
  irqSetPending(IRQ_RADIO_RX, true);
}

void Transceiver::receiveIsr() {
  if (overflowPending_) {
    overflowPending_ = false;
    port_->overflow();
  }
  if (fifo_.empty())
    return;
  Received r = std::move(fifo_.front());
  fifo_.pop_front();
  if (!fifo_.empty())
    irqSetPending(IRQ_RADIO_RX, true);
  mac::Header h;
  bool framePendingSet = false;
  if (r.acknowledge && mac::parseHeader(r.psdu.data(), r.psdu.size(), &h)) {
    framePendingSet = port_->dataPending(h);
    scheduleAck(h.seq, framePendingSet, r.endNs);
  }
  uint8_t packet[1 + phy::kMaxPsdu];
  packet[0] = (uint8_t)(r.psdu.size() - mac::kFcsBytes);
  memcpy(packet + 1, r.psdu.data(), packet[0]);
  port_->received(packet, framePendingSet, r.sfdTimeUs, r.fcsBad ? 1 : 0, r.rssi);
  // A frame that waited enters now, on the settings the firmware has left
  // (it turns the acknowledgement off once its own queue is full).
  while (!late_.empty() && fifo_.empty()) {
    Received next = std::move(late_.front());
    late_.pop_front();
    enter(std::move(next), false);
  }
}

void Transceiver::scheduleAck(uint8_t seq, bool framePending, int64_t frameEnd) {
  auto ack = mac::buildImmediateAck(seq, framePending);
  ackPsdu_.assign(ack.begin(), ack.end());
  ackPending_ = true;
  // The turnaround counts from the frame's end, as in the transceiver, not
  // from when the interrupt got to it.
  ackAt_ = frameEnd >= 0 ? std::max(frameEnd + kTurnaroundNs, nowNs()) : nowNs() + kTurnaroundNs;
}

void Transceiver::sendAck(int64_t t) {
  ackPending_ = false;
  ackAt_ = kNever;
  // The automatic acknowledgement has the transceiver first: a frame of ours
  // still in its turnaround waits for it (see the Turnaround step). Only a
  // frame already on the air leaves no room for it.
  if (phase_ == TxPhase::OnAir)
    return;
  abortReception();
  ownTxUntil_ = t + kAckFrameNs;
  if (airLinkActive()) {
    // Its datagram goes at once, as other software answers: it waits only for
    // the acknowledgement, not for the acknowledgement's airtime.
    zep::Data ack = onAir(ackPsdu_);
    airLinkFrameStarts(ack, t);
    airLinkFrameEnded(std::move(ack));
  }
}

}  // namespace host

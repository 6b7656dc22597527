// Timer 1: a down-counter from the 12 MHz peripheral clock through a
// power-of-two prescaler, raising the update interrupt once per period.
//
// In real time the host may run the module late, and module time then passes
// several periods at once. On the chip each period raised its own update and
// the firmware, which counts them one per pass of its main loop, saw each.
// So in real time a period that comes due while the last update is still
// untaken is owed, not merged: owed updates are raised one at a time, each
// once the handler has taken the one before and the main loop has since come
// round to wait. Periods that pass during a host stall are not owed: after a
// stopped process or a debugger the module goes on from where it is.
#include <algorithm>

#include "models.h"

namespace host {
namespace {

constexpr int64_t kPeripheralClockHz = 12000000;

class TimerModel : public Model {
 public:
  uint32_t cr1 = 0, cnt = 0, psc = 0, arr = 0, ccr1 = 0, ccer = 0, orr = 0, intCfg = 0, intFlag = 0;
  uint32_t activePsc = 0;  // the prescaler loaded by the last update event
  int64_t nextUpdate = kNever;
  // Real time: updates owed, the main code's idle waits when the last update
  // was raised, the host stalls counted at the last advance, and its time.
  int64_t owed = 0;
  uint64_t idleWaitsAtRaise = 0;
  int64_t stalledAtAdvance = 0;
  int64_t advancedTo = 0;

  void reset() override {
    cr1 = cnt = psc = arr = ccr1 = ccer = orr = intCfg = intFlag = activePsc = 0;
    nextUpdate = kNever;
    owed = 0;
    idleWaitsAtRaise = 0;
    stalledAtAdvance = 0;
    advancedTo = 0;
  }

  int64_t periodNs() const {
    int64_t counts = arr == 0 ? 0 : arr;
    return counts * (1LL << (activePsc & 0xF)) * 1000000000 / kPeripheralClockHz;
  }

  void reschedule(int64_t from) {
    int64_t p = periodNs();
    nextUpdate = ((cr1 & TIM_CEN) && p > 0) ? from + p : kNever;
  }

  void raise() {
    intFlag |= INT_TIMUIF;
    idleWaitsAtRaise = idleWaitsDone();
  }

  // An owed update may be raised now: the last one has been taken, and the
  // main loop has waited since (it has counted it).
  bool owedDue() const {
    return owed > 0 && !(intFlag & INT_TIMUIF) && idleWaitsDone() != idleWaitsAtRaise;
  }

  // Due at once: the wait that asks ends there and raises it.
  int64_t nextEventNs() override { return owedDue() ? advancedTo : nextUpdate; }

  void advance(int64_t now) override {
    // Real time, and no host stall since the last advance: periods that run
    // together were the host's lateness.
    bool owing = clockMode() == ClockMode::Real && hostStalledNs() == stalledAtAdvance;
    stalledAtAdvance = hostStalledNs();
    while (nextUpdate <= now) {
      if (owing && (intFlag & INT_TIMUIF))
        owed++;
      else
        raise();
      int64_t at = nextUpdate;
      if (cr1 & TIM_OPM) {
        cr1 &= ~TIM_CEN;
        nextUpdate = kNever;
      } else {
        reschedule(at);
      }
    }
    if (owedDue()) {
      owed--;
      raise();
    }
    advancedTo = std::max(advancedTo, now);
    if (intFlag & intCfg)
      irqSetPending(IRQ_TIM1, true);
  }

  bool regRead(RegId reg, uint32_t* value) override;
  bool regWrite(RegId reg, uint32_t value) override;
};

TimerModel gTimer;

}  // namespace

Model& timerModel() {
  return gTimer;
}

bool TimerModel::regRead(RegId reg, uint32_t* value) {
  switch (reg) {
    case REG_TIM1_CR1:
      *value = cr1;
      return true;
    case REG_TIM1_CNT:
      *value = cnt;
      return true;
    case REG_TIM1_PSC:
      *value = psc;
      return true;
    case REG_TIM1_ARR:
      *value = arr;
      return true;
    case REG_TIM1_CCR1:
      *value = ccr1;
      return true;
    case REG_TIM1_EGR:
      *value = 0;
      return true;
    case REG_TIM1_CCER:
      *value = ccer;
      return true;
    case REG_TIM1_OR:
      *value = orr;
      return true;
    case REG_INT_TIM1CFG:
      *value = intCfg;
      return true;
    case REG_INT_TIM1FLAG:
      *value = intFlag;
      return true;
    default:
      return false;
  }
}

bool TimerModel::regWrite(RegId reg, uint32_t value) {
  int64_t now = nowNs();
  switch (reg) {
    case REG_TIM1_CR1: {
      bool wasOn = cr1 & TIM_CEN;
      cr1 = value & 0xFF;
      if (!wasOn && (cr1 & TIM_CEN))
        reschedule(now);
      if (!(cr1 & TIM_CEN)) {
        nextUpdate = kNever;
        owed = 0;  // a stopped timer owes nothing (after a sleep, say)
      }
      break;
    }
    case REG_TIM1_CNT:
      cnt = value & 0xFFFF;
      break;
    case REG_TIM1_PSC:
      psc = value & 0xF;
      break;
    case REG_TIM1_ARR:
      arr = value & 0xFFFF;
      if (cr1 & TIM_CEN)
        reschedule(now);
      break;
    case REG_TIM1_CCR1:
      ccr1 = value & 0xFFFF;
      break;
    case REG_TIM1_EGR:
      if (value & TIM_UG) {
        activePsc = psc;
        if (cr1 & TIM_CEN)
          reschedule(now);
      }
      break;
    case REG_TIM1_CCER:
      ccer = value;
      break;
    case REG_TIM1_OR:
      orr = value;
      break;
    case REG_INT_TIM1CFG:
      intCfg = value;
      break;
    case REG_INT_TIM1FLAG:
      intFlag &= ~value;
      if ((intFlag & intCfg) == 0)
        irqSetPending(IRQ_TIM1, false);
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace host

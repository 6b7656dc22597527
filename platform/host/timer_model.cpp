// Timer 1: a down-counter from the 12 MHz peripheral clock through a
// power-of-two prescaler, raising the update interrupt once per period.
#include "models.h"

namespace host {
namespace {

constexpr int64_t kPeripheralClockHz = 12000000;

class TimerModel : public Model {
 public:
  uint32_t cr1 = 0, cnt = 0, psc = 0, arr = 0, ccr1 = 0, ccer = 0, orr = 0, intCfg = 0, intFlag = 0;
  uint32_t activePsc = 0;  // the prescaler loaded by the last update event
  int64_t nextUpdate = kNever;

  void reset() override {
    cr1 = cnt = psc = arr = ccr1 = ccer = orr = intCfg = intFlag = activePsc = 0;
    nextUpdate = kNever;
  }

  int64_t periodNs() const {
    int64_t counts = arr == 0 ? 0 : arr;
    return counts * (1LL << (activePsc & 0xF)) * 1000000000 / kPeripheralClockHz;
  }

  void reschedule(int64_t from) {
    int64_t p = periodNs();
    nextUpdate = ((cr1 & TIM_CEN) && p > 0) ? from + p : kNever;
  }

  int64_t nextEventNs() override { return nextUpdate; }

  void advance(int64_t now) override {
    while (nextUpdate <= now) {
      intFlag |= INT_TIMUIF;
      int64_t at = nextUpdate;
      if (cr1 & TIM_OPM) {
        cr1 &= ~TIM_CEN;
        nextUpdate = kNever;
      } else {
        reschedule(at);
      }
    }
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
      if (!(cr1 & TIM_CEN))
        nextUpdate = kNever;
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

// Start-up and vector table of the Cortex-M3: the reset handler prepares RAM
// and enters the firmware's main; the chip's interrupt lines enter the
// firmware's handlers.
#include "chip.h"
#include "interrupts.h"
#include "reg_addresses.h"

int main(void);

extern "C" {
// From the linker script.
extern int32u __data_load;
extern int32u __data_start;
extern int32u __data_end;
extern int32u __bss_start;
extern int32u __bss_end;
extern void (*__init_array_start[])(void);
extern void (*__init_array_end[])(void);

void Reset_Handler(void);
void kwUnexpectedIsr(void);
void kwFaultIsr(void);
}

// An interrupt that nobody enabled, or a fault: stop here, where a debugger
// finds it, until the watchdog (when armed) resets the chip.
extern "C" void kwUnexpectedIsr(void) {
  halInternalAssertHalt();
}
extern "C" void kwFaultIsr(void) {
  halInternalAssertHalt();
}

extern "C" void Reset_Handler(void) {
  for (int32u *src = &__data_load, *dst = &__data_start; dst < &__data_end;) {
    *dst++ = *src++;
  }
  for (int32u* dst = &__bss_start; dst < &__bss_end;) {
    *dst++ = 0;
  }
  // One priority for every line, below the atomic sections' mask level.
  for (int32u line = 0; line < kIrqLines; line++) {
    reinterpret_cast<volatile int8u*>(kNvicIpr)[line] = (int8u)kIrqPriority;
  }
  for (void (**init)(void) = __init_array_start; init < __init_array_end; init++) {
    (*init)();
  }
  main();
  halInternalAssertHalt();
}

typedef void (*Vector)(void);

// The interrupt controller bits in regs.h give the lines of the handlers below.
static_assert(INT_TIM1 == 1u << 0 && INT_SC1 == 1u << 5, "vector table matches regs.h");

// Entry 0, the initial stack pointer, is written by the linker script in front
// of this table. The lines that the firmware does not enable (the radio
// library would bring its own handlers) end in kwUnexpectedIsr.
__attribute__((section(".isr_vector"), used)) const Vector kVectorTable[] = {
    Reset_Handler,
    kwFaultIsr,  // NMI
    kwFaultIsr,  // hard fault
    kwFaultIsr,  // memory management fault
    kwFaultIsr,  // bus fault
    kwFaultIsr,  // usage fault
    nullptr,     // reserved
    nullptr,
    nullptr,
    nullptr,
    kwUnexpectedIsr,  // SVCall
    kwUnexpectedIsr,  // debug monitor
    nullptr,          // reserved
    kwUnexpectedIsr,  // PendSV
    kwUnexpectedIsr,  // SysTick
    // external lines 0 to 31
    halTimer1Isr,  // 0: timer 1
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    halSc1Isr,  // 5: serial controller 1
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
    kwUnexpectedIsr,
};
static_assert(sizeof kVectorTable / sizeof kVectorTable[0] == 15 + kIrqLines,
              "every core entry and every external line");

// Link stubs for the chip services. The vendor's layer is not available here:
// these let the firmware link and show its footprint, and do nothing useful.
// Only what the Cortex-M3 architecture itself defines is real: the
// base-priority mask, flash reads from the memory map and the halt.
#include "chip.h"
#include "reg_addresses.h"

extern "C" {

void halInit(void) {
  halPowerUp();
}
void halPowerUp(void) {
  halInternalInitTimer1();
}
void halInitButton(void) {}
void halGpioConfig(int32u, int32u) {}
void halInternalResetWatchDog(void) {}
int32u halCommonGetInt32uMillisecondTick(void) {
  return 0;
}
int16u halCommonGetInt16uMillisecondTick(void) {
  return 0;
}
void halCommonDelayMicroseconds(int16u) {}
void halCommonSeedRandom(int32u) {}

// Nothing is erased or programmed, and the statuses say so.
StStatus halInternalFlashErase(int8u, int32u) {
  return ST_ERR_FLASH_ERASE_FAIL;
}
StStatus halInternalFlashWrite(int32u, int16u*, int32u) {
  return ST_ERR_FLASH_WRITE_INHIBITED;
}

int8u halFlashReadByte(int32u address) {
  return *reinterpret_cast<const volatile int8u*>(address);
}

// No sleep happens: an immediate wake with the whole duration left.
StStatus halSleepForQsWithOptions(int32u*, int32u) {
  return ST_SLEEP_INTERRUPTED;
}
void temperatureSensor_Init(void) {}

int32u _disableBasePri(void) {
  int32u previous;
  __asm volatile("mrs %0, basepri" : "=r"(previous));
  __asm volatile("msr basepri, %0" ::"r"((int32u)kMaskLevel) : "memory");
  return previous;
}

void _writeBasePri(int32u level) {
  __asm volatile("msr basepri, %0" ::"r"(level) : "memory");
}

void _enableBasePri(void) {
  _writeBasePri(0);
}

void halInternalAssertHalt(void) {
  __asm volatile("cpsid i" ::: "memory");
  for (;;) {
  }
}

}  // extern "C"

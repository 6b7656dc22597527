// Chip services: start-up, pins, watchdog, tick, delays, random seed, flash,
// deep sleep and interrupt masking.
#pragma once

#include "kw_types.h"

// halGpioConfig codes.
enum : int8u {
  GPIOCFG_OUT = 1,
  GPIOCFG_IN = 4,
  GPIOCFG_IN_PUD = 8,
  GPIOCFG_OUT_ALT = 9,
};

// halInternalFlashErase types.
enum : int8u {
  MFB_PAGE_ERASE = 2,
};

extern "C" {

void halInit(void);
void halPowerUp(void);
void halInitButton(void);
void halGpioConfig(int32u gpio, int32u config);
void halInternalResetWatchDog(void);
int32u halCommonGetInt32uMillisecondTick(void);
int16u halCommonGetInt16uMillisecondTick(void);
void halCommonDelayMicroseconds(int16u us);
void halCommonSeedRandom(int32u seed);
StStatus halInternalFlashErase(int8u eraseType, int32u address);
StStatus halInternalFlashWrite(int32u address, int16u* data, int32u length);
// Reads the flash the way the CPU does: a plain byte load from the memory map.
int8u halFlashReadByte(int32u address);
StStatus halSleepForQsWithOptions(int32u* duration, int32u gpioWakeBitMask);
void temperatureSensor_Init(void);

int32u _disableBasePri(void);
void _writeBasePri(int32u level);
void _enableBasePri(void);

// The end of a failed assertion, after its line has been printed: halts the chip.
[[noreturn]] void halInternalAssertHalt(void);

// Supplied by the firmware: timer 1 set-up, called from halPowerUp.
void halInternalInitTimer1(void);

}  // extern "C"

#define ATOMIC(blah)                          \
  {                                           \
    int32u _savedBasePri = _disableBasePri(); \
    blah;                                     \
    _writeBasePri(_savedBasePri);             \
  }

// Result codes and the console's interface mode, shared by the console and
// the data paths.
#pragma once

#include "kw_types.h"

// Console interface mode: 0 message mode, 1 simple mode. Set only by ifmode.
extern int8u imode;

enum : int8u {
  RESULT_OK = 0,            // simple mode: a command took effect
  RESULT_REJECTED = 1,      // simple mode: a value command refused its value
  RESULT_BAD_START = 2,     // Frame mode: the host frame did not start with "@@"
  RESULT_DROPPED = 3,       // a frame was dropped after its last attempt
  RESULT_ERASE_FAILED = 4,  // simple mode: the record's page erase failed
  RESULT_WRITE_FAILED = 6,  // simple mode: the record's page write failed
  RESULT_QUEUE_FULL = 7,    // the transmit queue had no room for a frame
};

// Prints result code "@000" to "@00E" (the low four bits of code), then the
// ready mark "@>>>".
void res_dsp(int8u dt);

// The frames the receive passes took, per source, so that a repeat of one is
// dropped: a retry whose first copy came through while its acknowledgement
// was lost, a peer that sends a frame again, a relayed copy heard again.
#pragma once

#include "kw_types.h"

enum : int8u {
  HISTORY_SOURCES = 8,  // sources remembered at once; the longest silent one gives way
  HISTORY_DEPTH = 4,    // frames remembered per source
};
// How long a frame is remembered: well beyond its retries and relayed copies
// (some hundred milliseconds with the default record), and less than a hung
// sender takes to restart by its watchdog (two seconds), after which it
// numbers its frames from the first number again.
enum : int32u { HISTORY_AGE_MS = 1000 };

// TRUE, and the frame remembered, when no frame from source with this
// identity was taken in the last HISTORY_AGE_MS; FALSE for a repeat.
boolean frameHistoryTake(int16u source, int16u identity, int32u nowMs);

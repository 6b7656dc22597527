#include "history.h"

typedef struct {
  int16u source;
  int8u live;  // one bit per entry that holds a frame
  int8u next;  // the entry the next frame takes
  int16u identity[HISTORY_DEPTH];
  int32u takenAt[HISTORY_DEPTH];
} SourceHistoryType;

static SourceHistoryType frameHistory[HISTORY_SOURCES];

static boolean isOld(int32u takenAt, int32u nowMs) {
  return (int32u)(nowMs - takenAt) >= HISTORY_AGE_MS;
}

// Forgets what has aged. Done for every source at every frame, so that an
// entry is gone long before the tick wraps and makes it look young again.
static void forgetOld(int32u nowMs) {
  for (int8u s = 0; s < HISTORY_SOURCES; s++) {
    SourceHistoryType* h = &frameHistory[s];
    for (int8u e = 0; e < HISTORY_DEPTH; e++) {
      if ((h->live & (1u << e)) != 0 && isOld(h->takenAt[e], nowMs)) {
        h->live = (int8u)(h->live & ~(1u << e));
      }
    }
  }
}

static int32u newestTaken(const SourceHistoryType* h) {
  int8u last = (int8u)((h->next + HISTORY_DEPTH - 1) % HISTORY_DEPTH);
  return h->takenAt[last];
}

// The source's history, or the place it takes: a free one, else the one whose
// newest frame is the oldest.
static SourceHistoryType* historyOf(int16u source, int32u nowMs) {
  SourceHistoryType* free = nullptr;
  SourceHistoryType* stalest = &frameHistory[0];
  for (int8u s = 0; s < HISTORY_SOURCES; s++) {
    SourceHistoryType* h = &frameHistory[s];
    if (h->live == 0) {
      if (free == nullptr) {
        free = h;
      }
      continue;
    }
    if (h->source == source) {
      return h;
    }
    if ((int32u)(nowMs - newestTaken(h)) > (int32u)(nowMs - newestTaken(stalest))) {
      stalest = h;
    }
  }
  SourceHistoryType* h = free != nullptr ? free : stalest;
  h->source = source;
  h->live = 0;
  h->next = 0;
  return h;
}

boolean frameHistoryTake(int16u source, int16u identity, int32u nowMs) {
  forgetOld(nowMs);
  SourceHistoryType* h = historyOf(source, nowMs);
  for (int8u e = 0; e < HISTORY_DEPTH; e++) {
    if ((h->live & (1u << e)) != 0 && h->identity[e] == identity) {
      return FALSE;
    }
  }
  h->identity[h->next] = identity;
  h->takenAt[h->next] = nowMs;
  h->live = (int8u)(h->live | (1u << h->next));
  h->next = (int8u)((h->next + 1) % HISTORY_DEPTH);
  return TRUE;
}

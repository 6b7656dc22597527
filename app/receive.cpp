#include "kestrelwaves.h"

// Placeholders until the receive passes land.
void processRxPacket(void) {}
void processRxPacketF(void) {}

extern "C" void ST_RadioReceiveIsrCallback(int8u*, boolean, int32u, int16u, int8s) {}
extern "C" void ST_RadioOverflowIsrCallback(void) {}

#include "transmit.h"

#include "radio.h"

volatile int8u DataSendOK;

RadioTransmitConfig radioTransmitConfig = {
    TRUE,  // waitForAck
    TRUE,  // checkCca
    4,     // ccaAttemptMax
    3,     // backoffExponentMin
    5,     // backoffExponentMax
    TRUE,  // appendCrc
};

// Placeholders until the transmit queue lands.
void enqueueTxPacket(boolean, int16u, int8u*, int8u) {}
void txTick(void) {}
void clearDirectQueue(void) {}

extern "C" void ST_RadioTransmitCompleteIsrCallback(StStatus, int32u, boolean) {}
extern "C" void ST_RadioSfdSentIsrCallback(int32u) {}
extern "C" boolean ST_RadioDataPendingShortIdIsrCallback(int16u) { return FALSE; }
extern "C" boolean ST_RadioDataPendingLongIdIsrCallback(int8u*) { return FALSE; }

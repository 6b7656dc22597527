// The IEEE 802.15.4 radio library: operations called by the firmware and the
// callbacks it supplies, run in interrupt context.
#pragma once

#include "kw_types.h"

typedef int8u RadioPowerMode;
enum : RadioPowerMode {
  ST_RADIO_POWER_MODE_RX_ON = 0,
  ST_RADIO_POWER_MODE_OFF = 1,
};

// Read by the library at every transmission.
typedef struct {
  boolean waitForAck;
  boolean checkCca;
  int8u ccaAttemptMax;
  int8u backoffExponentMin;
  int8u backoffExponentMax;
  boolean appendCrc;
} RadioTransmitConfig;

extern "C" {

// Calls going down. Packet buffers: byte 0 is the length, then the frame from
// its frame control field. On transmit the length counts the 2-byte FCS.
StStatus ST_RadioInit(RadioPowerMode powerMode);
void ST_RadioWake(void);
void ST_RadioSleep(void);
StStatus ST_RadioSetChannel(int8u channel);
int8u ST_RadioGetChannel(void);
StStatus ST_RadioSetPower(int8s power);
int8s ST_RadioGetPower(void);
void ST_RadioSetPowerMode(int16u txPowerMode);
int16u ST_RadioGetPowerMode(void);
void ST_RadioSetPanId(int16u panId);
int16u ST_RadioGetPanId(void);
void ST_RadioSetNodeId(int16u nodeId);
int16u ST_RadioGetNodeId(void);
int8u* ST_RadioGetEui64(void);
void ST_RadioEnableAddressFiltering(boolean enable);
boolean ST_RadioAddressFilteringEnabled(void);
void ST_RadioEnableAutoAck(boolean enable);
boolean ST_RadioAutoAckEnabled(void);
void ST_RadioEnableReceiveCrc(boolean enable);
boolean ST_RadioReceiveCrcEnabled(void);
void ST_RadioEnableOverflowNotification(boolean enable);
void ST_RadioEnableSfdSentNotification(boolean enable);
StStatus ST_RadioTransmit(int8u* packet);
void ST_RadioGetRandomNumbers(int16u* rn, int8u count);

// Callbacks going up, supplied by the firmware.
void ST_RadioReceiveIsrCallback(int8u* packet, boolean ackFramePendingSet, int32u time,
                                int16u errors, int8s rssi);
void ST_RadioTransmitCompleteIsrCallback(StStatus status, int32u sfdSentTime, boolean framePending);
void ST_RadioSfdSentIsrCallback(int32u sfdSentTime);
boolean ST_RadioDataPendingShortIdIsrCallback(int16u shortId);
boolean ST_RadioDataPendingLongIdIsrCallback(int8u* longId);
void ST_RadioOverflowIsrCallback(void);
void ST_RadioMacTimerCompareIsrCallback(void);

}  // extern "C"

// The firmware's transmit configuration, read by the library.
extern "C" RadioTransmitConfig radioTransmitConfig;

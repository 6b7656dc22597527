// Link stubs for the radio library. The vendor's library is not available
// here: these let the firmware link and show its footprint. They keep the
// settings so that reads return what was set, and send nothing.
#include "radio.h"

namespace {
int8u gChannel = 11;
int8s gPower;
int16u gPowerMode;
int16u gPanId;
int16u gNodeId;
int8u gEui64[8];
boolean gAddressFiltering;
boolean gAutoAck;
boolean gReceiveCrc;
}  // namespace

extern "C" {

StStatus ST_RadioInit(RadioPowerMode) {
  return ST_SUCCESS;
}
void ST_RadioWake(void) {}
void ST_RadioSleep(void) {}

StStatus ST_RadioSetChannel(int8u channel) {
  if (channel < 11 || channel > 26) {
    return ST_PHY_INVALID_CHANNEL;
  }
  gChannel = channel;
  return ST_SUCCESS;
}
int8u ST_RadioGetChannel(void) {
  return gChannel;
}

StStatus ST_RadioSetPower(int8s power) {
  gPower = power;
  return ST_SUCCESS;
}
int8s ST_RadioGetPower(void) {
  return gPower;
}
void ST_RadioSetPowerMode(int16u txPowerMode) {
  gPowerMode = txPowerMode;
}
int16u ST_RadioGetPowerMode(void) {
  return gPowerMode;
}

void ST_RadioSetPanId(int16u panId) {
  gPanId = panId;
}
int16u ST_RadioGetPanId(void) {
  return gPanId;
}
void ST_RadioSetNodeId(int16u nodeId) {
  gNodeId = nodeId;
}
int16u ST_RadioGetNodeId(void) {
  return gNodeId;
}
int8u* ST_RadioGetEui64(void) {
  return gEui64;
}

void ST_RadioEnableAddressFiltering(boolean enable) {
  gAddressFiltering = enable;
}
boolean ST_RadioAddressFilteringEnabled(void) {
  return gAddressFiltering;
}
void ST_RadioEnableAutoAck(boolean enable) {
  gAutoAck = enable;
}
boolean ST_RadioAutoAckEnabled(void) {
  return gAutoAck;
}
void ST_RadioEnableReceiveCrc(boolean enable) {
  gReceiveCrc = enable;
}
boolean ST_RadioReceiveCrcEnabled(void) {
  return gReceiveCrc;
}
void ST_RadioEnableOverflowNotification(boolean) {}
void ST_RadioEnableSfdSentNotification(boolean) {}

// There is no radio behind the stubs: nothing is sent and no completion follows.
StStatus ST_RadioTransmit(int8u*) {
  return ST_PHY_TX_INCOMPLETE;
}

void ST_RadioGetRandomNumbers(int16u* rn, int8u count) {
  for (int8u i = 0; i < count; i++) {
    rn[i] = 0;
  }
}

}  // extern "C"

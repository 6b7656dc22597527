// The radio library's C entry points on the host: thin calls into the board's
// transceiver, each an interrupt point as a library call is on the chip.
#include "radio.h"
#include "radio_api.h"

using host::interruptPoint;
using host::transceiver;

extern "C" {

// Any mode but ST_RADIO_POWER_MODE_RX_ON turns the receiver off and abandons a frame being
// received. Channel, power and addresses keep their values.
StStatus ST_RadioInit(RadioPowerMode powerMode) {
  interruptPoint();
  transceiver().init(powerMode == ST_RADIO_POWER_MODE_RX_ON);
  return ST_SUCCESS;
}

void ST_RadioWake(void) {
  interruptPoint();
  transceiver().wake();
}

void ST_RadioSleep(void) {
  interruptPoint();
  transceiver().sleep();
}

// A channel outside the PHY's range is refused and the old one stays. A real change drops the
// frame being received.
StStatus ST_RadioSetChannel(int8u channel) {
  interruptPoint();
  return transceiver().setChannel(channel);
}

int8u ST_RadioGetChannel(void) {
  interruptPoint();
  return transceiver().channel;
}

StStatus ST_RadioSetPower(int8s power) {
  interruptPoint();
  return transceiver().setPower(power);
}

int8s ST_RadioGetPower(void) {
  interruptPoint();
  return transceiver().power;
}

void ST_RadioSetPowerMode(int16u txPowerMode) {
  interruptPoint();
  transceiver().powerMode = txPowerMode;
}

int16u ST_RadioGetPowerMode(void) {
  return transceiver().powerMode;
}

void ST_RadioSetPanId(int16u panId) {
  interruptPoint();
  transceiver().panId = panId;
}

int16u ST_RadioGetPanId(void) {
  interruptPoint();
  return transceiver().panId;
}

void ST_RadioSetNodeId(int16u nodeId) {
  interruptPoint();
  transceiver().nodeId = nodeId;
}

int16u ST_RadioGetNodeId(void) {
  interruptPoint();
  return transceiver().nodeId;
}

// Hands out the transceiver's own bytes, not a copy, so a write through the pointer changes its
// address until powerOn fills it again.
int8u* ST_RadioGetEui64(void) {
  return transceiver().eui64;
}

void ST_RadioEnableAddressFiltering(boolean enable) {
  transceiver().addressFiltering = enable;
}
boolean ST_RadioAddressFilteringEnabled(void) {
  return transceiver().addressFiltering;
}
// Read when a frame enters the receive FIFO, so switching it off does not cancel the
// acknowledgement of a frame already queued.
void ST_RadioEnableAutoAck(boolean enable) {
  transceiver().autoAck = enable;
}
boolean ST_RadioAutoAckEnabled(void) {
  return transceiver().autoAck;
}
// When on, a frame with a bad FCS is dropped before the filters; when off, it reaches the receive
// callback with an error count of 1.
void ST_RadioEnableReceiveCrc(boolean enable) {
  transceiver().receiveCrc = enable;
}
boolean ST_RadioReceiveCrcEnabled(void) {
  return transceiver().receiveCrc;
}
void ST_RadioEnableOverflowNotification(boolean enable) {
  transceiver().overflowNotification = enable;
}
void ST_RadioEnableSfdSentNotification(boolean enable) {
  transceiver().sfdNotification = enable;
}

// ST_SUCCESS only means the packet was accepted; the result comes later through the
// transmit-complete callback. Until that interrupt has run, another call gets ST_PHY_TX_BUSY.
StStatus ST_RadioTransmit(int8u* packet) {
  interruptPoint();
  return transceiver().transmit(packet);
}

// Keeps the low 16 bits of each draw. The CSMA backoff draws from the same generator, so calls
// here shift later backoffs.
void ST_RadioGetRandomNumbers(int16u* rn, int8u count) {
  for (int8u i = 0; i < count; i++) rn[i] = (int16u)transceiver().random();
}

}  // extern "C"

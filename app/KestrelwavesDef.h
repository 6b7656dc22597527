// Shared definitions of the firmware: the parameter record's slots and the
// globals that the units share.
#pragma once

#include "kw_types.h"
#include "radio.h"

enum ParaSlot : int8u {
  PC_CHANNEL = 0,
  PC_PAN_ID = 1,
  PC_SRC_ADDR = 2,
  PC_HOP_COUNT = 3,
  PC_DST_ADDR = 4,
  PC_BRD_MODE = 5,
  PC_COURSE_ADDR = 6,
  PC_TIMER_USE = 7,
  PC_TIMER_CYCLE = 8,
  PC_TX_BOOST = 9,
  PC_TX_POWER = 10,
  PC_SLEEP_MODE = 11,
  PC_SLEEP_TIME = 12,
  PC_SLEEP_USE = 13,
  PC_TRANSFER_MODE = 14,
  PC_UART_BPS = 15,
  PC_RSSI_OUT = 16,
  PC_PAN_USE = 17,
  PC_SRC_OUT = 18,
  PC_RETRY = 19,
  PC_RESERVED_20 = 20,
  PC_RESERVED_21 = 21,
  PC_WAKE_MASK_HI = 22,
  PC_WAKE_MASK_LO = 23,
  PC_RSSI_THRESHOLD = 24,
  PC_CRLF_OUT = 25,
  PARA_CONF_SIZE = 50,
};

// The parameter record: 50 unsigned 16-bit slots.
extern int16u ParaConf[PARA_CONF_SIZE];

// Sequence number of the frames this node originates.
extern int8u currSeqNum;
// Power mode passed to ST_RadioInit: OFF at reset, RX_ON once the radio is woken.
extern RadioPowerMode radioPowerState;
// Byte address of the record in flash.
extern int32u userFlashAddress;
// The UART speed in bit/s that the UART was last set to.
extern int32u SerialBrd;
// Set by formCmd; the receive callback stores frames only while it is TRUE.
extern boolean activeInNetwork;
// Console interface mode: 0 message mode, 1 simple mode.
extern int8u imode;

// Speed in bit/s for a PC_UART_BPS index; 115200 for any index outside 1 to 10.
int32u uartSpeedFromIndex(int16u index);

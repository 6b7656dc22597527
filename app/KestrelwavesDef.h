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

// PC_TRANSFER_MODE: what the senders and receive passes do with the data.
// Any value above TRANSFER_FRAME works as TRANSFER_DISCHARGE.
enum : int16u {
  TRANSFER_DISCHARGE = 0,
  TRANSFER_FLAG_DISCHARGE = 1,
  TRANSFER_FRAME = 2,
};

// PC_BRD_MODE: how the receive passes relay frames for other nodes.
enum : int16u {
  RELAY_NONE = 0,
  RELAY_MULTI_HOP = 1,
  RELAY_COURSE = 2,  // course appointment
};

// PC_SLEEP_MODE: what ends a sleep.
enum : int16u {
  SLEEP_NONE = 0,
  SLEEP_TIMER = 1,
  SLEEP_GPIO = 2,
  SLEEP_TIMER_GPIO = 3,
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

// Speed in bit/s for a PC_UART_BPS index; 115200 for any index outside 1 to 10.
int32u uartSpeedFromIndex(int16u index);

// Basic types and statuses shared by the firmware and the platform services.
#pragma once

#include <stdint.h>

typedef uint8_t int8u;
typedef int8_t int8s;
typedef uint16_t int16u;
typedef int16_t int16s;
typedef uint32_t int32u;
typedef int32_t int32s;
typedef bool boolean;

#ifndef TRUE
#define TRUE true
#endif
#ifndef FALSE
#define FALSE false
#endif

// 8-bit status of radio and chip services; ST_SUCCESS is 0.
typedef int8u StStatus;

enum : StStatus {
  ST_SUCCESS = 0x00,
  ST_SLEEP_INTERRUPTED = 0x85,
  ST_ERR_FLASH_WRITE_INHIBITED = 0x46,
  ST_ERR_FLASH_VERIFY_FAILED = 0x47,
  ST_ERR_FLASH_PROG_FAIL = 0x4B,
  ST_ERR_FLASH_ERASE_FAIL = 0x4C,
  ST_MAC_NO_ACK_RECEIVED = 0x40,
  ST_PHY_TX_UNDERFLOW = 0x88,
  ST_PHY_TX_INCOMPLETE = 0x89,
  ST_PHY_INVALID_CHANNEL = 0x8A,
  ST_PHY_INVALID_POWER = 0x8B,
  ST_PHY_TX_BUSY = 0x8C,
  ST_PHY_TX_CCA_FAIL = 0x8D,
  ST_PHY_ACK_RECEIVED = 0x8F,
};

// The on-air frame: an IEEE 802.15.4 data frame with short addresses and PAN ID
// compression, followed by the 14-byte link header and up to 100 data bytes.
// Offsets are positions in a frame buffer whose byte 0 is the length byte.
#pragma once

#include "kw_types.h"

enum : int8u {
  FRAME_BUFFER_SIZE = 128,
  FRAME_MAX_LENGTH = 127,  // largest length byte a slot can hold
  FRAME_OVERHEAD = 25,     // header bytes and FCS counted by the transmit length byte
  FRAME_RX_OVERHEAD = 23,  // the same without the FCS, as the radio hands a frame over

  FRAME_LENGTH = 0,
  FRAME_FCF_LO = 1,
  FRAME_FCF_HI = 2,
  FRAME_SEQ = 3,
  FRAME_PAN_LO = 4,
  FRAME_PAN_HI = 5,
  FRAME_DST_LO = 6,
  FRAME_DST_HI = 7,
  FRAME_SRC_LO = 8,
  FRAME_SRC_HI = 9,
  FRAME_COURSE1_HI = 10,  // course addresses are stored high byte first
  FRAME_COURSE1_LO = 11,
  FRAME_COURSE2_HI = 12,
  FRAME_COURSE2_LO = 13,
  FRAME_COURSE_STEP = 14,
  FRAME_HOP = 15,
  FRAME_DATA_LENGTH = 16,
  FRAME_PAYLOAD = 24,
  FRAME_DIGEST_DATA = 8,  // data bytes that a frame's identity covers

  FRAME_MAX_DATA = FRAME_MAX_LENGTH - FRAME_OVERHEAD,  // 102: the most a relayed copy can carry
};

enum : int16u { BROADCAST_ADDR = 0xFFFF };

// Writes the MAC and link header of a frame from this node to dst carrying
// dataLength bytes: frame control for dst, the next sequence number, the
// radio's PAN identifier and short address, no course (0xFFFF twice, step 2),
// the hop counter of the record and the length byte. The payload from
// FRAME_PAYLOAD on is left to the caller.
void frameBuild(int8u* packet, int16u dst, int8u dataLength);

// Sets the destination and the frame control that goes with it: an
// acknowledgement is requested unless dst is the broadcast address.
void frameSetDestination(int8u* packet, int16u dst);

// Sets both course addresses to course and the course step to step.
void frameSetCourse(int8u* packet, int16u course, int8u step);

int16u frameDestination(const int8u* packet);
int16u frameSource(const int8u* packet);

// TRUE when the frame is laid out as this module's frames are: a data frame
// without security, with PAN ID compression and short destination and source
// addresses (frame version 2003 or 2006). Any other frame has its fields
// elsewhere.
boolean frameHasOwnLayout(const int8u* packet);

// What a frame and its repeats have in common: number in the high byte (the
// sequence number, or whatever a relay keeps of it), in the low byte a digest
// of the bytes that no relay changes (all but sequence number and hop
// counter, up to the first FRAME_DIGEST_DATA of the dataLength data bytes).
int16u frameIdentity(const int8u* packet, int8u dataLength, int8u number);

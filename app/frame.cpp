/*
 * Writes and reads the header fields of a frame held in a byte buffer, and derives a short
 * identity by which repeats can be recognised. frameBuild fills the header through
 * frameSetDestination and frameSetCourse, taking addresses from the radio and the hop counter from
 * ParaConf. It also advances the shared currSeqNum, so each call uses up a sequence number.
 */
#include "frame.h"

#include <string.h>

#include "KestrelwavesDef.h"
#include "radio.h"

static const int8u kFcfAckRequest = 0x20;
static const int8u kFcfDataNoAck = 0x41;  // data frame, PAN ID compression
static const int8u kFcfShortAddresses = 0x88;
static const int8u kCourseStepDefault = 2;

static const int8u kFcfTypeMask = 0x07;
static const int8u kFcfTypeData = 0x01;
static const int8u kFcfSecurity = 0x08;
static const int8u kFcfPanIdCompression = 0x40;
static const int8u kFcfDstModeMask = 0x0C;  // high byte
static const int8u kFcfDstModeShort = 0x08;
static const int8u kFcfVersionMask = 0x30;  // high byte
static const int8u kFcfVersion2006 = 0x10;
static const int8u kFcfSrcModeMask = 0xC0;  // high byte
static const int8u kFcfSrcModeShort = 0x80;

void frameSetDestination(int8u* packet, int16u dst) {
  // A single destination gives 0x41 | 0x20 = 0x61; broadcast stays 0x41.
  packet[FRAME_FCF_LO] = dst == BROADCAST_ADDR ? kFcfDataNoAck : (kFcfDataNoAck | kFcfAckRequest);
  packet[FRAME_FCF_HI] = kFcfShortAddresses;
  packet[FRAME_DST_LO] = (int8u)(dst & 0xFF);
  packet[FRAME_DST_HI] = (int8u)(dst >> 8);
}

void frameSetCourse(int8u* packet, int16u course, int8u step) {
  packet[FRAME_COURSE1_HI] = (int8u)(course >> 8);
  packet[FRAME_COURSE1_LO] = (int8u)(course & 0xFF);
  packet[FRAME_COURSE2_HI] = (int8u)(course >> 8);
  packet[FRAME_COURSE2_LO] = (int8u)(course & 0xFF);
  packet[FRAME_COURSE_STEP] = step;
}

void frameBuild(int8u* packet, int16u dst, int8u dataLength) {
  frameSetDestination(packet, dst);
  // Incremented before use, so currSeqNum holds the number of the latest frame built; after 255 it
  // wraps to 0.
  currSeqNum++;
  packet[FRAME_SEQ] = currSeqNum;
  int16u pan = ST_RadioGetPanId();
  packet[FRAME_PAN_LO] = (int8u)(pan & 0xFF);
  packet[FRAME_PAN_HI] = (int8u)(pan >> 8);
  int16u src = ST_RadioGetNodeId();
  packet[FRAME_SRC_LO] = (int8u)(src & 0xFF);
  packet[FRAME_SRC_HI] = (int8u)(src >> 8);
  frameSetCourse(packet, BROADCAST_ADDR, kCourseStepDefault);
  packet[FRAME_HOP] = (int8u)(ParaConf[PC_HOP_COUNT] & 0xFF);
  packet[FRAME_DATA_LENGTH] = dataLength;
  // Clears bytes 17 to 23, which frameIdentity includes in its digest. It stops before the
  // payload, so a caller may copy its data in first, as timer1_send does.
  memset(packet + FRAME_DATA_LENGTH + 1, 0, FRAME_PAYLOAD - FRAME_DATA_LENGTH - 1);
  // Eight data bytes give 33. dataLength must not exceed FRAME_MAX_DATA, since 102 already gives
  // the limit of 127.
  packet[FRAME_LENGTH] = (int8u)(dataLength + FRAME_OVERHEAD);
}

int16u frameDestination(const int8u* packet) {
  return (int16u)(packet[FRAME_DST_LO] | (packet[FRAME_DST_HI] << 8));
}

int16u frameSource(const int8u* packet) {
  return (int16u)(packet[FRAME_SRC_LO] | (packet[FRAME_SRC_HI] << 8));
}

boolean frameHasOwnLayout(const int8u* packet) {
  int8u lo = packet[FRAME_FCF_LO];
  int8u hi = packet[FRAME_FCF_HI];
  // The version test accepts 0x00 and 0x10 and rejects the higher values 0x20 and 0x30.
  return (lo & kFcfTypeMask) == kFcfTypeData && (lo & kFcfSecurity) == 0 &&
         (lo & kFcfPanIdCompression) != 0 && (hi & kFcfDstModeMask) == kFcfDstModeShort &&
         (hi & kFcfSrcModeMask) == kFcfSrcModeShort && (hi & kFcfVersionMask) <= kFcfVersion2006;
}

// Rotate, then add: every byte and its place count.
static int8u digestOf(int8u digest, const int8u* from, const int8u* to) {
  for (; from < to; from++) {
    // The rotation makes order count: bytes 1, 2 give 4, but 2, 1 give 5.
    digest = (int8u)(((digest << 1) | (digest >> 7)) + *from);
  }
  return digest;
}

int16u frameIdentity(const int8u* packet, int8u dataLength, int8u number) {
  // The header without sequence number and hop counter, and the first data
  // bytes: enough to tell two frames apart, and cheap for a pass that runs at
  // the line rate.
  int8u data = dataLength < FRAME_DIGEST_DATA ? dataLength : (int8u)FRAME_DIGEST_DATA;
  int8u digest = digestOf(0, packet + FRAME_FCF_LO, packet + FRAME_SEQ);
  // Resumes after the sequence number and stops before the hop counter, covering bytes 4 to 14.
  digest = digestOf(digest, packet + FRAME_SEQ + 1, packet + FRAME_HOP);
  digest = digestOf(digest, packet + FRAME_HOP + 1, packet + FRAME_PAYLOAD + data);
  return (int16u)((number << 8) | digest);
}

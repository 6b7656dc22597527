#include <string>

#include "link_fixture.h"

namespace {

class TxQueueTest : public LinkTest {};

struct DropCase {
  const char* name;
  int16u retry;
  int16u paraDst;  // PC_DST_ADDR
  int8u imode;
  uint8_t scripted;  // 0: the air decides (nobody answers)
  size_t transmissions;
  const char* printed;
};

TEST_F(TxQueueTest, UnansweredFrameIsSentRetryTimesThenReportedOnce) {
  const DropCase cases[] = {
      {"no ack, message mode", 3, 0x00FF, 0, 0, 3, "@003@>>>"},
      {"single attempt", 1, 0x00FF, 0, 0, 1, "@003@>>>"},
      {"busy channel counts like no ack", 3, 0x00FF, 0, ST_PHY_TX_CCA_FAIL, 3, "@003@>>>"},
      {"simple mode prints nothing", 3, 0x00FF, 1, 0, 3, ""},
      {"broadcast destination prints nothing", 2, 0xFFFF, 0, 0, 2, ""},
      {"retry 0 wraps to 256", 0, 0x00FF, 0, 0, 256, "@003@>>>"},
  };
  for (const DropCase& c : cases) {
    SCOPED_TRACE(c.name);
    powerOn(host::Config{});
    LinkTest::SetUp();
    ParaConf[PC_RETRY] = c.retry;
    ParaConf[PC_DST_ADDR] = c.paraDst;
    imode = c.imode;
    if (c.scripted != 0) {
      for (size_t i = 0; i < c.transmissions; i++) host::radioQueueTxOutcome(c.scripted);
    }
    Bytes frame = frameTo(0x0002, {1, 2, 3});
    enqueue(frame);
    // The retries run from the completion interrupt; no tick is needed for them.
    int32u t0 = tick();
    while (txPacketInFlight && tick() - t0 < 5000) halInternalResetWatchDog();
    auto sent = host::radioTakeTransmitted();
    ASSERT_EQ(sent.size(), c.transmissions);
    for (const Bytes& s : sent) EXPECT_EQ(s, frame);
    EXPECT_EQ(DataSendOK, 0);  // reported only by the next tick
    EXPECT_EQ(output(), "");
    txTick();
    EXPECT_EQ(DataSendOK, 1);
    EXPECT_EQ(output(), c.printed);
    txTick();
    EXPECT_EQ(output(), "");  // once per dropped frame
    EXPECT_EQ(txDirectQTail, 1);
  }
}

TEST_F(TxQueueTest, AcknowledgedFrameSetsDataSendOkFromTheInterrupt) {
  host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
  enqueue(frameTo(0x0002, {9}));
  int32u t0 = tick();
  while (DataSendOK == 0 && tick() - t0 < 100) halInternalResetWatchDog();
  EXPECT_EQ(DataSendOK, 1);
  EXPECT_EQ(txDirectQTail, 1);
  EXPECT_FALSE(txDirectQ[0].inUse);
  EXPECT_EQ(host::radioTakeTransmitted().size(), 1u);
  tickFor(20);
  EXPECT_EQ(output(), "");
}

TEST_F(TxQueueTest, BroadcastIsSentOnceAndLeavesDataSendOkAlone) {
  Bytes frame = frameTo(0xFFFF, {1});
  EXPECT_EQ(frame[1], 0x41);  // no acknowledgement request
  enqueue(frame);
  tickFor(50);
  EXPECT_EQ(host::radioTakeTransmitted().size(), 1u);
  EXPECT_EQ(DataSendOK, 0);
  EXPECT_EQ(txDirectQTail, 1);
  EXPECT_EQ(output(), "");
}

TEST_F(TxQueueTest, QueuedFramesGoOutOneAfterAnotherAfterEachFinalStatus) {
  host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
  host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
  Bytes a = frameTo(0x0002, {0xA});
  Bytes b = frameTo(0x0003, {0xB});
  enqueue(a);
  enqueue(b);
  EXPECT_EQ(host::radioTakeTransmitted(), std::vector<Bytes>{a});
  int32u t0 = tick();
  while (DataSendOK == 0 && tick() - t0 < 100) halInternalResetWatchDog();
  ASSERT_EQ(DataSendOK, 1);
  EXPECT_TRUE(host::radioTakeTransmitted().empty());  // b waits for the next tick
  txTick();
  EXPECT_EQ(host::radioTakeTransmitted(), std::vector<Bytes>{b});
}

// Twenty frames queued while the first is still being retried: the slot on
// the air is not overwritten, the radio never gets a second frame, and the
// ring works again after the clear.
TEST_F(TxQueueTest, FullRingWhileAFrameIsOnTheAirKeepsThatFrameIntact) {
  ParaConf[PC_RETRY] = 3;
  Bytes first = frameTo(0x0002, {0x11, 0x11});
  enqueue(first);
  for (int i = 0; i < 19; i++) enqueue(frameTo(0x0002, {(uint8_t)i}));
  EXPECT_EQ(output(), "");
  EXPECT_EQ(txDirectQHead, txDirectQTail);  // every slot taken, the first one on the air
  enqueue(frameTo(0x0002, {0x77}));         // no room: reported, ring cleared, frame lost
  EXPECT_EQ(output(), "@007@>>>");
  // The clear also ends the retries of the frame on the air.
  int32u t0 = tick();
  while (txPacketInFlight && tick() - t0 < 100) halInternalResetWatchDog();
  EXPECT_EQ(host::radioTakeTransmitted(), std::vector<Bytes>{first});
  txTick();
  EXPECT_EQ(output(), "@003@>>>");
  // The ring restarted behind the frame that was on the air.
  Bytes next = frameTo(0x0002, {0x22});
  enqueue(next);
  EXPECT_EQ(host::radioTakeTransmitted(), std::vector<Bytes>{next});
  for (int i = 0; i < 25; i++) enqueue(frameTo(0x0002, {(uint8_t)i}));
  EXPECT_EQ(output(), "@007@>>>");
}

TEST_F(TxQueueTest, ClearingWhileAFrameIsOnTheAirLetsItFinishAlone) {
  host::radioQueueTxOutcome(ST_PHY_ACK_RECEIVED);
  Bytes first = frameTo(0x0002, {1});
  enqueue(first);
  enqueue(frameTo(0x0002, {2}));
  clearDirectQueue();
  int32u t0 = tick();
  while (DataSendOK == 0 && tick() - t0 < 100) halInternalResetWatchDog();
  EXPECT_EQ(DataSendOK, 1);
  EXPECT_EQ(txDirectQHead, txDirectQTail);  // the completion left the restarted ring alone
  tickFor(20);
  EXPECT_EQ(host::radioTakeTransmitted(), std::vector<Bytes>{first});
  for (int slot = 0; slot < TX_DIRECT_QUEUE_SIZE; slot++) EXPECT_FALSE(txDirectQ[slot].inUse);
  clearDirectQueue();
  ST_RadioTransmitCompleteIsrCallback(ST_SUCCESS, 0, FALSE);  // a stray completion
  EXPECT_EQ(txDirectQTail, 0);
  EXPECT_EQ(txDirectQHead, 0);
}

TEST_F(TxQueueTest, IndirectFrameIsHeldAndAnnouncedToItsAddresseeOnly) {
  EXPECT_FALSE(ST_RadioDataPendingShortIdIsrCallback(0x0042));
  Bytes frame = frameTo(0x0042, {5});
  enqueueTxPacket(FALSE, 0x0042, frame.data(), 0);
  EXPECT_TRUE(ST_RadioDataPendingShortIdIsrCallback(0x0042));
  EXPECT_FALSE(ST_RadioDataPendingShortIdIsrCallback(0x0043));
  int8u eui[8] = {};
  EXPECT_FALSE(ST_RadioDataPendingLongIdIsrCallback(eui));
  enqueueTxPacket(FALSE, 0x0043, frame.data(), 0);
  EXPECT_EQ(output(), "@007@>>>");
  EXPECT_EQ(txIndirectQ.dstShortAddr, 0x0042);  // the held frame stays
  tickFor(20);
  EXPECT_TRUE(host::radioTakeTransmitted().empty());
}

TEST_F(TxQueueTest, UnexpectedCompletionStatusIsAnAssertion) {
  for (uint8_t status :
       {(uint8_t)ST_PHY_TX_UNDERFLOW, (uint8_t)ST_PHY_TX_INCOMPLETE, (uint8_t)0x41}) {
    SCOPED_TRACE(status);
    powerOn(host::Config{});
    LinkTest::SetUp();
    host::radioQueueTxOutcome(status);
    enqueue(frameTo(0x0002, {1}));
    EXPECT_THROW(tickFor(50), host::Halt);
    std::string out = output();
    EXPECT_NE(out.find("transmit.cpp:"), std::string::npos);
    EXPECT_NE(out.find(" 0 -- assertion failed\n"), std::string::npos);
  }
}

}  // namespace

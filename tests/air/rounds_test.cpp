// The virtual-time rounds without sockets: joins, what members may send,
// which members a round grants, deliveries, and the end of a run.
#include <gtest/gtest.h>

#include <algorithm>

#include "phy.h"
#include "rounds.h"
#include "virtual_time.h"
#include "zep.h"

namespace {

using air::Rounds;
using vtime::Type;

constexpr int64_t kMs = 1000000;
constexpr int64_t kNever = INT64_MAX;
const std::vector<uint8_t> kPsdu = {0x41, 0x88, 1, 0x34, 0x12, 0xFF, 0xFF, 0x09, 0x00, 0xAA};

// A run of the given nodes, started, every one's first report still owed.
struct Network {
  explicit Network(std::vector<uint16_t> nodes, Rounds::Options o = {})
      : rounds((o.modules = (int)nodes.size(), o), air::Topology(), 1, nullptr) {
    for (uint16_t n : nodes) EXPECT_EQ(rounds.join(n), Rounds::Joined::Yes);
    EXPECT_TRUE(rounds.everyoneJoined());
    rounds.start();
  }

  // Hands member i a message; the reason it was refused, "" when taken.
  std::string send(size_t i, const vtime::Message& m, bool* reported = nullptr) {
    bool r = false;
    const char* why = nullptr;
    bool ok = rounds.take(i, m, &r, &why);
    if (reported)
      *reported = r;
    return ok ? "" : why;
  }
  void report(size_t i, int64_t earliest, int64_t idleUntil, uint8_t channel = 11) {
    bool reported = false;
    // As a module does: it idles from where it is at the earliest.
    vtime::Message m =
        vtime::report(rounds.now(), earliest, channel, std::max(idleUntil, rounds.now()));
    EXPECT_EQ(send(i, m, &reported), "");
    EXPECT_TRUE(reported);
  }
  // The next round: planned and granted; whether it was final.
  bool round(bool* nothingLeft = nullptr) {
    bool left = false;
    bool final = rounds.grant(rounds.plan(&left));
    if (nothingLeft)
      *nothingLeft = left;
    return final;
  }
  // The types of what is queued for member i, taken.
  std::vector<Type> taken(size_t i) {
    std::vector<Type> types;
    for (const vtime::Message& m : rounds.queued(i)) types.push_back(m.type);
    last = rounds.queued(i);
    rounds.queued(i).clear();
    return types;
  }

  Rounds rounds;
  std::vector<vtime::Message> last;
};

TEST(Rounds, JoinsRefuseNodeZeroAndATakenNumberAndStartInNodeOrder) {
  Rounds::Options o;
  o.modules = 3;
  Rounds rounds(o, air::Topology(), 1, nullptr);
  EXPECT_EQ(rounds.join(7), Rounds::Joined::Yes);
  EXPECT_EQ(rounds.join(0), Rounds::Joined::NoSuchNode);
  EXPECT_EQ(rounds.join(7), Rounds::Joined::Taken);
  EXPECT_FALSE(rounds.everyoneJoined());
  EXPECT_EQ(rounds.join(2), Rounds::Joined::Yes);
  EXPECT_EQ(rounds.join(5), Rounds::Joined::Yes);
  EXPECT_TRUE(rounds.everyoneJoined());
  rounds.start();
  ASSERT_EQ(rounds.size(), 3u);
  EXPECT_EQ(rounds.node(0), 2);
  EXPECT_EQ(rounds.node(1), 5);
  EXPECT_EQ(rounds.node(2), 7);
  for (size_t i = 0; i < 3; i++) EXPECT_TRUE(rounds.owesReport(i)) << i;
}

TEST(Rounds, ARunWithATokenTakesOnlyJoinsThatCarryIt) {
  Rounds::Options o;
  o.modules = 2;
  o.token = "5f1c0e";
  Rounds rounds(o, air::Topology(), 1, nullptr);
  struct Case {
    uint16_t node;
    const char* token;
    Rounds::Joined joined;
  };
  const Case cases[] = {
      {1, "", Rounds::Joined::NotThisRun},        {1, "5f1c0", Rounds::Joined::NotThisRun},
      {1, "5f1c0e0", Rounds::Joined::NotThisRun}, {1, "5f1c0f", Rounds::Joined::NotThisRun},
      {0, "5f1c0f", Rounds::Joined::NotThisRun},  // a stranger learns nothing of the numbers
      {1, "5f1c0e", Rounds::Joined::Yes},         {1, "5f1c0e", Rounds::Joined::Taken},
      {0, "5f1c0e", Rounds::Joined::NoSuchNode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.node) + " " + c.token);
    EXPECT_EQ(rounds.join(c.node, c.token), c.joined);
  }
  // The refused took no place: one more of the run completes it.
  EXPECT_FALSE(rounds.everyoneJoined());
  EXPECT_EQ(rounds.join(2, "5f1c0e"), Rounds::Joined::Yes);
  EXPECT_TRUE(rounds.everyoneJoined());
}

TEST(Rounds, AGrantGoesOnlyToWhoNeedsIt) {
  Network run({1, 2});
  // 1 runs code and could send in 1 ms; 2 idles for 50 ms.
  run.report(0, 1 * kMs, 0);
  run.report(1, kNever, 50 * kMs);
  EXPECT_FALSE(run.round());
  EXPECT_EQ(run.rounds.now(), 1 * kMs);
  EXPECT_EQ(run.taken(0), std::vector<Type>{Type::Grant});
  EXPECT_EQ(run.last[0].time, 1 * kMs);
  EXPECT_EQ(run.taken(1), std::vector<Type>{});
  EXPECT_TRUE(run.rounds.owesReport(0));
  EXPECT_FALSE(run.rounds.owesReport(1));  // parked: its report stays true
  // Once the grants pass its idle time, 2 is granted again.
  run.report(0, 60 * kMs, 60 * kMs);
  EXPECT_FALSE(run.round());
  EXPECT_EQ(run.rounds.now(), 60 * kMs);
  EXPECT_EQ(run.taken(1), std::vector<Type>{Type::Grant});
  EXPECT_EQ(run.rounds.grants(), 3u);
}

TEST(Rounds, EverySchedulePlansTheSameNextEvent) {
  for (Rounds::Grants g : {Rounds::Grants::Needed, Rounds::Grants::Everyone}) {
    Rounds::Options o;
    o.grants = g;
    Network run({1, 2}, o);
    run.report(0, 3 * kMs, 0);
    run.report(1, kNever, 50 * kMs);
    run.round();
    EXPECT_EQ(run.rounds.now(), 3 * kMs);
    EXPECT_EQ(run.taken(1).size(), g == Rounds::Grants::Everyone ? 1u : 0u);
  }
  Rounds::Options o;
  o.grants = Rounds::Grants::Halved;
  Network run({1}, o);
  run.report(0, 3 * kMs, 0);
  run.round();
  EXPECT_EQ(run.rounds.now(), 3 * kMs / 2);
}

TEST(Rounds, AFrameWakesAParkedReceiverAtItsStartAndHoldsTheGrantToItsEnd) {
  Network run({1, 2});
  run.report(0, 1 * kMs, 0);
  run.report(1, kNever, 50 * kMs);
  run.round();
  run.taken(0);
  // 1 sends a frame at 1 ms within its grant, and no other before 5 ms.
  EXPECT_EQ(run.send(0, vtime::frame(1 * kMs, 11, 0, kPsdu)), "");
  run.report(0, 5 * kMs, 1 * kMs);
  EXPECT_FALSE(run.round());
  const int64_t end = 1 * kMs + phy::airtimeNs(kPsdu.size());
  EXPECT_EQ(run.rounds.now(), end);  // nobody answers before the frame has ended
  EXPECT_EQ(run.taken(1), (std::vector<Type>{Type::Deliver, Type::Grant}));
  EXPECT_EQ(run.last[0].time, 1 * kMs);
  vtime::Carried got = vtime::carriedOf(run.last[0]);
  EXPECT_EQ(got.channel, 11);
  EXPECT_EQ(got.second, zep::lqiFromDbm(-40));
  EXPECT_EQ(got.psdu, kPsdu);
  EXPECT_EQ(run.taken(0), std::vector<Type>{Type::Grant});  // no copy of its own
  EXPECT_NE(run.rounds.statistics(end).find("1 frames on the air"), std::string::npos);
}

TEST(Rounds, AFrameOfAnotherChannelWaitsForTheParkedReceiversNextGrant) {
  // 2 idles on channel 15 and 3 on channel 11 until 50 ms; 1 sends on 11.
  Network run({1, 2, 3});
  run.report(0, 1 * kMs, 0);
  run.report(1, kNever, 50 * kMs, 15);
  run.report(2, kNever, 50 * kMs, 11);
  run.round();
  run.taken(0);
  EXPECT_EQ(run.send(0, vtime::frame(1 * kMs, 11, 0, kPsdu)), "");
  run.report(0, 60 * kMs, 60 * kMs);
  run.round();
  EXPECT_FALSE(run.rounds.granted(1));
  EXPECT_EQ(run.rounds.queued(1).size(), 1u);  // held, not sent
  EXPECT_TRUE(run.rounds.granted(2));
  EXPECT_EQ(run.taken(2), (std::vector<Type>{Type::Deliver, Type::Grant}));
  EXPECT_FALSE(run.rounds.granted(0));  // it idles beyond the frame's end
  // Once the grants pass its idle time, 2 is granted, the frame first.
  run.report(2, kNever, 50 * kMs, 11);
  run.round();
  EXPECT_EQ(run.rounds.now(), 60 * kMs);
  EXPECT_EQ(run.taken(1), (std::vector<Type>{Type::Deliver, Type::Grant}));
  EXPECT_EQ(run.last[0].time, 1 * kMs);
}

TEST(Rounds, AReceiverThatRanInTheRoundIsWokenForAFrameOfAnyChannel) {
  // Its channel may have changed while it ran: only its radio can tell.
  Network run({1, 2});
  run.report(0, 1 * kMs, 0);
  run.report(1, 1 * kMs, 0, 15);
  run.round();
  EXPECT_EQ(run.send(0, vtime::frame(1 * kMs, 11, 0, kPsdu)), "");
  run.report(0, 60 * kMs, 60 * kMs);
  run.report(1, kNever, 50 * kMs, 15);
  run.round();
  EXPECT_TRUE(run.rounds.granted(1));
  EXPECT_EQ(run.taken(1), (std::vector<Type>{Type::Grant, Type::Deliver, Type::Grant}));
}

TEST(Rounds, MessagesOutsideTheRulesAreRefusedWithTheirReason) {
  struct Case {
    const char* what;
    vtime::Message m;
    const char* why;
  };
  // Member 0 runs from 1 ms + 1 ns to 2 ms and said it could send from 2 ms.
  std::vector<uint8_t> tiny(kPsdu.begin(), kPsdu.begin() + 4);
  vtime::Message join = vtime::join(1);
  const Case cases[] = {
      {"report in the past", vtime::report(2 * kMs, 1 * kMs, 11, 2 * kMs),
       "a next frame before its grant"},
      {"idle in the past", vtime::report(2 * kMs, 3 * kMs, 11, 1 * kMs),
       "an idle time before its grant"},
      {"channel 0", vtime::report(2 * kMs, 3 * kMs, 0, 3 * kMs),
       "a report of a channel outside 11 to 26"},
      {"frame before the round", vtime::frame(1 * kMs, 11, 0, kPsdu),
       "a frame that did not start within its grant"},
      {"frame sooner than said", vtime::frame(3 * kMs / 2, 11, 0, kPsdu),
       "a frame sooner than the earliest start it reported"},
      {"frame on channel 27", vtime::frame(2 * kMs, 27, 0, kPsdu),
       "a frame without a PSDU on a channel of 11 to 26"},
      {"frame of 4 bytes", vtime::frame(2 * kMs, 11, 0, tiny),
       "a frame without a PSDU on a channel of 11 to 26"},
      {"a second join", join, "a message of another kind than it may send"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Network run({1, 2});
    run.report(0, 1 * kMs, 0);
    run.report(1, 2 * kMs, 0);
    run.round();  // to 1 ms
    run.report(0, 1 * kMs, 0);
    run.report(1, 2 * kMs, 0);
    run.round();  // to 1 ms + 1 ns: a module at its grant moves on
    run.report(0, 2 * kMs, 0);
    run.report(1, 2 * kMs, 0);
    run.round();  // from 1 ms + 1 to 2 ms
    ASSERT_EQ(run.rounds.now(), 2 * kMs);
    EXPECT_EQ(run.send(0, c.m), c.why);
    EXPECT_TRUE(run.rounds.owesReport(0));  // the I/O names it, and the run ends
  }
}

TEST(Rounds, AfterItsReportAMemberMaySendOnlyAWake) {
  Network run({1, 2});
  run.report(0, 1 * kMs, 0);
  run.report(1, kNever, 50 * kMs);
  run.round();
  EXPECT_EQ(run.send(1, vtime::report(1 * kMs, kNever, 11, kNever)),
            "a message of another kind than it may send");
  EXPECT_EQ(run.send(1, vtime::wake(0)), "");
  EXPECT_TRUE(run.rounds.woke(1));
  // Woken, it is granted the next round although it idles beyond it.
  run.report(0, 2 * kMs, 0);
  run.round();
  EXPECT_EQ(run.taken(1), std::vector<Type>{Type::Grant});
  EXPECT_FALSE(run.rounds.woke(1));
}

TEST(Rounds, TheRunEndsWithAFinalGrantToEveryMember) {
  Rounds::Options o;
  o.end = 5 * kMs;
  Network run({1, 2}, o);
  run.report(0, 2 * kMs, 0);
  run.report(1, kNever, kNever);
  EXPECT_FALSE(run.round());
  run.taken(0);
  run.report(0, kNever, kNever);
  EXPECT_TRUE(run.round());
  EXPECT_EQ(run.rounds.now(), 5 * kMs);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(run.taken(i), std::vector<Type>{Type::Grant});
    EXPECT_EQ(run.last[0].flags, vtime::kFinal);
    EXPECT_EQ(run.last[0].time, 5 * kMs);
  }
}

TEST(Rounds, WithoutAnEndARunEndsOnceNothingIsLeftUnlessPaced) {
  for (bool paced : {false, true}) {
    SCOPED_TRACE(paced);
    Rounds::Options o;
    o.paced = paced;
    Network run({1}, o);
    run.report(0, kNever, kNever);
    bool nothingLeft = false;
    int64_t until = run.rounds.plan(&nothingLeft);
    EXPECT_EQ(nothingLeft, !paced);
    // Paced, the wait for a person's input ends at the present (the I/O's).
    EXPECT_EQ(until, paced ? kNever : 1);
    bool final = run.rounds.grant(paced ? 5 * kMs : until);
    EXPECT_EQ(final, !paced);
    EXPECT_EQ(run.rounds.end(), paced ? kNever : 1);
  }
}

}  // namespace

/*
 * Drives a link session through its handshake, keep-alive, shut-down and error paths, and checks
 * what each returned step asks for: frames, log lines, state change, record and close flag. There
 * is no connection and no waiting, because every input carries its own time counted from kT0,
 * while a fixed wall clock makes the DA and TI we send predictable. Helpers wrap bytes as a frame,
 * bring a session to the alive phase and strip STX and ETX from what it sends. Expected texts are
 * compared whole, so a change to a record list, a log text or the order of lines must be made here
 * too. The last test puts the real framer in front of the session.
 */
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClockUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "fias/FiasLinkSessionUnit.h"

namespace {

using namespace std::chrono_literals;
using TLines = std::vector<std::string>;

// When the connection is made; any moment on the monotonic clock will do.
const TFiasTime kT0 = TFiasTime{} + 100h;

// LD, the LRs and LA as we send them with CardIdInAnswer on, at the fixture's
// wall-clock time 2025-06-01 14:30:00.
const TLines kDescription = {
    "LD|DA250601|TI143000|V#1.0.0|IFDL|",    "LR|RIKR|FLKCKTRNWSDATIG#GAGDDTGNKOSICTIDRT|",
    "LR|RIKA|FLASCTKCWSDATIG#$2|",           "LR|RIKD|FLKCRNWSDATIG#|",
    "LR|RIKZ|FLASCTKCRNWSDATIDTGNG#GDKOSI|", "LA|DA250601|TI143000|",
};
// The same text serves for the LS that opens the handshake and for the keep-alive LS: both come
// from EmitLinkControl, and DA and TI follow the fixed wall clock, not the time passed in.
const TLines kLinkStart = {"LS|DA250601|TI143000|"};
// Expected both when we answer the PMS's LE and when we end the link ourselves at shut-down.
const TLines kLinkEnd = {"LE|DA250601|TI143000|"};
const TLines kNothing = {};

// Carries KC, WS and G#, the three fields a refusal copies back, so the refusals expected below
// repeat 2, FRONT1 and 48812.
const std::string kKeyRequest =
    "KR|KC2|KTN|RN305|WSFRONT1|GA250601|GD250604|DT11:00|G#48812|GNDoe, J|DA250601|TI143000|";

// The data of each frame sent, each checked to be framed by STX and ETX.
TLines Sent(const TFiasLinkStep& step) {
  // Gives back bare record data, so that expected values can be written without the framing bytes.
  TLines data;
  for (const std::string& frame : step.Frames) {
    EXPECT_GE(frame.size(), 2u);
    // The EXPECT above reports a short frame but does not leave the function. Without this guard
    // front() and back() would be undefined on an empty frame, and substr(1) would throw.
    if (frame.size() < 2) continue;
    EXPECT_EQ(frame.front(), '\x02');
    EXPECT_EQ(frame.back(), '\x03');
    // A framed "LA|" is 5 bytes long, so substr(1, 3) leaves the record alone.
    data.push_back(frame.substr(1, frame.size() - 2));
  }
  return data;
}

// Compares whole lines, not parts of them. For tests that care about one line of a longer log and
// not about its position.
bool Has(const TLines& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

// Sessions made in the tests keep a reference to clock_. As a member of the fixture it outlives
// each session local to a test body, which is what the session's constructor demands.
class FiasLinkSessionTest : public ::testing::Test {
 public:
  // Leaves the other options at their defaults: $2 listed for KA, keep-alive off, UTF-8. Each call
  // returns a new copy, so a test may change its own freely.
  TFiasLinkOptions Options() const {
    TFiasLinkOptions options;
    options.Version = "1.0.0";
    return options;
  }

  // `data` comes without STX and ETX, as the session expects it. Only Data is filled in, so this
  // relies on a default TFiasFrame not being of the dropped kind.
  TFiasLinkStep Receive(TFiasLinkSession& session, TFiasTime now, const std::string& data) {
    TFiasFrame frame;
    frame.Data = data;
    return session.FrameReceived(now, frame);
  }

  // Connects at kT0, the PMS sends LS, we answer, the PMS sends LA at kT0 + 1 s.
  void MakeAlive(TFiasLinkSession& session) {
    session.Connected(kT0);
    // A failed ASSERT returns from this helper only, not from the test that called it. The test
    // would then go on with a session that is not alive, so look at the first failure reported.
    ASSERT_EQ(Sent(Receive(session, kT0, "LS|DA250601|TI143000|")), kDescription);
    // This LA is the last traffic of the set-up, so tests with keep-alive on count their minutes
    // from kT0 + 1 s, not from kT0.
    const TFiasLinkStep alive = Receive(session, kT0 + 1s, "LA|DA250601|TI143000|");
    // NewState is an optional, and an empty one is unequal to any state. The line therefore proves
    // that the change was reported in this very step, while the next one reads the state kept by
    // the session.
    ASSERT_EQ(alive.NewState, TFiasLinkState::kAlive);
    ASSERT_EQ(session.State(), TFiasLinkState::kAlive);
  }

  // Stands still while the tests move the monotonic time, so even a description sent an hour later
  // carries TI143000.
  TFixedClock clock_{vesk_testing::At(2025, 6, 1, 14, 30, 0)};
};

// The plain handshake from end to end: the PMS's LS brings our description, its LA makes the link
// alive, and from then on key records are handed to the owner.
TEST_F(FiasLinkSessionTest, PmsSpeaksFirst) {
  TFiasLinkSession session(Options(), clock_);
  // Before Connected the phase is Idle, which counts as Down. That is why Connected reports a
  // change to Starting.
  EXPECT_EQ(session.State(), TFiasLinkState::kDown);
  const TFiasLinkStep connected = session.Connected(kT0);
  EXPECT_EQ(connected.NewState, TFiasLinkState::kStarting);
  EXPECT_EQ(Sent(connected), kNothing);

  // The PMS's clock is one second behind ours here. The expected frames show that TI is taken from
  // our own clock and not copied from the LS.
  const TFiasLinkStep start = Receive(session, kT0 + 1s, "LS|DA250601|TI142959|");
  EXPECT_EQ(Sent(start), kDescription);
  // The order matters: the received record is logged before it is acted on, then comes the event
  // line, then one line for each frame we send.
  EXPECT_EQ(start.LogLines, (TLines{"FIAS< <STX>LS|DA250601|TI142959|<ETX>",
                                    "FIAS 收到 PMS 的 LS，发送 LD/LR/LA，等待 PMS 的 LA",
                                    "FIAS> <STX>LD|DA250601|TI143000|V#1.0.0|IFDL|<ETX>",
                                    "FIAS> <STX>LR|RIKR|FLKCKTRNWSDATIG#GAGDDTGNKOSICTIDRT|<ETX>",
                                    "FIAS> <STX>LR|RIKA|FLASCTKCWSDATIG#$2|<ETX>",
                                    "FIAS> <STX>LR|RIKD|FLKCRNWSDATIG#|<ETX>",
                                    "FIAS> <STX>LR|RIKZ|FLASCTKCRNWSDATIDTGNG#GDKOSI|<ETX>",
                                    "FIAS> <STX>LA|DA250601|TI143000|<ETX>"}));
  // Moving from AwaitingFirst to AwaitingLa changes the phase but not the public state, as both
  // map to Starting, and MoveTo sets NewState only when the mapped state differs.
  EXPECT_FALSE(start.NewState.has_value());
  EXPECT_EQ(session.State(), TFiasLinkState::kStarting);

  const TFiasLinkStep alive = Receive(session, kT0 + 2s, "LA|DA250601|TI143001|");
  EXPECT_EQ(Sent(alive), kNothing);
  EXPECT_EQ(alive.NewState, TFiasLinkState::kAlive);
  EXPECT_EQ(alive.LogLines, (TLines{"FIAS< <STX>LA|DA250601|TI143001|<ETX>", "FIAS 链路已建立"}));
  EXPECT_FALSE(alive.Close);

  const TFiasLinkStep request = Receive(session, kT0 + 3s, kKeyRequest);
  // Must be an ASSERT, because the next lines dereference the optional.
  ASSERT_TRUE(request.Record.has_value());
  EXPECT_EQ(request.Record->Type(), "KR");
  EXPECT_EQ(request.Record->Value("GN"), "Doe, J");
  EXPECT_EQ(request.LogLines, TLines{"FIAS< <STX>" + kKeyRequest + "<ETX>"});
  // The session hands the request over and sends nothing for it; the answer comes later, when the
  // owner calls Send.
  EXPECT_EQ(Sent(request), kNothing);
}

// The longest way to an alive link: our LS after the silence, the PMS's LS in reply, our
// description, then its LA. Each wait has its own deadline, and the test follows them one by one.
TEST_F(FiasLinkSessionTest, WeSpeakFirstAfterThreeSilentSecondsAndThePmsAnswersLs) {
  TFiasLinkSession session(Options(), clock_);
  session.Connected(kT0);
  EXPECT_EQ(session.NextDeadline(), kT0 + 3s);
  // A limit acts once `now` has reached the deadline, so 2999 ms does nothing and exactly 3 s
  // does.
  EXPECT_EQ(Sent(session.Tick(kT0 + 2999ms)), kNothing);

  const TFiasLinkStep speak = session.Tick(kT0 + 3s);
  EXPECT_EQ(Sent(speak), kLinkStart);
  EXPECT_EQ(speak.LogLines, (TLines{"FIAS 连接后 3 秒内未收到 PMS 的 LS，发送 LS",
                                    "FIAS> <STX>LS|DA250601|TI143000|<ETX>"}));
  EXPECT_EQ(session.State(), TFiasLinkState::kStarting);
  // The 30 s wait for an answer runs from the moment our LS went, so 3 s + 30 s.
  EXPECT_EQ(session.NextDeadline(), kT0 + 33s);

  EXPECT_EQ(Sent(Receive(session, kT0 + 4s, "LS|DA250601|TI143004|")), kDescription);
  EXPECT_EQ(session.State(), TFiasLinkState::kStarting);
  EXPECT_EQ(session.NextDeadline(), kT0 + 34s);  // 30 s from our LD/LR/LA

  // A bare "LA|" is enough, since the session looks only at the type and not at DA or TI.
  const TFiasLinkStep alive = Receive(session, kT0 + 5s, "LA|");
  EXPECT_EQ(alive.NewState, TFiasLinkState::kAlive);
  EXPECT_EQ(Sent(alive), kNothing);
  // Keep-alive is off by default, so an alive link has no time limit at all.
  EXPECT_EQ(session.NextDeadline(), std::nullopt);
}

// Records other than LS in the first 3 s start nothing: our LS follows, and
// its line says which record did not come.
TEST_F(FiasLinkSessionTest, WeSendLsWhenNoLsCameWithinThreeSeconds) {
  // Each item fails to start the handshake in its own way: LD is ignored, KR is refused, "LS"
  // without its bar cannot be read, LA has no meaning in this phase, and XY is only logged.
  for (const std::string data : {"LD|V#9.1|IFPM|", "KR|RN305|KTN|", "LS", "LA|", "XY|"}) {
    SCOPED_TRACE(data);
    TFiasLinkSession session(Options(), clock_);
    session.Connected(kT0);
    Receive(session, kT0 + 1s, data);  // a key record is answered at once, and that is all
    // The deadline is counted from connectedAt_, not from the last traffic, so the record at 1 s
    // does not push it back.
    EXPECT_EQ(session.NextDeadline(), kT0 + 3s);
    const TFiasLinkStep speak = session.Tick(kT0 + 3s);
    EXPECT_EQ(Sent(speak), kLinkStart);
    EXPECT_EQ(speak.LogLines, (TLines{"FIAS 连接后 3 秒内未收到 PMS 的 LS，发送 LS",
                                      "FIAS> <STX>LS|DA250601|TI143000|<ETX>"}));
  }
}

TEST_F(FiasLinkSessionTest, WeSpeakFirstAndThePmsThatKnowsTheLinkAnswersLa) {
  TFiasLinkSession session(Options(), clock_);
  session.Connected(kT0);
  ASSERT_EQ(Sent(session.Tick(kT0 + 3s)), kLinkStart);

  // The link is alive at once; the PMS still gets our record lists, once.
  const TFiasLinkStep alive = Receive(session, kT0 + 4s, "LA|DA250601|TI143004|");
  EXPECT_EQ(alive.NewState, TFiasLinkState::kAlive);
  EXPECT_EQ(Sent(alive), kDescription);
  // Guards the index below. Entry 0 is the received LA; the event line follows it, ahead of the
  // lines for the description.
  ASSERT_GE(alive.LogLines.size(), 2u);
  EXPECT_EQ(alive.LogLines[1], "FIAS 链路已建立");

  // Its LA back is not answered, and the link stays alive.
  const TFiasLinkStep back = Receive(session, kT0 + 5s, "LA|DA250601|TI143005|");
  EXPECT_EQ(Sent(back), kNothing);
  // An LA on an alive link only clears the flag of a waiting keep-alive LS. If it were answered
  // with the description again, two such ends could go on answering each other without end.
  EXPECT_FALSE(back.NewState.has_value());
  EXPECT_TRUE(Receive(session, kT0 + 6s, kKeyRequest).Record.has_value());
}

TEST_F(FiasLinkSessionTest, OurRecordListsFollowTheOptions) {
  TFiasLinkOptions options = Options();
  options.CardIdInAnswer = false;
  options.Version = "2.1.0-build.17";  // only 10 characters fit in V#
  TFiasLinkSession session(options, clock_);
  session.Connected(kT0);
  const TLines sent = Sent(Receive(session, kT0, "LS|"));
  // Six frames: LD, one LR each for KR, KA, KD and KZ, then LA. Index 2 below is therefore the KA
  // list, the only one that depends on CardIdInAnswer.
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[0], "LD|DA250601|TI143000|V#2.1.0-buil|IFDL|");
  EXPECT_EQ(sent[2], "LR|RIKA|FLASCTKCWSDATIG#|");
}

TEST_F(FiasLinkSessionTest, LsMidSessionRestartsTheHandshake) {
  TFiasLinkSession session(Options(), clock_);
  MakeAlive(session);

  // OnRecord picks the log text from the phase before it moves on, so an LS on an alive link gets
  // the restart line and not the first-start line. Moving back to AwaitingLa is reported as
  // Starting.
  const TFiasLinkStep restart = Receive(session, kT0 + 60s, "LS|DA250601|TI143100|");
  EXPECT_EQ(Sent(restart), kDescription);
  EXPECT_EQ(restart.NewState, TFiasLinkState::kStarting);
  ASSERT_GE(restart.LogLines.size(), 2u);
  EXPECT_EQ(restart.LogLines[1], "FIAS 链路中收到 PMS 的 LS，重新发送 LD/LR/LA，等待 PMS 的 LA");

  // Until its LA, key records are not the application's.
  const TFiasLinkStep early = Receive(session, kT0 + 61s, kKeyRequest);
  // The request is refused and not kept for later: nothing hands it on when the LA arrives.
  EXPECT_FALSE(early.Record.has_value());
  EXPECT_TRUE(Has(early.LogLines, "FIAS 链路未建立，忽略 KR 记录"));

  // A second LS gets the whole description again.
  EXPECT_EQ(Sent(Receive(session, kT0 + 62s, "LS|")), kDescription);
  EXPECT_EQ(Receive(session, kT0 + 63s, "LA|").NewState, TFiasLinkState::kAlive);
  EXPECT_TRUE(Receive(session, kT0 + 64s, kKeyRequest).Record.has_value());
}

TEST_F(FiasLinkSessionTest, LaIsNeverAnswered) {
  TFiasLinkSession session(Options(), clock_);
  session.Connected(kT0);
  // Before any LS an LA starts nothing; our LS still follows at 3 s.
  const TFiasLinkStep first = Receive(session, kT0 + 1s, "LA|");
  EXPECT_EQ(Sent(first), kNothing);
  EXPECT_EQ(session.State(), TFiasLinkState::kStarting);
  EXPECT_EQ(Sent(session.Tick(kT0 + 3s)), kLinkStart);

  TFiasLinkSession alive(Options(), clock_);
  MakeAlive(alive);
  for (int i = 0; i < 3; ++i) {
    // All of these arrive in the Alive phase, with no keep-alive LS waiting for them.
    const TFiasLinkStep step = Receive(alive, kT0 + 10s + i * 1s, "LA|DA250601|TI143010|");
    EXPECT_EQ(Sent(step), kNothing);
    EXPECT_FALSE(step.NewState.has_value());
  }
  EXPECT_EQ(alive.State(), TFiasLinkState::kAlive);
}

// No LA within 30 s of our LS or of our LD/LR/LA, or nothing at all within
// 30 s of our keep-alive LS: the link is down and the connection is to be
// closed. In the handshake other records do not count; after a keep-alive LS
// they do (AnythingFromThePmsAfterOurKeepAliveLsKeepsTheLink).
TEST_F(FiasLinkSessionTest, ThirtySecondsWithoutLaCloseTheConnection) {
  struct Case {
    const char* name;
    int keepAliveMinutes;
    bool otherRecords;  // the PMS sends records other than LA meanwhile
    // Brings the session to the wait; returns when our record went.
    std::function<TFiasTime(TFiasLinkSession&)> start;
  };
  // Covers each wait that kAnswerWait limits: AwaitingAnswer, AwaitingLa entered from a first LS
  // and from a restart, and Alive with a keep-alive LS outstanding.
  const Case cases[] = {
      {"our LS after 3 silent seconds", 0, true,
       [](TFiasLinkSession& s) {
         s.Connected(kT0);
         // These lambdas return a time, so they have to use EXPECT: a failed ASSERT does a plain
         // `return;`, which does not compile in a function that returns a value.
         EXPECT_EQ(Sent(s.Tick(kT0 + 3s)), kLinkStart);
         return kT0 + 3s;
       }},
      {"our LD/LR/LA after the PMS's first LS", 0, true,
       [this](TFiasLinkSession& s) {
         s.Connected(kT0);
         EXPECT_EQ(Sent(Receive(s, kT0 + 1s, "LS|")), kDescription);
         return kT0 + 1s;
       }},
      {"our LD/LR/LA after an LS mid-session", 0, true,
       [this](TFiasLinkSession& s) {
         MakeAlive(s);
         EXPECT_EQ(Sent(Receive(s, kT0 + 60s, "LS|")), kDescription);
         return kT0 + 60s;
       }},
      {"our keep-alive LS", 5, false,
       [this](TFiasLinkSession& s) {
         MakeAlive(s);
         // The last traffic was the LA at kT0 + 1 s, so five quiet minutes are over at 1 s + 5
         // min.
         EXPECT_EQ(Sent(s.Tick(kT0 + 1s + 5min)), kLinkStart);
         return kT0 + 1s + 5min;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFiasLinkOptions options = Options();
    options.KeepAliveMinutes = c.keepAliveMinutes;
    TFiasLinkSession session(options, clock_);
    const TFiasTime sent = c.start(session);
    if (c.otherRecords) {
      // In the handshake the deadline is counted from waitingSince_. This KR is even answered with
      // a refusal, yet neither it nor the LC moves the deadline checked below.
      Receive(session, sent + 10s, kKeyRequest);
      Receive(session, sent + 20s, "LC|A160;10|");
    }
    EXPECT_EQ(session.NextDeadline(), sent + 30s);
    EXPECT_FALSE(session.Tick(sent + 29999ms).Close);

    const TFiasLinkStep down = session.Tick(sent + 30s);
    EXPECT_TRUE(down.Close);
    EXPECT_EQ(down.NewState, TFiasLinkState::kDown);
    EXPECT_EQ(down.LogLines, TLines{"FIAS 30 秒内未收到 PMS 的 LA，链路断开"});
    // A timed-out link is closed without an LE; the owner gets only the log line and the close
    // flag.
    EXPECT_EQ(Sent(down), kNothing);
    EXPECT_EQ(session.NextDeadline(), std::nullopt);

    // A closed session does nothing more.
    const TFiasLinkStep late = Receive(session, sent + 31s, "LA|");
    EXPECT_EQ(late.LogLines, kNothing);
    // Close is set only in the step that ends the link. Later inputs return an empty step, so the
    // owner is not told to close twice.
    EXPECT_FALSE(late.Close);
    EXPECT_EQ(session.Tick(sent + 1h).LogLines, kNothing);
  }
}

// Time limits are checked at every input, not only at Tick.
TEST_F(FiasLinkSessionTest, AnLaAfterTheLimitComesTooLate) {
  TFiasLinkSession session(Options(), clock_);
  session.Connected(kT0);
  Receive(session, kT0, "LS|");
  // FrameReceived runs the timers before it looks at the frame, and 30 s exactly already counts as
  // over. The timeout line therefore comes before the line of the LA, which is logged but no
  // longer acted on.
  const TFiasLinkStep late = Receive(session, kT0 + 30s, "LA|");
  EXPECT_TRUE(late.Close);
  EXPECT_EQ(late.NewState, TFiasLinkState::kDown);
  EXPECT_EQ(late.LogLines,
            (TLines{"FIAS 30 秒内未收到 PMS 的 LA，链路断开", "FIAS< <STX>LA|<ETX>"}));

  // A Tick long after the 3 s acts as of its own time.
  TFiasLinkSession slow(Options(), clock_);
  slow.Connected(kT0);
  EXPECT_EQ(Sent(slow.Tick(kT0 + 10s)), kLinkStart);
  // The wait is counted from the late Tick itself, 10 s + 30 s, and not from the 3 s at which it
  // was due.
  EXPECT_EQ(slow.NextDeadline(), kT0 + 40s);
}

TEST_F(FiasLinkSessionTest, LeFromThePmsIsAnsweredAndEndsTheLink) {
  struct Case {
    const char* name;
    std::function<void(TFiasLinkSession&)> before;
  };
  const Case cases[] = {
      {"before any LS", [](TFiasLinkSession& s) { s.Connected(kT0); }},
      {"while waiting for the PMS's LA",
       [this](TFiasLinkSession& s) {
         s.Connected(kT0);
         Receive(s, kT0, "LS|");
       }},
      {"while alive", [this](TFiasLinkSession& s) { MakeAlive(s); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TFiasLinkSession session(Options(), clock_);
    c.before(session);
    const TFiasLinkStep end = Receive(session, kT0 + 2s, "LE|DA250601|TI143002|");
    // Exactly one LE goes back whatever the phase was, because every phase here other than Ending
    // takes the same path in OnRecord.
    EXPECT_EQ(Sent(end), kLinkEnd);
    EXPECT_TRUE(end.Close);
    EXPECT_EQ(end.NewState, TFiasLinkState::kDown);
    EXPECT_EQ(end.LogLines, (TLines{"FIAS< <STX>LE|DA250601|TI143002|<ETX>",
                                    "FIAS 收到 PMS 的 LE，回复 LE，链路断开",
                                    "FIAS> <STX>LE|DA250601|TI143000|<ETX>"}));
    // Closed refuses each input in its own way: FrameReceived returns an empty step, Send only
    // logs that the KA was not sent, and ShutDown returns at once without a second LE.
    EXPECT_FALSE(Receive(session, kT0 + 3s, kKeyRequest).Record.has_value());
    EXPECT_EQ(Sent(session.Send(kT0 + 3s, TFiasRecord("KA"))), kNothing);
    EXPECT_EQ(Sent(session.ShutDown(kT0 + 4s)), kNothing);

    // The same session on a new connection starts afresh.
    EXPECT_EQ(session.Connected(kT0 + 1h).NewState, TFiasLinkState::kStarting);
    // Connected resets the phase and the keep-alive flag, so the object can be used again after a
    // close.
    EXPECT_EQ(Sent(Receive(session, kT0 + 1h, "LS|")), kDescription);
  }
}

TEST_F(FiasLinkSessionTest, ALostConnectionTakesTheLinkDown) {
  TFiasLinkSession session(Options(), clock_);
  MakeAlive(session);
  const TFiasLinkStep lost = session.ConnectionLost(kT0 + 5s);
  EXPECT_EQ(lost.NewState, TFiasLinkState::kDown);
  EXPECT_EQ(Sent(lost), kNothing);
  EXPECT_EQ(lost.LogLines, kNothing);
  EXPECT_EQ(session.State(), TFiasLinkState::kDown);
  EXPECT_EQ(session.NextDeadline(), std::nullopt);
  EXPECT_FALSE(Receive(session, kT0 + 6s, kKeyRequest).Record.has_value());
  EXPECT_EQ(Sent(session.ShutDown(kT0 + 7s)), kNothing);
  // The session is already Closed, so the second call changes no state and reports none. The owner
  // may call this more than once.
  EXPECT_FALSE(session.ConnectionLost(kT0 + 8s).NewState.has_value());
}

TEST_F(FiasLinkSessionTest, KeepAliveLsAfterMinutesWithoutTrafficEitherWay) {
  TFiasLinkOptions options = Options();
  options.KeepAliveMinutes = 5;
  TFiasLinkSession session(options, clock_);
  MakeAlive(session);  // the PMS's LA came at kT0 + 1 s
  EXPECT_EQ(session.NextDeadline(), kT0 + 1s + 5min);
  // One millisecond short of the deadline nothing is sent.
  EXPECT_EQ(Sent(session.Tick(kT0 + 1s + 5min - 1ms)), kNothing);

  // A record from the PMS, then an answer of ours, each start the count again.
  ASSERT_TRUE(Receive(session, kT0 + 2min, kKeyRequest).Record.has_value());
  TFiasRecord answer("KA");
  answer.Add("AS", "OK");
  // Emit sets lastTraffic_ for what we send, just as FrameReceived does for what arrives.
  ASSERT_EQ(Sent(session.Send(kT0 + 3min, answer)), TLines{"KA|ASOK|"});
  EXPECT_EQ(session.NextDeadline(), kT0 + 8min);
  // Counted from the PMS's record at 2 min the check would be due now. That nothing is sent shows
  // that our own answer at 3 min started the count again.
  EXPECT_EQ(Sent(session.Tick(kT0 + 7min)), kNothing);

  const TFiasLinkStep check = session.Tick(kT0 + 8min);
  EXPECT_EQ(Sent(check), kLinkStart);
  EXPECT_EQ(check.LogLines, (TLines{"FIAS 5 分钟无通信，发送 LS 检查链路",
                                    "FIAS> <STX>LS|DA250601|TI143000|<ETX>"}));
  // Waiting for the reply to a keep-alive LS is a flag within Alive and not a phase of its own, so
  // records still flow both ways meanwhile.
  EXPECT_EQ(session.State(), TFiasLinkState::kAlive);
  // While that flag is set, the deadline runs from keepAliveSentAt_ and the answer wait, and the
  // quiet minutes do not count.
  EXPECT_EQ(session.NextDeadline(), kT0 + 8min + 30s);

  // The PMS's LA is not answered and starts the next count.
  EXPECT_EQ(Sent(Receive(session, kT0 + 8min + 10s, "LA|")), kNothing);
  EXPECT_EQ(session.NextDeadline(), kT0 + 13min + 10s);
  // A second LS can go out only because the LA cleared the flag; otherwise this Tick would have
  // closed the link.
  EXPECT_EQ(Sent(session.Tick(kT0 + 13min + 10s)), kLinkStart);

  // A PMS that answers with LS gets our description and must send LA again.
  const TFiasLinkStep restart = Receive(session, kT0 + 13min + 11s, "LS|");
  EXPECT_EQ(Sent(restart), kDescription);
  EXPECT_EQ(restart.NewState, TFiasLinkState::kStarting);
  EXPECT_EQ(Receive(session, kT0 + 13min + 12s, "LA|").NewState, TFiasLinkState::kAlive);
}

// Some peers answer our keep-alive LS with other records than LA (their own
// link records, a key request) or with bytes outside a record: the PMS is
// there, and the link stays up; only silence ends it.
TEST_F(FiasLinkSessionTest, AnythingFromThePmsAfterOurKeepAliveLsKeepsTheLink) {
  TFiasFrame dropped;
  dropped.Kind = TFiasFrame::TKind::kDropped;
  dropped.DroppedBytes = 4;
  TFiasFrame linkRecord;
  linkRecord.Data = "LD|V#9.1|IFPM|";
  TFiasFrame keyRequest;
  keyRequest.Data = kKeyRequest;
  TFiasFrame unreadable;
  // Has no bar after a two-character type, so the parser rejects it. It is still a frame that
  // arrived, which is all that counts here.
  unreadable.Data = "hello";
  const std::pair<const char*, TFiasFrame> answers[] = {
      {"link record", linkRecord},
      {"key request", keyRequest},
      {"unreadable record", unreadable},
      {"bytes outside a record", dropped},
  };
  for (const auto& [name, answer] : answers) {
    SCOPED_TRACE(name);
    TFiasLinkOptions options = Options();
    options.KeepAliveMinutes = 5;
    TFiasLinkSession session(options, clock_);
    MakeAlive(session);
    const TFiasTime check = kT0 + 1s + 5min;
    ASSERT_EQ(Sent(session.Tick(check)), kLinkStart);
    session.FrameReceived(check + 10s, answer);
    // The frame clears the flag and sets lastTraffic_ before its kind or content is looked at, so
    // five full minutes run from its arrival.
    EXPECT_EQ(session.NextDeadline(), check + 10s + 5min);
    // This is the moment at which the link would have closed had nothing arrived.
    const TFiasLinkStep later = session.Tick(check + 30s);
    EXPECT_FALSE(later.Close);
    EXPECT_EQ(session.State(), TFiasLinkState::kAlive);
    // The next check after the next quiet minutes.
    EXPECT_EQ(Sent(session.Tick(check + 10s + 5min)), kLinkStart);
    // The second check gets no reply of any sort, so the usual 30 s end the link after all.
    EXPECT_TRUE(session.Tick(check + 10s + 5min + 30s).Close);
  }
}

TEST_F(FiasLinkSessionTest, WithoutKeepAliveAQuietLinkStaysUp) {
  TFiasLinkSession session(Options(), clock_);
  MakeAlive(session);
  EXPECT_EQ(session.NextDeadline(), std::nullopt);
  const TFiasLinkStep later = session.Tick(kT0 + 24h);
  EXPECT_EQ(Sent(later), kNothing);
  EXPECT_FALSE(later.Close);
  EXPECT_EQ(session.State(), TFiasLinkState::kAlive);
}

// A PMS that sends key records without the handshake gets each answered at
// once as not run, so it never takes our LS for an answer; other records are
// only logged.
TEST_F(FiasLinkSessionTest, KeyRecordsBeforeTheLinkIsAliveAreAnsweredLinkNotStarted) {
  struct Case {
    const char* name;
    // Brings the session to the phase; returns when the record arrives.
    std::function<TFiasTime(TFiasLinkSession&)> before;
  };
  // The three phases that map to Starting. In each, a key record has to get the same refusal and
  // leave the state as it was.
  const Case phases[] = {
      {"before any LS",
       [](TFiasLinkSession& s) {
         // The record has to arrive before 3 s. From then on FrameReceived would run the timer
         // first and our LS would turn up in the same step.
         s.Connected(kT0);
         return kT0 + 2s;
       }},
      {"after our LS",
       [](TFiasLinkSession& s) {
         s.Connected(kT0);
         s.Tick(kT0 + 3s);
         return kT0 + 4s;
       }},
      {"after our LD/LR/LA",
       [this](TFiasLinkSession& s) {
         s.Connected(kT0);
         Receive(s, kT0, "LS|");
         return kT0 + 4s;
       }},
  };
  struct Record {
    std::string type;
    std::string data;
    std::string answer;  // "" for none
  };
  // KR, KD and KM are refused with a KA, KZ with a KZ. KM brings no KC or WS, so its KA carries
  // them empty, while the KZ answer has no G# and ends with an empty RN.
  const Record records[] = {
      {"KR", kKeyRequest, "KA|ASUR|CTLink not started|KC2|WSFRONT1|G#48812|DA250601|TI143000|"},
      {"KD", "KD|KC2|RN305|WSFRONT1|DA250601|TI143000|G#48812|",
       "KA|ASUR|CTLink not started|KC2|WSFRONT1|G#48812|DA250601|TI143000|"},
      {"KZ", "KZ|KC2|WSFRONT1|DA250601|TI143000|",
       "KZ|ASUR|CTLink not started|KC2|WSFRONT1|DA250601|TI143000|RN|"},
      {"KM", "KM|RN305|G#48812|GD250605|",
       "KA|ASUR|CTLink not started|KC|WS|G#48812|DA250601|TI143000|"},
      {"XY", "XY|RN305|", ""},
  };
  for (const Case& phase : phases) {
    for (const Record& r : records) {
      SCOPED_TRACE(std::string(phase.name) + " " + r.type);
      TFiasLinkSession session(Options(), clock_);
      const TFiasTime at = phase.before(session);
      const TFiasLinkStep step = Receive(session, at, r.data);
      EXPECT_FALSE(step.Record.has_value());
      // The ignored line names the type and comes before the line of the refusal. XY stops after
      // it, since it is not a key record type.
      TLines lines = {"FIAS< <STX>" + r.data + "<ETX>", "FIAS 链路未建立，忽略 " + r.type + " 记录"};
      if (!r.answer.empty()) lines.push_back("FIAS> <STX>" + r.answer + "<ETX>");
      EXPECT_EQ(step.LogLines, lines);
      EXPECT_EQ(Sent(step), r.answer.empty() ? kNothing : TLines{r.answer});
      EXPECT_EQ(session.State(), TFiasLinkState::kStarting);
    }
  }
}

TEST_F(FiasLinkSessionTest, WhileAliveEveryRecordButLinkControlGoesToTheApplication) {
  TFiasLinkSession session(Options(), clock_);
  MakeAlive(session);
  // DR and XY show that the session does not judge types it has no use for: anything that is not a
  // link record goes to the owner, who has to cope with unknown ones.
  for (const std::string data :
       {"KD|KC2|RN305|G#48812|", "KZ|KC2|WSFRONT1|", "KM|RN305|", "DR|DA250601|", "XY|"}) {
    SCOPED_TRACE(data);
    const TFiasLinkStep step = Receive(session, kT0 + 5s, data);
    ASSERT_TRUE(step.Record.has_value());
    EXPECT_EQ(step.Record->Type(), data.substr(0, 2));
    EXPECT_EQ(step.LogLines, TLines{"FIAS< <STX>" + data + "<ETX>"});
  }
  for (const std::string data : {"LD|V#9.1|IFPM|", "LR|RIKR|FLRNKT|", "LC|A060;10|"}) {
    SCOPED_TRACE(data);
    const TFiasLinkStep step = Receive(session, kT0 + 6s, data);
    // LD, LR and LC are logged as received and then dropped without a word, even while alive, so
    // the owner never has to tell them apart from its own records.
    EXPECT_FALSE(step.Record.has_value());
    EXPECT_EQ(Sent(step), kNothing);
    EXPECT_EQ(step.LogLines, TLines{"FIAS< <STX>" + data + "<ETX>"});
  }
  EXPECT_EQ(session.State(), TFiasLinkState::kAlive);
}

TEST_F(FiasLinkSessionTest, ShutDownWaitsForThePmsLe) {
  TFiasLinkSession session(Options(), clock_);
  MakeAlive(session);
  const TFiasLinkStep end = session.ShutDown(kT0 + 10s);
  EXPECT_EQ(Sent(end), kLinkEnd);
  EXPECT_EQ(end.LogLines, (TLines{"FIAS 接口关闭，发送 LE，等待 PMS 的 LE",
                                  "FIAS> <STX>LE|DA250601|TI143000|<ETX>"}));
  // Ending already counts as Down, although the connection is still open. Close stays false
  // because the PMS's LE has yet to be read from it.
  EXPECT_EQ(end.NewState, TFiasLinkState::kDown);
  EXPECT_FALSE(end.Close);
  EXPECT_EQ(session.NextDeadline(), kT0 + 12s);

  // While waiting, nothing new is taken on or sent.
  const TFiasLinkStep request = Receive(session, kT0 + 11s, kKeyRequest);
  EXPECT_FALSE(request.Record.has_value());
  EXPECT_TRUE(Has(request.LogLines, "FIAS 链路正在关闭，忽略 KR 记录"));
  // An LS must not restart the handshake now: OnRecord returns before it describes us again, and
  // the phase stays Ending.
  EXPECT_EQ(Sent(Receive(session, kT0 + 11s, "LS|")), kNothing);
  EXPECT_EQ(Sent(session.Send(kT0 + 11s, TFiasRecord("KA"))), kNothing);
  EXPECT_EQ(Sent(session.ShutDown(kT0 + 11s)), kNothing);

  const TFiasLinkStep answered = Receive(session, kT0 + 11500ms, "LE|DA250601|TI143011|");
  EXPECT_TRUE(answered.Close);
  // This LE answers ours, so it is not answered in turn, unlike an LE that the PMS sends on its
  // own.
  EXPECT_EQ(Sent(answered), kNothing);
  EXPECT_EQ(answered.LogLines,
            (TLines{"FIAS< <STX>LE|DA250601|TI143011|<ETX>", "FIAS 收到 PMS 的 LE，链路关闭"}));
  EXPECT_EQ(session.NextDeadline(), std::nullopt);
}

TEST_F(FiasLinkSessionTest, ShutDownClosesAfterTwoSecondsWithoutThePmsLe) {
  TFiasLinkSession session(Options(), clock_);
  MakeAlive(session);
  ASSERT_EQ(Sent(session.ShutDown(kT0 + 10s)), kLinkEnd);
  EXPECT_FALSE(session.Tick(kT0 + 11999ms).Close);
  const TFiasLinkStep closed = session.Tick(kT0 + 12s);
  EXPECT_TRUE(closed.Close);
  EXPECT_EQ(closed.LogLines, TLines{"FIAS 2 秒内未收到 PMS 的 LE，链路关闭"});
  EXPECT_EQ(Sent(closed), kNothing);
  EXPECT_FALSE(closed.NewState.has_value());  // already Down since our LE

  // Before the link is alive an LE is sent all the same; before a connection, nothing.
  TFiasLinkSession starting(Options(), clock_);
  starting.Connected(kT0);
  // ShutDown asks only that a connection exists and is not ending already; the handshake need not
  // be complete.
  EXPECT_EQ(Sent(starting.ShutDown(kT0 + 1s)), kLinkEnd);
  TFiasLinkSession unconnected(Options(), clock_);
  const TFiasLinkStep none = unconnected.ShutDown(kT0);
  EXPECT_EQ(Sent(none), kNothing);
  EXPECT_EQ(none.LogLines, kNothing);
}

TEST_F(FiasLinkSessionTest, TheApplicationsRecordsGoOutOnlyWhileAlive) {
  TFiasLinkOptions options = Options();
  options.Encoding = TFiasEncoding::kGbk;
  TFiasLinkSession session(options, clock_);
  MakeAlive(session);

  TFiasRecord answer("KA");
  answer.Add("AS", "OK").Add("CT", "张三");
  const TFiasLinkStep sent = session.Send(kT0 + 5s, answer);
  // The frame carries the name as four GBK bytes, two for each character, while the log line below
  // holds it in UTF-8. Only the bytes sent follow the link's encoding.
  EXPECT_EQ(sent.Frames, TLines{"\x02KA|ASOK|CT\xD5\xC5\xC8\xFD|\x03"});
  EXPECT_EQ(sent.LogLines, TLines{"FIAS> <STX>KA|ASOK|CT张三|<ETX>"});

  // A GBK name from the PMS reaches the application as UTF-8.
  const TFiasLinkStep request = Receive(session, kT0 + 6s, "KR|RN305|GN\xD5\xC5\xC8\xFD|");
  ASSERT_TRUE(request.Record.has_value());
  EXPECT_EQ(request.Record->Value("GN"), "张三");
  EXPECT_EQ(request.LogLines, TLines{"FIAS< <STX>KR|RN305|GN张三|<ETX>"});

  // Takes the link back to AwaitingLa, so the Send after it is turned down. The record is not
  // queued; the owner would have to send it again.
  Receive(session, kT0 + 7s, "LS|");
  const TFiasLinkStep held = session.Send(kT0 + 8s, answer);
  EXPECT_EQ(Sent(held), kNothing);
  EXPECT_EQ(held.LogLines, TLines{"FIAS 链路未建立，KA 记录未发送"});
}

TEST_F(FiasLinkSessionTest, UnreadableRecordsAndDroppedBytesAreLoggedAndTheLinkGoesOn) {
  TFiasLinkSession session(Options(), clock_);
  MakeAlive(session);

  const TFiasLinkStep unreadable = Receive(session, kT0 + 5s, "hello");
  EXPECT_EQ(unreadable.LogLines,
            (TLines{"FIAS< <STX>hello<ETX>", "FIAS 无法读取的记录已跳过：记录类型后没有 |"}));
  EXPECT_FALSE(unreadable.Record.has_value());

  // Data stays empty in all four, so even the two reasons that can bring a refusal find no key
  // record type and send nothing.
  const std::pair<TFiasDropReason, std::string> drops[] = {
      {TFiasDropReason::kOutsideRecord, "FIAS 丢弃 12 字节：记录之外的字节"},
      {TFiasDropReason::kCutByStx, "FIAS 丢弃 12 字节：记录未结束即出现新的 STX"},
      {TFiasDropReason::kTooLong, "FIAS 丢弃 12 字节：记录超过 2000 字节"},
      {TFiasDropReason::kUnfinished, "FIAS 丢弃 12 字节：连接结束时记录不完整"},
  };
  for (const auto& [reason, line] : drops) {
    TFiasFrame dropped;
    dropped.Kind = TFiasFrame::TKind::kDropped;
    dropped.Reason = reason;
    dropped.DroppedBytes = 12;
    const TFiasLinkStep step = session.FrameReceived(kT0 + 6s, dropped);
    EXPECT_EQ(step.LogLines, TLines{line});
    EXPECT_EQ(Sent(step), kNothing);
  }
  EXPECT_EQ(session.State(), TFiasLinkState::kAlive);
  EXPECT_TRUE(Receive(session, kT0 + 7s, kKeyRequest).Record.has_value());
}

// A key record that cannot be read, whole or cut short, is answered at once
// with what can still be read of KC, WS and G#; bytes without a key record's
// type are not.
TEST_F(FiasLinkSessionTest, UnreadableKeyRecordsAreAnsweredUnreadable) {
  const auto record = [](const std::string& data) {
    TFiasFrame frame;
    frame.Data = data;
    return frame;
  };
  // Whether a dropped frame is answered depends on its Reason and its Data. The session never
  // reads DroppedBytes itself and only passes the frame on for the log line.
  const auto dropped = [](TFiasDropReason reason, const std::string& data) {
    TFiasFrame frame;
    frame.Kind = TFiasFrame::TKind::kDropped;
    frame.Reason = reason;
    frame.DroppedBytes = data.size() + 1;
    frame.Data = data;
    return frame;
  };
  const std::string tail = "|DA250601|TI143000|";
  // Only fields closed by a bar are read. In the cut "KR|KC2|WSFRONT1|RN30" that gives KC and WS,
  // RN30 is left alone, and G# goes out empty. An empty field such as the one in "KC2||RN305" is
  // stepped over. "KZ" alone is enough to be answered, but "KRX|" is not, as no bar follows its
  // first two characters.
  const std::pair<TFiasFrame, std::string> cases[] = {
      {record("KR|KC2||RN305|WSFRONT1|G#48812|"),
       "KA|ASUR|CTUnreadable record|KC2|WSFRONT1|G#48812" + tail},
      {record("KR|KC2|WSFRONT1|G#48812|RN305||"),
       "KA|ASUR|CTUnreadable record|KC2|WSFRONT1|G#48812" + tail},
      {record("KZ|KC2|WSFRONT1|X|"), "KZ|ASUR|CTUnreadable record|KC2|WSFRONT1" + tail + "RN|"},
      {record("KD|\x01\x01"
              "305|G#7|"),
       "KA|ASUR|CTUnreadable record|KC|WS|G#7" + tail},
      {record("KM||"), "KA|ASUR|CTUnreadable record|KC|WS|G#" + tail},
      {dropped(TFiasDropReason::kCutByStx, "KR|KC2|WSFRONT1|RN30"),
       "KA|ASUR|CTUnreadable record|KC2|WSFRONT1|G#" + tail},
      {dropped(TFiasDropReason::kTooLong, "KR|WSFRONT1|GN" + std::string(1980, 'x')),
       "KA|ASUR|CTUnreadable record|KC|WSFRONT1|G#" + tail},
      {dropped(TFiasDropReason::kCutByStx, "KZ"),
       "KZ|ASUR|CTUnreadable record|KC|WS" + tail + "RN|"},
      // No key record's type: nothing to answer.
      {record("hello"), ""},
      {record("KRX|KC2|"), ""},
      {record("ZZ||"), ""},
      {dropped(TFiasDropReason::kCutByStx, "LS|DA25"), ""},
      {dropped(TFiasDropReason::kCutByStx, "K"), ""},
      {dropped(TFiasDropReason::kOutsideRecord, ""), ""},
  };
  for (const auto& [frame, answer] : cases) {
    // Cut to 30 characters, since one of the cases is nearly 2000 bytes long.
    SCOPED_TRACE(frame.Data.substr(0, 30));
    TFiasLinkSession session(Options(), clock_);
    MakeAlive(session);
    const TFiasLinkStep step = session.FrameReceived(kT0 + 5s, frame);
    EXPECT_FALSE(step.Record.has_value());
    EXPECT_EQ(Sent(step), answer.empty() ? kNothing : TLines{answer});
    if (!answer.empty()) {
      // The refusal is the last line, after the received or dropped line and, for a whole record,
      // the reason it could not be read.
      EXPECT_EQ(step.LogLines.back(), "FIAS> <STX>" + answer + "<ETX>");
    }
    EXPECT_EQ(session.State(), TFiasLinkState::kAlive);
  }
}

// The framer and the session together, as a connection uses them: garbage
// between records and records cut across reads do not disturb the handshake.
TEST_F(FiasLinkSessionTest, BytesThroughTheFramerMakeTheLinkAlive) {
  const std::string bytes = std::string("\r\n\x05junk\x02LS|DA250601|TI143000|\x03\x7F") +
                            "\x02LA|\x03" + "\x02" + kKeyRequest + "\x03";
  TFiasLinkSession session(Options(), clock_);
  session.Connected(kT0);
  TFiasFramer framer;
  TLines log;
  TLines sent;
  std::vector<TFiasRecord> records;
  // Steps of 7 bytes do not line up with the records, so each of them arrives in several pieces.
  // substr shortens the last step by itself.
  for (size_t at = 0; at < bytes.size(); at += 7) {
    framer.Append(std::string_view(bytes).substr(at, 7));
    TFiasFrame frame;
    // One piece may complete no frame or more than one, so the framer has to be emptied before the
    // next piece is added.
    while (framer.Next(&frame)) {
      // All frames get the same time, within the first 3 s, so no timer can add an LS of ours to
      // what was sent.
      TFiasLinkStep step = session.FrameReceived(kT0 + 1s, frame);
      log.insert(log.end(), step.LogLines.begin(), step.LogLines.end());
      for (const std::string& s : Sent(step)) sent.push_back(s);
      if (step.Record) records.push_back(*step.Record);
    }
  }
  EXPECT_EQ(session.State(), TFiasLinkState::kAlive);
  // Only the LS brought anything out of us: the LA is not answered, the garbage is merely logged,
  // and the key request waits for the owner.
  EXPECT_EQ(sent, kDescription);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Value("RN"), "305");
  EXPECT_TRUE(Has(log, "FIAS 丢弃 7 字节：记录之外的字节：<CR><LF><ENQ>junk"));
  EXPECT_TRUE(Has(log, "FIAS 丢弃 1 字节：记录之外的字节：<DEL>"));
  EXPECT_TRUE(Has(log, "FIAS 链路已建立"));
}

}  // namespace

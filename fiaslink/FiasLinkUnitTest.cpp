// The link's connections at the transport level: in-memory streams and a
// clock the tests move by hand. The session's own rules are tested in fias/;
// here: jobs beside the reading, answers in order, take-over by a newer
// connection, a PMS that vanishes mid-job, shut-down, and reconnecting in
// connect mode.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClockUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "fias/FiasCodecUnit.h"
#include "fias/FiasFramerUnit.h"
#include "fiaslink/FiasLinkConnectorUnit.h"
#include "fiaslink/FiasLinkUnit.h"
#include "fiaslink/testing/ManualFiasClockUnit.h"
#include "fiaslink/testing/HeldJobsUnit.h"
#include "fiaslink/testing/MemoryFiasStreamUnit.h"

namespace {

using namespace std::chrono_literals;
using vesk_testing::THeldJobs;
using vesk_testing::TManualFiasClock;
using vesk_testing::TMemoryFiasStream;
using TTexts = std::vector<std::string>;

const std::string kLinkStart = "LS|DA250601|TI143000|";
const std::string kLinkAlive = "LA|DA250601|TI143000|";
const std::string kLinkEnd = "LE|DA250601|TI143000|";
const TTexts kDescription = {"LD", "LR", "LR", "LR", "LR", "LA"};

// Polls `condition` for at most 10 s of real time.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// The test's end of one connection, playing the PMS.
class TPmsEnd {
 public:
  explicit TPmsEnd(std::shared_ptr<TMemoryFiasStream> end) : end_(std::move(end)) {}

  void Send(const std::string& data) { ASSERT_TRUE(end_->Write("\x02" + data + "\x03").IsOk()); }
  void SendBytes(const std::string& bytes) { ASSERT_TRUE(end_->Write(bytes).IsOk()); }
  void Close() { end_->Close(); }

  // The data of the next record received, or "" when the connection ended or
  // nothing came within `timeout` of real time.
  std::string Next(std::chrono::milliseconds timeout = 10s) {
    TFiasFrame frame;
    for (;;) {
      while (framer_.Next(&frame)) {
        if (frame.Kind == TFiasFrame::TKind::kRecord) return frame.Data;
      }
      std::string bytes;
      if (end_->ReadFor(&bytes, timeout) != TFiasStream::TRead::kBytes) return "";
      framer_.Append(bytes);
    }
  }
  // The record types of the next `count` records.
  TTexts NextTypes(size_t count) {
    TTexts types;
    for (size_t i = 0; i < count; ++i) types.push_back(Next().substr(0, 2));
    return types;
  }
  // True when the link closed the connection within `timeout` (after any
  // records still on the way, which are dropped).
  bool ClosedByLink(std::chrono::milliseconds timeout = 10s) {
    std::string bytes;
    for (;;) {
      const TFiasStream::TRead r = end_->ReadFor(&bytes, timeout);
      if (r == TFiasStream::TRead::kClosed) return true;
      if (r != TFiasStream::TRead::kBytes) return false;
    }
  }
  // Nothing arrives within `wait` of real time.
  bool Quiet(std::chrono::milliseconds wait = 100ms) {
    std::string bytes;
    return end_->ReadFor(&bytes, wait) == TFiasStream::TRead::kTimedOut;
  }

 private:
  std::shared_ptr<TMemoryFiasStream> end_;
  TFiasFramer framer_;
};

class FiasLinkTest : public testing::Test {
 protected:
  void SetUp() override {
    status_ = std::make_shared<TFiasLinkStatus>(nullptr, [this](std::string_view text) {
      std::scoped_lock lock(mu_);
      shown_.emplace_back(text);
    });
    setup_.Session.Version = "1.0";
    setup_.Handle = [this](const TFiasRecord& r, const std::function<bool()>& s) {
      return jobs_.Handle(r, s);
    };
    setup_.Log = [this](std::string_view line) {
      std::scoped_lock lock(mu_);
      log_.emplace_back(line);
    };
    setup_.Status = status_;
    setup_.WallClock = &wall_;
    setup_.Clock = &clock_;
  }
  void TearDown() override {
    jobs_.ReleaseAll();
    for (auto& [link, pms] : connections_) pms->Close();
    for (std::thread& t : threads_) t.join();
  }
  // Ends every connection and starts afresh, for the next case of a table.
  void Restart() {
    TearDown();
    connections_.clear();
    ends_.clear();
    threads_.clear();
    jobs_.Reset();
    std::scoped_lock lock(mu_);
    log_.clear();
    shown_.clear();
  }

  std::shared_ptr<TFiasLink> MakeLink() {
    link_ = std::make_shared<TFiasLink>(setup_);
    return link_;
  }

  // A connection served on a thread of its own; the test plays its PMS.
  TPmsEnd& Connect(const std::string& peer) {
    auto [link, pms] = TMemoryFiasStream::Pair(clock_);
    connections_.emplace_back(link, pms);
    ends_.push_back(std::make_unique<TPmsEnd>(pms));
    threads_.emplace_back([this, link = link, peer] { link_->Serve(*link, peer); });
    return *ends_.back();
  }

  // PMS first: LS, our description, LA.
  void Handshake(TPmsEnd& pms) {
    pms.Send(kLinkStart);
    ASSERT_EQ(pms.NextTypes(6), kDescription);
    pms.Send(kLinkAlive);
  }

  // True once `line` is in the log; waits for it up to `wait` of real time.
  bool Logged(const std::string& line, std::chrono::milliseconds wait = 10s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
      {
        std::scoped_lock lock(mu_);
        if (std::find(log_.begin(), log_.end(), line) != log_.end()) return true;
      }
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  TTexts Shown() {
    std::scoped_lock lock(mu_);
    return shown_;
  }

  TManualFiasClock clock_;
  TFixedClock wall_{vesk_testing::At(2025, 6, 1, 14, 30, 0)};
  // Each answer is a KA whose CT names the request's RN.
  THeldJobs jobs_{[](const TFiasRecord& request, bool notStarted) {
    TFiasRecord answer{"KA"};
    answer.Add("AS", notStarted ? "RY" : "OK").Add("CT", std::string(request.Value("RN")));
    return answer;
  }};
  TFiasLinkSetup setup_;
  std::shared_ptr<TFiasLinkStatus> status_;
  std::shared_ptr<TFiasLink> link_;
  std::mutex mu_;
  TTexts log_;    // Guarded by mu_.
  TTexts shown_;  // Guarded by mu_.
  std::vector<std::pair<std::shared_ptr<TMemoryFiasStream>, std::shared_ptr<TMemoryFiasStream>>>
      connections_;
  std::vector<std::unique_ptr<TPmsEnd>> ends_;
  std::vector<std::thread> threads_;
};

TEST_F(FiasLinkTest, AKeyRecordIsAnsweredAndAnLeEndsTheConnection) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  Handshake(pms);
  ASSERT_TRUE(Eventually([&] { return link_->Alive(); }));
  pms.Send("KR|RN305|KTN|");
  EXPECT_EQ(pms.Next(), "KA|ASOK|CT305|");
  pms.Send(kLinkEnd);
  EXPECT_EQ(pms.Next(), kLinkEnd);
  EXPECT_TRUE(pms.ClosedByLink());
  EXPECT_TRUE(Eventually([&] { return link_->Connections() == 0; }));
  EXPECT_EQ(Shown(), (TTexts{"FIAS 链路：已连接", "FIAS 链路：已断开"}));
  EXPECT_TRUE(Logged("FIAS 连接已建立：pms-1"));
  EXPECT_TRUE(Logged("FIAS> <STX>KA|ASOK|CT305|<ETX>"));
  EXPECT_TRUE(Logged("FIAS 连接已关闭：pms-1"));
}

TEST_F(FiasLinkTest, WeSpeakFirstWhenThePmsIsSilentForThreeSeconds) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  EXPECT_TRUE(pms.Quiet());
  clock_.Advance(3s);
  EXPECT_EQ(pms.Next(), kLinkStart);
  pms.Send(kLinkStart);
  EXPECT_EQ(pms.NextTypes(6), kDescription);
  pms.Send(kLinkAlive);
  EXPECT_TRUE(Eventually([&] { return link_->Alive(); }));
}

TEST_F(FiasLinkTest, ASlowJobDoesNotStopTheLinkFromReadingAndAnswersKeepTheirOrder) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  Handshake(pms);
  jobs_.Hold("301");
  pms.Send("KR|RN301|KTN|");
  pms.Send("KR|RN302|KTN|");
  ASSERT_TRUE(Eventually([&] { return jobs_.Started() == TTexts{"301"}; }));
  // While 301 is at the encoder, the PMS restarts the link and is answered.
  pms.Send(kLinkStart);
  EXPECT_EQ(pms.NextTypes(6), kDescription);
  pms.Send(kLinkAlive);
  EXPECT_TRUE(pms.Quiet());  // 302 waits behind 301
  jobs_.Release("301");
  EXPECT_EQ(pms.Next(), "KA|ASOK|CT301|");
  EXPECT_EQ(pms.Next(), "KA|ASOK|CT302|");
}

TEST_F(FiasLinkTest, RecordsBeyondTheQueueAreLoggedAndDropped) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  Handshake(pms);
  jobs_.Hold("0");
  pms.Send("KR|RN0|");
  ASSERT_TRUE(Eventually([&] { return jobs_.Started().size() == 1; }));
  for (size_t i = 1; i <= TFiasLinkConnection::kMaxPendingRecords + 1; ++i) {
    pms.Send("KR|RN" + std::to_string(i) + "|");
  }
  EXPECT_TRUE(Logged("FIAS 待处理的记录过多，忽略 KR 记录"));
  // The one too many is answered at once, before the jobs ahead of it end.
  EXPECT_EQ(pms.Next(), "KA|ASBY|CTQueue full|KC|WS|G#|DA250601|TI143000|");
  jobs_.Release("0");
  for (size_t i = 0; i <= TFiasLinkConnection::kMaxPendingRecords; ++i) {
    EXPECT_EQ(pms.Next(), "KA|ASOK|CT" + std::to_string(i) + "|");
  }
  EXPECT_TRUE(pms.Quiet());
}

TEST_F(FiasLinkTest, ANewConnectionTakesTheLinkOverOnlyOnceItsHandshakeIsDone) {
  MakeLink();
  TPmsEnd& first = Connect("pms-1");
  Handshake(first);
  ASSERT_TRUE(Eventually([&] { return link_->Alive(); }));

  // A second connection that has not finished its handshake changes nothing.
  TPmsEnd& second = Connect("pms-2");
  second.Send(kLinkStart);
  EXPECT_EQ(second.NextTypes(6), kDescription);
  first.Send("KR|RN301|");
  EXPECT_EQ(first.Next(), "KA|ASOK|CT301|");

  // The old one's job in flight is answered on it before it is closed.
  jobs_.Hold("302");
  first.Send("KR|RN302|");
  ASSERT_TRUE(Eventually([&] { return jobs_.Started().size() == 2; }));
  second.Send(kLinkAlive);
  EXPECT_TRUE(Logged("FIAS 新连接 pms-2 已完成握手，接管链路，旧连接 pms-1 将关闭"));
  first.Send("KR|RN303|");  // too late for the old connection
  EXPECT_TRUE(Logged("FIAS 链路已由新连接接管，未执行的 KR 记录已放弃"));
  second.Send("KR|RN304|");
  EXPECT_TRUE(first.Quiet());
  jobs_.Release("302");
  EXPECT_EQ(first.Next(), "KA|ASOK|CT302|");
  EXPECT_TRUE(first.ClosedByLink());
  EXPECT_EQ(second.Next(), "KA|ASOK|CT304|");
  EXPECT_TRUE(Logged("FIAS 新连接已接管链路，关闭旧连接：pms-1"));
  EXPECT_EQ(jobs_.Started(), (TTexts{"301", "302", "304"}));
  EXPECT_TRUE(link_->Alive());
  EXPECT_EQ(Shown(), TTexts{"FIAS 链路：已连接"});  // the link never went down
}

TEST_F(FiasLinkTest, APmsThatVanishesMidJobFindsTheLinkAgainWhenItReturns) {
  MakeLink();
  TPmsEnd& first = Connect("pms-1");
  Handshake(first);
  jobs_.Hold("301");
  first.Send("KR|RN301|");
  first.Send("KR|RN302|");
  ASSERT_TRUE(Eventually([&] { return jobs_.Started().size() == 1; }));
  first.Close();
  EXPECT_TRUE(Logged("FIAS PMS 关闭了连接：pms-1"));
  EXPECT_TRUE(Eventually([&] { return Shown().size() == 2; }));
  EXPECT_EQ(Shown(), (TTexts{"FIAS 链路：已连接", "FIAS 链路：已断开"}));
  EXPECT_EQ(link_->Connections(), 1);  // the job at the encoder still runs

  // The PMS comes back while the old job still runs: the card's answer goes
  // out on the new connection.
  TPmsEnd& second = Connect("pms-1b");
  Handshake(second);
  EXPECT_TRUE(Eventually([&] { return link_->Alive(); }));
  jobs_.Release("301");
  EXPECT_EQ(second.Next(), "KA|ASOK|CT301|");
  EXPECT_TRUE(Logged("FIAS 向 pms-1b 发送暂存的 1 条记录"));
  EXPECT_TRUE(Logged("FIAS 连接已结束，未执行的 KR 记录已放弃"));
  EXPECT_TRUE(Eventually([&] { return link_->Connections() == 1; }));
  second.Send("KR|RN303|");
  EXPECT_EQ(second.Next(), "KA|ASOK|CT303|");
  EXPECT_EQ(jobs_.Started(), (TTexts{"301", "303"}));
}

// The answer of a card made while the link restarted is held and goes out,
// before anything else, once a session is alive again: on the same
// connection after its new handshake, or on the PMS's next connection.
TEST_F(FiasLinkTest, TheAnswerOfAJobThatOutlivedItsLinkGoesOutOnTheNextLiveSession) {
  struct Case {
    const char* name;
    // Ends or restarts the link of `pms` while its job runs; returns the PMS
    // end whose next handshake should get the answer.
    std::function<TPmsEnd&(TPmsEnd&)> restart;
    bool answerBeforeHandshake;  // the job ends before the new handshake
  };
  const Case cases[] = {
      {"an LS on the same connection",
       [](TPmsEnd& pms) -> TPmsEnd& {
         pms.Send(kLinkStart);
         EXPECT_EQ(pms.NextTypes(6), kDescription);
         return pms;
       },
       true},
      {"an LE, then a new connection",
       [this](TPmsEnd& pms) -> TPmsEnd& {
         pms.Send(kLinkEnd);
         EXPECT_EQ(pms.Next(), kLinkEnd);
         EXPECT_TRUE(pms.ClosedByLink());
         return Connect("pms-again");
       },
       true},
      {"a lost connection, the PMS back while the job still runs",
       [this](TPmsEnd& pms) -> TPmsEnd& {
         pms.Close();
         EXPECT_TRUE(Logged("FIAS PMS 关闭了连接：pms-1"));
         return Connect("pms-again");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeLink();
    TPmsEnd& pms = Connect("pms-1");
    Handshake(pms);
    jobs_.Hold("301");
    pms.Send("KR|RN301|KTN|");
    ASSERT_TRUE(Eventually([&] { return jobs_.Started().size() == 1; }));
    TPmsEnd& next = c.restart(pms);
    if (c.answerBeforeHandshake) {
      jobs_.Release("301");
      EXPECT_TRUE(Logged("FIAS 链路未建立，KA 记录暂存，链路建立后发送"));
      EXPECT_TRUE(Eventually([&] { return link_->HeldAnswers() == 1; }));
      if (&next != &pms) Handshake(next);
      else next.Send(kLinkAlive);
    } else {
      Handshake(next);
      ASSERT_TRUE(Eventually([&] { return link_->Alive(); }));
      jobs_.Release("301");
    }
    EXPECT_EQ(next.Next(), "KA|ASOK|CT301|");
    next.Send("KR|RN302|KTN|");
    EXPECT_EQ(next.Next(), "KA|ASOK|CT302|");
    EXPECT_EQ(link_->HeldAnswers(), 0u);
    EXPECT_FALSE(Logged("FIAS 链路未建立，KA 记录未发送", 0ms));
    Restart();
  }
}

TEST_F(FiasLinkTest, HeldAnswersAreGivenUpAfterTenMinutes) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  Handshake(pms);
  jobs_.Hold("0");
  pms.Send("KR|RN0|");
  ASSERT_TRUE(Eventually([&] { return jobs_.Started().size() == 1; }));
  pms.Send("KR|RN1|");
  pms.Send(kLinkStart);  // both answers come while the session restarts
  EXPECT_EQ(pms.NextTypes(6), kDescription);
  jobs_.Release("0");
  ASSERT_TRUE(Eventually([&] { return link_->HeldAnswers() == 2; }));

  // The PMS never answers LA; ten minutes on, nobody has taken them.
  clock_.Advance(10min);
  EXPECT_TRUE(pms.ClosedByLink());
  EXPECT_TRUE(Logged("FIAS 暂存的 KA 记录 10 分钟内未能发送，已放弃"));
  EXPECT_TRUE(Eventually([&] { return link_->HeldAnswers() == 0; }));
  TPmsEnd& next = Connect("pms-2");
  Handshake(next);
  EXPECT_TRUE(next.Quiet());
}

// An older connection that makes a new handshake while its job runs does not
// take the link back: the newer one stays the link and gets the answer.
TEST_F(FiasLinkTest, AConnectionTakenOverNeverBecomesTheLinkAgain) {
  MakeLink();
  TPmsEnd& first = Connect("pms-1");
  Handshake(first);
  ASSERT_TRUE(Eventually([&] { return link_->Alive(); }));
  jobs_.Hold("301");
  first.Send("KR|RN301|");
  ASSERT_TRUE(Eventually([&] { return jobs_.Started().size() == 1; }));
  TPmsEnd& second = Connect("pms-2");
  Handshake(second);
  EXPECT_TRUE(Logged("FIAS 新连接 pms-2 已完成握手，接管链路，旧连接 pms-1 将关闭"));

  Handshake(first);  // the old connection starts its link again
  EXPECT_TRUE(first.Quiet());
  jobs_.Release("301");
  EXPECT_EQ(second.Next(), "KA|ASOK|CT301|");
  EXPECT_TRUE(first.ClosedByLink());
  second.Send("KR|RN302|");
  EXPECT_EQ(second.Next(), "KA|ASOK|CT302|");
  EXPECT_TRUE(link_->Alive());
  EXPECT_EQ(Shown(), TTexts{"FIAS 链路：已连接"});
  std::scoped_lock lock(mu_);
  EXPECT_EQ(std::count_if(log_.begin(), log_.end(),
                          [](const std::string& l) { return l.starts_with("FIAS 新连接 "); }),
            1);
}

// A peer that writes its records without STX and ETX is shown what it sent
// once it has been quiet for a second, and bytes outside records are shown
// when the connection ends, whoever ends it.
TEST_F(FiasLinkTest, BytesOutsideRecordsAreLoggedWhenThePeerIsQuietOrTheConnectionEnds) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  pms.SendBytes("LS|DA250601|");
  pms.SendBytes("TI143000|\r\n");
  const std::string shown = "FIAS 丢弃 23 字节：记录之外的字节：LS|DA250601|TI143000|<CR><LF>";
  EXPECT_TRUE(pms.Quiet());
  clock_.Advance(999ms);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(Logged(shown, 0ms));
  clock_.Advance(1ms);
  EXPECT_TRUE(Logged(shown));

  // We end the link on the PMS's LE; what came after it still gets its line.
  Handshake(pms);
  pms.SendBytes("\x02" + kLinkEnd + "\x03tail\x05");
  EXPECT_EQ(pms.Next(), kLinkEnd);
  EXPECT_TRUE(pms.ClosedByLink());
  EXPECT_TRUE(Logged("FIAS 丢弃 5 字节：记录之外的字节：tail<ENQ>"));
}

TEST_F(FiasLinkTest, ShutDownAnswersTheJobInFlightThenEndsWithLe) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  Handshake(pms);
  jobs_.Hold("301");
  pms.Send("KR|RN301|");
  ASSERT_TRUE(Eventually([&] { return jobs_.Started().size() == 1; }));
  link_->BeginStop(clock_.Now() + 5s);
  EXPECT_TRUE(pms.Quiet());  // no LE before the answer
  pms.Send("KR|RN302|");     // after the stop began: answered as not done
  jobs_.Release("301");
  EXPECT_EQ(pms.Next(), "KA|ASOK|CT301|");  // at the encoder before the stop
  EXPECT_EQ(pms.Next(), "KA|ASRY|CT302|");  // not started
  EXPECT_EQ(pms.Next().substr(0, 3), "LE|");
  pms.Send(kLinkEnd);
  EXPECT_TRUE(pms.ClosedByLink());
  EXPECT_TRUE(link_->WaitUntilIdle(clock_.Now() + 1s));
  EXPECT_TRUE(Logged("FIAS 收到 PMS 的 LE，链路关闭"));
  // Shut-down says no more; the interface writes its own last status.
  EXPECT_EQ(Shown(), TTexts{"FIAS 链路：已连接"});

  // A connection made after the stop is not served.
  auto [link, pms2] = TMemoryFiasStream::Pair(clock_);
  link_->Serve(*link, "late");
  EXPECT_TRUE(Logged("FIAS 接口正在关闭，不再服务新连接：late"));
}

TEST_F(FiasLinkTest, ShutDownGivesUpOnAJobPastTheAnswerDeadlineAndOnAPmsWithoutLe) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  Handshake(pms);
  jobs_.Hold("301");
  pms.Send("KR|RN301|");
  ASSERT_TRUE(Eventually([&] { return jobs_.Started().size() == 1; }));
  link_->BeginStop(clock_.Now() + 5s);
  EXPECT_TRUE(pms.Quiet());
  clock_.Advance(5s);
  EXPECT_EQ(pms.Next().substr(0, 3), "LE|");
  clock_.Advance(2s);  // the PMS says nothing
  EXPECT_TRUE(pms.ClosedByLink());
  EXPECT_TRUE(Logged("FIAS 2 秒内未收到 PMS 的 LE，链路关闭"));
  // The job still at the encoder keeps the connection's thread until it ends.
  EXPECT_FALSE(link_->WaitUntilIdle(clock_.Now()));
  jobs_.Release("301");
  EXPECT_TRUE(Logged("FIAS 链路未建立，KA 记录未发送"));
  EXPECT_TRUE(Eventually([&] { return link_->Connections() == 0; }));
}

TEST_F(FiasLinkTest, AWriteThatFailsEndsTheConnection) {
  MakeLink();
  TPmsEnd& pms = Connect("pms-1");
  Handshake(pms);
  connections_.back().first->FailWrites();
  pms.Send("KR|RN301|");
  EXPECT_TRUE(Logged("FIAS 发送失败，连接中断：pms-1，Broken pipe"));
  EXPECT_TRUE(Eventually([&] { return link_->Connections() == 0; }));
  EXPECT_FALSE(link_->Alive());
}

TEST_F(FiasLinkTest, ConnectModeDialsAgainFiveSecondsAfterEveryLossOrFailure) {
  setup_.StatusAfterLoss = TFiasLinkStatusKind::kReconnecting;
  MakeLink();
  std::mutex dialMu;
  int dials = 0;
  std::vector<std::shared_ptr<TMemoryFiasStream>> pmsEnds;
  auto dial = [&](const std::atomic<bool>&, std::unique_ptr<TFiasStream>* stream) -> TStatus {
    std::scoped_lock lock(dialMu);
    ++dials;
    if (dials <= 3) return TStatus::Error(ECONNREFUSED, "Connection refused");
    auto [link, pms] = TMemoryFiasStream::Pair(clock_);
    pmsEnds.push_back(pms);
    // The link's end, kept alive by a holder that closes it when the link lets go.
    struct THolder : TFiasStream {
      std::shared_ptr<TMemoryFiasStream> inner;
      ~THolder() override { inner->Close(); }
      TReadResult Read(std::string* b, std::optional<TFiasTime> d) override {
        return inner->Read(b, d);
      }
      TStatus Write(std::string_view b) override { return inner->Write(b); }
      void Wake() override { inner->Wake(); }
      void Shutdown() override { inner->Shutdown(); }
    };
    auto holder = std::make_unique<THolder>();
    holder->inner = link;
    *stream = std::move(holder);
    return TStatus::Ok();
  };
  const auto dialled = [&] {
    std::scoped_lock lock(dialMu);
    return dials;
  };
  TFiasLinkConnector connector(link_, dial, "192.0.2.5:5010");
  connector.Start();
  ASSERT_TRUE(Eventually([&] { return dialled() == 1; }));
  EXPECT_TRUE(Logged("FIAS 无法连接 PMS 192.0.2.5:5010：Connection refused，5 秒后重试"));
  for (int attempt = 2; attempt <= 4; ++attempt) {
    clock_.Advance(4999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dialled(), attempt - 1);  // not before 5 s
    clock_.Advance(1ms);
    ASSERT_TRUE(Eventually([&] { return dialled() == attempt; }));
  }
  EXPECT_TRUE(Logged("FIAS 已连接到 PMS 192.0.2.5:5010（此前 3 次连接失败）"));
  {
    std::scoped_lock lock(mu_);
    // The same reason three times: one line.
    EXPECT_EQ(std::count(log_.begin(), log_.end(),
                         "FIAS 无法连接 PMS 192.0.2.5:5010：Connection refused，5 秒后重试"),
              1);
  }
  std::shared_ptr<TMemoryFiasStream> end;
  {
    std::scoped_lock lock(dialMu);
    end = pmsEnds.back();
  }
  TPmsEnd pms(end);
  Handshake(pms);
  ASSERT_TRUE(Eventually([&] { return link_->Alive(); }));
  pms.Close();  // the PMS goes away
  EXPECT_TRUE(Logged("FIAS 与 PMS 192.0.2.5:5010 的连接已结束，5 秒后重新连接"));
  EXPECT_TRUE(Eventually([&] { return Shown().size() == 2; }));
  EXPECT_EQ(Shown(), (TTexts{"FIAS 链路：已连接", "FIAS 链路：正在重连"}));
  clock_.Advance(5s);
  ASSERT_TRUE(Eventually([&] { return dialled() == 5 && link_->Connections() == 1; }));

  link_->BeginStop(clock_.Now() + 5s);
  {
    std::scoped_lock lock(dialMu);
    end = pmsEnds.back();
  }
  TPmsEnd again(end);
  EXPECT_EQ(again.Next().substr(0, 3), "LE|");  // a connection in its handshake ends too
  again.Send(kLinkEnd);
  EXPECT_TRUE(connector.Stop(clock_.Now() + 10s));
  EXPECT_EQ(dialled(), 5);
}

TEST_F(FiasLinkTest, StopCutsTheWaitBetweenAttempts) {
  MakeLink();
  std::atomic<int> dials{0};
  TFiasLinkConnector connector(
      link_,
      [&](const std::atomic<bool>&, std::unique_ptr<TFiasStream>*) -> TStatus {
        ++dials;
        return TStatus::Error(ENETUNREACH, "Network is unreachable");
      },
      "192.0.2.5:5010");
  connector.Start();
  ASSERT_TRUE(Eventually([&] { return dials.load() == 1; }));
  link_->BeginStop(clock_.Now());
  EXPECT_TRUE(connector.Stop(clock_.Now() + 1s));
  EXPECT_EQ(dials.load(), 1);
}

}  // namespace

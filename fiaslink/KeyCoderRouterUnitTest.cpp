// Key records routed to their coders: the local coder's jobs and other desks
// over desk links, on in-memory desk streams and a clock the tests move by
// hand. Coders at the same time, one coder in order, a stalled or lost desk,
// answers that are not the request's, a full queue, the idle check and
// shut-down; and the PMS link relaying a desk's answer byte for byte.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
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
#include "fias/FiasFramerUnit.h"
#include "fiaslink/FiasLinkUnit.h"
#include "fiaslink/KeyCoderRouterUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"
#include "fiaslink/testing/ManualFiasClockUnit.h"
#include "fiaslink/testing/HeldJobsUnit.h"
#include "fiaslink/testing/MemoryFiasStreamUnit.h"

namespace {

using namespace std::chrono_literals;
using vesk_testing::THeldJobs;
using vesk_testing::TManualFiasClock;
using vesk_testing::TMemoryFiasStream;
using TTexts = std::vector<std::string>;

// Coder 1 is this desk's; 2 and 3 are other desks'.
const std::string kTable =
    "KeyCoder,Desk,Workstations,Name\n"
    "1,local,WS1,前台1\n"
    "2,127.0.0.2:8890,WS2,前台2\n"
    "3,127.0.0.3:8890,,\n";

// Polls `condition` for at most 10 s of real time.
bool Eventually(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// A key request's bytes between STX and ETX.
std::string Request(const std::string& type, const std::string& kc, const std::string& room,
                    const std::string& reservation) {
  return type + "|KC" + kc + "|RN" + room + "|WS" + "WS9" + "|G#" + reservation +
         "|KTN|GD250605|DA250601|TI143000|";
}

TFiasRecord Parsed(const std::string& data) {
  TFiasRecord record{"??"};
  EXPECT_TRUE(ParseFiasRecord(data, TFiasEncoding::kUtf8, &record).IsOk()) << data;
  return record;
}

// The desk's answer to `request`, whose CT names the request's room.
std::string DeskAnswer(const std::string& request, const std::string& as = "OK") {
  const TFiasRecord r = Parsed(request);
  const std::string type = r.Type() == "KZ" ? "KZ" : "KA";
  return type + "|AS" + as + "|CT" + std::string(r.Value("RN")) + "|KC" +
         std::string(r.Value("KC")) + "|WS" + std::string(r.Value("WS")) + "|G#" +
         std::string(r.Value("G#")) + "|DA250601|TI143001|";
}

// A link-side stream that forwards to one end of an in-memory pair (the dialler
// hands out unique streams; the test keeps the pair).
class TSharedStream : public TFiasStream {
 public:
  explicit TSharedStream(std::shared_ptr<TMemoryFiasStream> s) : s_(std::move(s)) {}
  TReadResult Read(std::string* bytes, std::optional<TFiasTime> deadline) override {
    return s_->Read(bytes, deadline);
  }
  TStatus Write(std::string_view bytes) override { return s_->Write(bytes); }
  void Wake() override { s_->Wake(); }
  void Shutdown() override { s_->Shutdown(); }

 private:
  std::shared_ptr<TMemoryFiasStream> s_;
};

// The test's end of one desk connection, playing the desk's interface.
class TDeskEnd {
 public:
  explicit TDeskEnd(std::shared_ptr<TMemoryFiasStream> end) : end_(std::move(end)) {}

  void Send(const std::string& data) { EXPECT_TRUE(end_->Write("\x02" + data + "\x03").IsOk()); }
  // A write that may find the connection gone.
  void SendLate(const std::string& data) { static_cast<void>(end_->Write("\x02" + data + "\x03")); }
  void Close() { end_->Close(); }
  bool IsClosed() const { return end_->IsClosed(); }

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
  // The desk's side of the PMS's handshake: LS, then LD, the LRs and LA, then
  // the PMS's LA.
  void Describe() {
    EXPECT_EQ(Next().substr(0, 3), "LS|");
    Send("LD|DA250601|TI143000|V#1.0.0.0|IFDL|");
    for (const char* type : {"KR", "KA", "KD", "KZ"}) Send(std::string("LR|RI") + type + "|FL|");
    Send("LA|DA250601|TI143000|");
    EXPECT_EQ(Next().substr(0, 3), "LA|");
  }
  // True when nothing arrives within `wait` of real time.
  bool Quiet(std::chrono::milliseconds wait = 100ms) {
    TFiasFrame frame;
    if (framer_.Next(&frame)) return false;
    std::string bytes;
    return end_->ReadFor(&bytes, wait) == TFiasStream::TRead::kTimedOut;
  }

 private:
  std::shared_ptr<TMemoryFiasStream> end_;
  TFiasFramer framer_;
};

// The answers one PMS connection gets, in the order they came.
class TAnswers : public TRoutedAnswerSink {
 public:
  void Answered(TRoutedAnswer answer) override {
    std::scoped_lock lock(mu_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  // The answers once there are `count`; fewer when 10 s of real time passed first.
  std::vector<TRoutedAnswer> Wait(size_t count) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return answers_.size() >= count; });
    return answers_;
  }
  size_t Count() {
    std::scoped_lock lock(mu_);
    return answers_.size();
  }
  // "AS CT" of each answer.
  TTexts Summary() {
    std::scoped_lock lock(mu_);
    TTexts out;
    for (const TRoutedAnswer& a : answers_) {
      out.push_back(std::string(a.Record.Value("AS")) + " " + std::string(a.Record.Value("CT")));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<TRoutedAnswer> answers_;  // Guarded by mu_.
};

class KeyCoderRouterTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(setup_.Table.Parse(kTable).IsOk());
    setup_.DeskAnswer = 30s;
    setup_.Handle = [this](const TFiasRecord& r, const std::function<bool()>& s) {
      return jobs_.Handle(r, s);
    };
    setup_.DialFor = [this](const TKeyCoder& coder) -> TDeskLinkSetup::TDial {
      return [this, kc = coder.KeyCoder](const std::atomic<bool>&,
                                         std::unique_ptr<TFiasStream>* stream) {
        std::scoped_lock lock(mu_);
        if (refused_.count(kc) != 0) return TStatus::Error(111, "Connection refused");
        auto [link, desk] = TMemoryFiasStream::Pair(clock_);
        if (hangUp_.count(kc) != 0) desk->Close();  // a desk whose program refuses us
        desks_[kc].push_back(desk);
        changed_.notify_all();
        *stream = std::make_unique<TSharedStream>(link);
        return TStatus::Ok();
      };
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
    if (router_) {
      // The desk links' LE go unanswered: their wait for it runs out.
      router_->BeginStop(clock_.Now());
      EXPECT_TRUE(Eventually([&] {
        clock_.Advance(TDeskLink::kEndWait);
        return router_->Settled();
      }));
      EXPECT_EQ(router_->Stop(clock_.Now() + 1s), 0);
    }
  }

  // Starts the router and completes the handshake of each remote desk in `up`.
  void Start(const std::set<std::string>& up = {"2", "3"}) {
    {
      std::scoped_lock lock(mu_);
      for (const std::string kc : {"2", "3"}) {
        if (up.count(kc) == 0 && hangUp_.count(kc) == 0) refused_.insert(kc);
      }
    }
    router_ = std::make_shared<TKeyCoderRouter>(setup_);
    router_->Start();
    for (const std::string& kc : up) {
      Desk(kc).Describe();
      ASSERT_TRUE(Eventually([&] { return Online(kc); })) << kc;
    }
  }

  // The desk end of coder `kc`'s newest connection, once dialled (waits up to
  // 10 s of real time).
  TDeskEnd& Desk(const std::string& kc) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, 10s, [&] { return !desks_[kc].empty(); });
    while (ends_[kc].size() < desks_[kc].size()) {
      ends_[kc].push_back(std::make_unique<TDeskEnd>(desks_[kc][ends_[kc].size()]));
    }
    if (ends_[kc].empty()) {
      ADD_FAILURE() << "coder " << kc << " was never dialled";
      ends_[kc].push_back(std::make_unique<TDeskEnd>(TMemoryFiasStream::Pair(clock_).second));
    }
    return *ends_[kc].back();
  }
  size_t Dialled(const std::string& kc) {
    std::scoped_lock lock(mu_);
    return desks_[kc].size();
  }

  bool Online(const std::string& kc) const {
    for (const TKeyCoderState& s : status_->Snapshot()) {
      if (s.KeyCoder == kc) return s.Online;
    }
    return false;
  }
  TKeyCoderState State(const std::string& kc) const {
    for (const TKeyCoderState& s : status_->Snapshot()) {
      if (s.KeyCoder == kc) return s;
    }
    return {};
  }

  void Submit(const std::string& data, const std::shared_ptr<TAnswers>& to) {
    router_->Submit(Parsed(data), data, to);
  }

  bool Logged(const std::string& line) {
    return Eventually([&] {
      std::scoped_lock lock(mu_);
      return std::find(log_.begin(), log_.end(), line) != log_.end();
    });
  }
  TTexts LogLines() {
    std::scoped_lock lock(mu_);
    return log_;
  }

  TManualFiasClock clock_;
  TFixedClock wall_{vesk_testing::At(2025, 6, 1, 14, 30, 0)};
  // The local coder's jobs: a KA whose CT names the room, with the request's KC.
  THeldJobs jobs_{[](const TFiasRecord& request, bool notStarted) {
    TFiasRecord answer{"KA"};
    answer.Add("AS", notStarted ? "RY" : "OK")
        .Add("CT", "local " + std::string(request.Value("RN")));
    answer.Add("KC", std::string(request.Value("KC")));
    return answer;
  }};
  TKeyCoderRouterSetup setup_;
  std::shared_ptr<TKeyCoderStatus> status_ = std::make_shared<TKeyCoderStatus>();
  std::shared_ptr<TKeyCoderRouter> router_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::set<std::string> hangUp_;                                                  // Guarded by mu_.
  std::set<std::string> refused_;                                                 // Guarded by mu_.
  std::map<std::string, std::vector<std::shared_ptr<TMemoryFiasStream>>> desks_;  // Guarded by mu_.
  std::map<std::string, std::vector<std::unique_ptr<TDeskEnd>>> ends_;            // Guarded by mu_.
  TTexts log_;                                                                    // Guarded by mu_.
};

TEST_F(KeyCoderRouterTest, CodersServeAtTheSameTimeAndEachInArrivalOrder) {
  Start();
  const auto pms = std::make_shared<TAnswers>();
  jobs_.Hold("101");  // the local encoder is slow
  Submit(Request("KR", "1", "101", "G1"), pms);
  const std::string first2 = Request("KR", "2", "201", "G2");
  const std::string second2 = Request("KZ", "2", "202", "");
  const std::string only3 = Request("KR", "3", "301", "G3");
  Submit(first2, pms);
  Submit(second2, pms);
  Submit(only3, pms);

  // The desks get the requests as the PMS sent them, coder 2's one at a time.
  EXPECT_EQ(Desk("2").Next(), first2);
  EXPECT_EQ(Desk("3").Next(), only3);
  EXPECT_TRUE(Desk("2").Quiet());
  Desk("3").Send(DeskAnswer(only3));
  ASSERT_EQ(pms->Wait(1).size(), 1u);
  Desk("2").Send(DeskAnswer(first2));
  EXPECT_EQ(Desk("2").Next(), second2);
  Desk("2").Send(DeskAnswer(second2));
  ASSERT_EQ(pms->Wait(3).size(), 3u);
  EXPECT_EQ(pms->Summary(), (TTexts{"OK 301", "OK 201", "OK 202"}));
  jobs_.Release("101");
  const std::vector<TRoutedAnswer> all = pms->Wait(4);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(pms->Summary()[3], "OK local 101");
  // A desk's answer is handed on as the desk wrote it; the local one is made here.
  EXPECT_EQ(all[0].Data, DeskAnswer(only3));
  EXPECT_EQ(all[2].Data, DeskAnswer(second2));
  EXPECT_TRUE(all[3].Data.empty());
  EXPECT_EQ(State("2").Forwarded, 2u);
  EXPECT_TRUE(Logged("FIAS 2> <STX>" + first2 + "<ETX>"));
  EXPECT_TRUE(Logged("FIAS 3< <STX>" + DeskAnswer(only3) + "<ETX>"));
}

// Whatever happened to the request at the desk, its answer is RY and the next
// request goes over a fresh connection, where nothing of the old one arrives.
TEST_F(KeyCoderRouterTest, DoubtAnswersRetryAndRedials) {
  struct TCase {
    const char* name;
    std::function<void(TDeskEnd& desk, const std::string& request)> act;
  };
  const std::vector<TCase> cases = {
      {"no answer in time", [this](TDeskEnd&, const std::string&) { clock_.Advance(30s); }},
      {"connection lost", [](TDeskEnd& desk, const std::string&) { desk.Close(); }},
      {"answer of another reservation",
       [](TDeskEnd& desk, const std::string&) {
         desk.Send(DeskAnswer(Request("KR", "2", "201", "OTHER")));
       }},
      {"a read's answer to a key request",
       [](TDeskEnd& desk, const std::string&) {
         desk.Send(DeskAnswer(Request("KZ", "2", "201", "G2")));
       }},
  };
  Start();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pms = std::make_shared<TAnswers>();
    const std::string request = Request("KR", "2", "201", "G2");
    const size_t dialled = Dialled("2");
    Submit(request, pms);
    TDeskEnd& desk = Desk("2");
    ASSERT_EQ(desk.Next(), request);
    c.act(desk, request);
    ASSERT_EQ(pms->Wait(1).size(), 1u);
    EXPECT_EQ(pms->Summary(), (TTexts{"RY Key coder lost, retry"}));
    EXPECT_TRUE(Eventually([&] { return desk.IsClosed(); }));
    // The desk's late answer on the old connection reaches nobody.
    desk.SendLate(DeskAnswer(request));
    clock_.Advance(5s);
    ASSERT_TRUE(Eventually([&] { return Dialled("2") > dialled; }));
    Desk("2").Describe();
    ASSERT_TRUE(Eventually([&] { return Online("2"); }));
    const std::string next = Request("KR", "2", "202", "G4");
    Submit(next, pms);
    ASSERT_EQ(Desk("2").Next(), next);
    Desk("2").Send(DeskAnswer(next));
    ASSERT_EQ(pms->Wait(2).size(), 2u);
    EXPECT_EQ(pms->Summary()[1], "OK 202");
  }
  EXPECT_TRUE(Logged("编码器 2（前台2，127.0.0.2:8890）已断开"));
  EXPECT_TRUE(Logged("编码器 2（前台2，127.0.0.2:8890）已连接"));
  EXPECT_EQ(State("2").AnsweredRetry, cases.size());
}

TEST_F(KeyCoderRouterTest, StalledDeskDelaysNoOtherCoder) {
  Start();
  const auto pms = std::make_shared<TAnswers>();
  const std::string stalled = Request("KR", "2", "201", "G2");
  Submit(stalled, pms);
  ASSERT_EQ(Desk("2").Next(), stalled);
  for (const std::string room : {"301", "302", "303"}) {
    const std::string request = Request("KR", "3", room, "G" + room);
    Submit(request, pms);
    ASSERT_EQ(Desk("3").Next(), request);
    Desk("3").Send(DeskAnswer(request));
  }
  ASSERT_EQ(pms->Wait(3).size(), 3u);
  Submit(Request("KR", "1", "101", "G1"), pms);
  ASSERT_EQ(pms->Wait(4).size(), 4u);
  EXPECT_EQ(pms->Summary(), (TTexts{"OK 301", "OK 302", "OK 303", "OK local 101"}));
  clock_.Advance(30s);
  ASSERT_EQ(pms->Wait(5).size(), 5u);
  EXPECT_EQ(pms->Summary()[4], "RY Key coder lost, retry");
}

TEST_F(KeyCoderRouterTest, OfflineDeskAnswersAtOnceAndCheckOutNeedsNoEncoder) {
  Start({"3"});
  const auto pms = std::make_shared<TAnswers>();
  Submit(Request("KR", "2", "201", "G2"), pms);
  Submit(Request("KZ", "2", "202", ""), pms);
  Submit(Request("KD", "2", "203", "G3"), pms);
  Submit(Request("KR", "9", "901", "G9"), pms);
  ASSERT_EQ(pms->Wait(4).size(), 4u);
  EXPECT_EQ(pms->Summary(), (TTexts{"RY Key coder offline", "RY Key coder offline", "OK local 203",
                                    "UR Unknown key coder"}));
  EXPECT_EQ(pms->Wait(4)[1].Record.Type(), "KZ");
  EXPECT_EQ(State("2").AnsweredRetry, 2u);
  EXPECT_EQ(status_->OnlineCount(), 2u);
  EXPECT_EQ(status_->Count(), 3u);
}

// A desk that keeps refusing the link is dialled every 5 s and logged once.
TEST_F(KeyCoderRouterTest, DeskThatHangsUpIsRedialledAndLoggedOnce) {
  hangUp_.insert("3");
  Start({"2"});
  for (size_t dialled = 1; dialled <= 3; ++dialled) {
    ASSERT_TRUE(Eventually([&] { return Dialled("3") >= dialled; }));
    clock_.Advance(5s);
  }
  const TTexts log = LogLines();
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "编码器 3（127.0.0.3:8890）握手完成前连接已关闭，5 秒后重试"),
            1);
  EXPECT_FALSE(Online("3"));
}

TEST_F(KeyCoderRouterTest, QueueFullAnswersBusy) {
  Start();
  const auto pms = std::make_shared<TAnswers>();
  const std::string first = Request("KR", "2", "200", "G0");
  Submit(first, pms);
  ASSERT_EQ(Desk("2").Next(), first);
  for (size_t i = 0; i < TKeyCoderRouter::kMaxWaiting; ++i) {
    Submit(Request("KR", "2", std::to_string(210 + i), "G"), pms);
  }
  EXPECT_EQ(pms->Count(), 0u);
  EXPECT_EQ(State("2").Waiting, TKeyCoderRouter::kMaxWaiting + 1);
  Submit(Request("KR", "2", "299", "G9"), pms);
  ASSERT_EQ(pms->Wait(1).size(), 1u);
  EXPECT_EQ(pms->Summary(), (TTexts{"BY Key coder queue full"}));
  // Another coder's queue is its own.
  Submit(Request("KR", "1", "101", "G1"), pms);
  ASSERT_EQ(pms->Wait(2).size(), 2u);
  EXPECT_EQ(pms->Summary()[1], "OK local 101");
}

TEST_F(KeyCoderRouterTest, IdleLinkIsCheckedAndASilentDeskIsNoticed) {
  Start();
  clock_.Advance(TDeskLink::kIdleCheck);
  // A desk that answers the check stays online.
  Desk("2").Describe();
  Desk("3").Describe();
  EXPECT_TRUE(Online("2"));
  clock_.Advance(TDeskLink::kIdleCheck);
  EXPECT_EQ(Desk("2").Next().substr(0, 3), "LS|");
  Desk("3").Describe();
  clock_.Advance(TDeskLink::kCheckWait);
  ASSERT_TRUE(Eventually([&] { return !Online("2"); }));
  EXPECT_TRUE(Eventually([&] { return Desk("2").IsClosed(); }));
  EXPECT_TRUE(Online("3"));
  EXPECT_TRUE(Logged("编码器 2（前台2，127.0.0.2:8890）10 秒内未回答 LS，断开后重新连接"));
  EXPECT_TRUE(Logged("编码器 2（前台2，127.0.0.2:8890）已断开"));
}

TEST_F(KeyCoderRouterTest, ShutDownAnswersWhatCameAndEndsTheDeskLinks) {
  Start();
  const auto pms = std::make_shared<TAnswers>();
  const std::string atDesk = Request("KR", "2", "201", "G1");
  const std::string stalled = Request("KR", "3", "301", "G3");
  Submit(atDesk, pms);
  Submit(Request("KR", "2", "202", "G2"), pms);  // waits behind the one at the desk
  Submit(stalled, pms);
  ASSERT_EQ(Desk("2").Next(), atDesk);
  ASSERT_EQ(Desk("3").Next(), stalled);
  router_->BeginStop(clock_.Now() + 5s);
  Submit(Request("KR", "2", "203", "G3"), pms);
  Submit(Request("KR", "1", "101", "G4"), pms);
  ASSERT_EQ(pms->Wait(2).size(), 2u);
  EXPECT_EQ(pms->Summary(),
            (TTexts{"RY Interface closing, retry later", "RY Interface closing, retry later"}));
  // The request at the desk is answered; the one behind it never leaves.
  Desk("2").Send(DeskAnswer(atDesk));
  ASSERT_EQ(pms->Wait(4).size(), 4u);
  EXPECT_EQ(pms->Summary()[2], "OK 201");
  EXPECT_EQ(pms->Summary()[3], "RY Interface closing, retry later");
  EXPECT_EQ(Desk("2").Next().substr(0, 3), "LE|");
  Desk("2").Send("LE|DA250601|TI143000|");
  EXPECT_FALSE(router_->Settled());  // desk 3 still has its request
  clock_.Advance(5s);
  ASSERT_EQ(pms->Wait(5).size(), 5u);
  EXPECT_EQ(pms->Summary()[4], "RY Key coder lost, retry");
  // A link in doubt is closed, not ended with LE.
  EXPECT_TRUE(Eventually([&] { return Desk("3").IsClosed(); }));
  EXPECT_TRUE(Eventually([&] { return router_->Settled(); }));
  EXPECT_EQ(Desk("2").Next(100ms), "");
}

// The PMS link with a router, on in-memory connections the test plays.
class RoutedLinkTest : public KeyCoderRouterTest {
 protected:
  void TearDown() override {
    for (const auto& [ours, theirs] : pmsEnds_) theirs->Close();
    for (std::thread& t : serving_) t.join();
    KeyCoderRouterTest::TearDown();
  }
  void MakeLink() {
    TFiasLinkSetup setup;
    setup.Session.Version = "1.0";
    setup.Handle = setup_.Handle;
    setup.Router = router_;
    setup.Log = setup_.Log;
    setup.WallClock = &wall_;
    setup.Clock = &clock_;
    link_ = std::make_shared<TFiasLink>(setup);
  }
  // A PMS connection served on a thread of its own, its handshake made.
  TDeskEnd& ConnectPms() {
    auto [ours, theirs] = TMemoryFiasStream::Pair(clock_);
    pmsEnds_.emplace_back(ours, theirs);
    serving_.emplace_back([this, s = ours] { link_->Serve(*s, "pms"); });
    pms_.push_back(std::make_unique<TDeskEnd>(theirs));
    TDeskEnd& pms = *pms_.back();
    pms.Send("LS|DA250601|TI143000|");
    for (int i = 0; i < 6; ++i) EXPECT_FALSE(pms.Next().empty());
    pms.Send("LA|DA250601|TI143000|");
    return pms;
  }

  std::shared_ptr<TFiasLink> link_;
  std::vector<std::pair<std::shared_ptr<TMemoryFiasStream>, std::shared_ptr<TMemoryFiasStream>>>
      pmsEnds_;
  std::vector<std::unique_ptr<TDeskEnd>> pms_;
  std::vector<std::thread> serving_;
};

// A remote coder's record reaches its desk and the desk's answer reaches the
// PMS, both byte for byte.
TEST_F(RoutedLinkTest, RelaysBytesAsTheyCame) {
  Start({"2"});
  MakeLink();
  TDeskEnd& pms = ConnectPms();
  // Fields in an order of the PMS's own, one of them no answer carries.
  const std::string request = "KR|WSWS9|XX|G#G7|KC2|RN0101|KTN|GD250605|DA250601|TI143000|";
  pms.Send(request);
  EXPECT_EQ(Desk("2").Next(), request);
  const std::string answer = "KA|G#G7|WSWS9|KC2|ASOK|CTCard encoded|$2A1B2|DA250601|TI143001|";
  Desk("2").Send(answer);
  EXPECT_EQ(pms.Next(), answer);
  EXPECT_TRUE(Logged("FIAS> <STX>" + answer + "<ETX>"));
}

// The PMS went away while its card was made at a desk: the answer waits for
// the PMS's next session.
TEST_F(RoutedLinkTest, AnswerAfterThePmsLeftGoesToItsNextSession) {
  Start({"2"});
  MakeLink();
  TDeskEnd& first = ConnectPms();
  const std::string request = Request("KR", "2", "201", "G1");
  first.Send(request);
  ASSERT_EQ(Desk("2").Next(), request);
  first.Close();
  ASSERT_TRUE(Eventually([&] { return link_->Connections() == 0; }));
  Desk("2").Send(DeskAnswer(request));
  ASSERT_TRUE(Eventually([&] { return link_->HeldAnswers() == 1; }));
  TDeskEnd& second = ConnectPms();
  EXPECT_EQ(second.Next(), DeskAnswer(request));
}

// At shut-down the desk links end before the PMS link does.
TEST_F(RoutedLinkTest, DeskLinksSendLeBeforeThePmsLink) {
  Start({"2"});
  MakeLink();
  TDeskEnd& pms = ConnectPms();
  ASSERT_TRUE(Eventually([&] { return link_->Alive(); }));
  link_->BeginStop(clock_.Now() + 5s);
  EXPECT_EQ(Desk("2").Next().substr(0, 3), "LE|");
  EXPECT_TRUE(pms.Quiet());
  Desk("2").Send("LE|DA250601|TI143000|");
  EXPECT_EQ(pms.Next().substr(0, 3), "LE|");
  pms.Send("LE|DA250601|TI143000|");
}

// A router whose coders have all ended settles at once: shut-down still
// returns, and the PMS link still ends with LE.
TEST_F(RoutedLinkTest, ShutDownWhenTheRouterHasNothingToEnd) {
  router_ = std::make_shared<TKeyCoderRouter>(setup_);  // never started: no thread runs
  MakeLink();
  TDeskEnd& pms = ConnectPms();
  ASSERT_TRUE(Eventually([&] { return link_->Alive(); }));
  link_->BeginStop(clock_.Now() + 5s);
  EXPECT_TRUE(router_->Settled());
  EXPECT_EQ(pms.Next().substr(0, 3), "LE|");
  pms.Send("LE|DA250601|TI143000|");
}

}  // namespace

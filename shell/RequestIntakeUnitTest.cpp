// The door-lock intake on a real listener at shut-down: an answer in flight is
// delivered, a request still waiting for the job lock is not started.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/testing/LoopbackClientUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "net/TcpServerUnit.h"
#include "shell/RequestIntakeUnit.h"

namespace {

using namespace std::chrono_literals;
using vesk_testing::TLoopbackClient;

// A device whose jobs wait inside the "encoder" until the test opens the gate.
// Counts the jobs that reached it.
class TGatedDoorlock : public TBaseDoorlock {
 public:
  bool ReadCard(int64_t& CardNo) override {
    Pass();
    CardNo = 42;
    return true;
  }
  bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                 int64_t& CardNo) override {
    Pass();
    CardNo = 7;
    return true;
  }
  // True once `jobs` jobs have reached the device.
  bool WaitForJobs(int jobs) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return jobs_ >= jobs; });
  }
  void Open() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Jobs() {
    std::scoped_lock lock(mu_);
    return jobs_;
  }

 private:
  void Pass() {
    std::unique_lock lock(mu_);
    ++jobs_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int jobs_ = 0;       // Guarded by mu_.
  bool open_ = false;  // Guarded by mu_.
};

const std::string kNul(1, '\0');
const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";
const std::string kIssueKeepingOpen =
    "<DoorRequest type=\"IssueCard\"><F0/><F1>R1</F1><F2>01</F2><F3>02</F3><F4>0305</F4>"
    "<F5>G</F5><F6>2024-05-01</F6><F7>14:00:00</F7><F8>2024-05-03</F8><F9>12:00:00</F9>"
    "<F10>0</F10><F11>1</F11></DoorRequest>";

std::string Answer(const std::string& message, int64_t cardNo) {
  return "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>" +
         message + "</ResultMessage><CardNo>" + std::to_string(cardNo) +
         "</CardNo></DoorResponse>" + kNul;
}

// The door-lock intake on a real listener, its jobs on a gated device.
class IntakeShutDownTest : public testing::Test {
 protected:
  void SetUp() override {
    Doorlock = &device_;
    ASSERT_TRUE(server_.Start(0).IsOk());
  }
  void TearDown() override {
    device_.Open();
    if (stopper_.joinable()) stopper_.join();
    (void)server_.Stop();
    Doorlock = nullptr;
  }

  // Starts Stop on a thread and returns once it has begun: an idle connection
  // that it shuts down has been closed. `busy` connections are already open.
  void BeginStop(int busy) {
    TLoopbackClient idle(server_.Port());
    for (int i = 0; i < 1000 && server_.ConnectionThreads() < busy + 1; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server_.ConnectionThreads(), busy + 1);
    stopper_ = std::thread([this] { leftBehind_ = server_.Stop(); });
    EXPECT_EQ(idle.ReadAll(), "");
    EXPECT_EQ(idle.EndError(), 0);
  }
  int LeftBehind() {
    stopper_.join();
    return leftBehind_;
  }

  TGatedDoorlock device_;
  TTcpServer server_{&ServeDoorlockConnection};
  std::thread stopper_;
  std::atomic<int> leftBehind_{-1};
};

TEST_F(IntakeShutDownTest, AnAnswerInFlightIsDeliveredAndTheConnectionThenCloses) {
  // The issue asks to keep the connection open and a read follows in the same
  // packet; shut-down lets the issue finish and answer, then closes.
  TLoopbackClient pms(server_.Port());
  pms.Send(kIssueKeepingOpen + kNul + kReadCard + kNul);
  ASSERT_TRUE(device_.WaitForJobs(1));
  BeginStop(1);
  device_.Open();
  EXPECT_EQ(pms.ReadAll(), Answer("发卡成功", 7));
  EXPECT_EQ(pms.EndError(), 0) << strerror(pms.EndError());
  EXPECT_EQ(LeftBehind(), 0);
  EXPECT_EQ(device_.Jobs(), 1);  // the read that followed never started
}

TEST_F(IntakeShutDownTest, ARequestWaitingForTheJobLockIsClosedUnanswered) {
  TLoopbackClient first(server_.Port());
  first.Send(kReadCard + kNul);
  ASSERT_TRUE(device_.WaitForJobs(1));
  TLoopbackClient second(server_.Port());
  second.Send(kReadCard + kNul);
  // The second request reaches the job lock, which the first job holds.
  std::this_thread::sleep_for(200ms);
  BeginStop(2);
  device_.Open();
  EXPECT_EQ(first.ReadAll(), Answer("读卡成功", 42));
  EXPECT_EQ(second.ReadAll(), "");
  EXPECT_EQ(LeftBehind(), 0);
  EXPECT_EQ(device_.Jobs(), 1);
}

}  // namespace

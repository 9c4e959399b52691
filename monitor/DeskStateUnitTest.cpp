// The desk state: what each report changes, when the change listener is told,
// and that reports from several threads all arrive.
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClockUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "monitor/DeskStateUnit.h"

namespace {

using namespace vesk_testing;

// Runs a desk state on a fixed clock and counts the listener's calls in changes_. TearDown takes
// clock_ out of the process-wide slot before the fixture's members are destroyed, so no pointer to
// a dead clock stays behind.
class DeskStateTest : public testing::Test {
 protected:
  void SetUp() override {
    SetProcessClock(&clock_);
    desk_.SetChangeListener([this] { ++changes_; });
  }
  void TearDown() override { SetProcessClock(nullptr); }

  TFixedClock clock_{At(2024, 3, 5, 14, 0, 0)};
  TDeskState desk_;
  // Atomic because the listener runs on whichever thread reports, while the test body reads the
  // count on its own.
  std::atomic<int> changes_{0};
};

// Walks one desk through its reports in sequence, so each block starts from the state and the
// count that the block before it left.
TEST_F(DeskStateTest, EachReportChangesItsPartAndTellsTheListenerOnlyOfChanges) {
  desk_.ReportListenerServing(8886);
  desk_.ReportListenerServing(8886);
  desk_.ReportEncoderPort(true);
  desk_.ReportEncoderPort(true);
  // Four reports, two of them repeats: only the first of each pair counts.
  EXPECT_EQ(changes_, 2);
  TDeskSnapshot s = desk_.Snapshot();
  EXPECT_EQ(s.Listener, TListenerState::kServing);
  EXPECT_EQ(s.ListenerPort, 8886);
  EXPECT_EQ(s.EncoderPortOpen, std::optional<bool>(true));
  EXPECT_FALSE(s.FiasLinkConfigured);
  EXPECT_FALSE(s.LastJob.has_value());

  desk_.ReportListenerFailed("Address already in use");
  s = desk_.Snapshot();
  EXPECT_EQ(s.Listener, TListenerState::kFailed);
  // A failure clears the port that the serving report had set.
  EXPECT_EQ(s.ListenerPort, 0);
  EXPECT_EQ(s.ListenerError, "Address already in use");

  // The link's status texts; its time is when the state changed, not when it
  // was said again.
  desk_.ReportFiasLinkText("FIAS 链路：等待连接");
  const TDateTime waitingSince = clock_.Now();
  // Times are in days, so 0.01 moves the clock on by 14.4 minutes. The repeated waiting text below
  // must not take over this later time.
  clock_.Set(waitingSince + 0.01);
  desk_.ReportFiasLinkText("FIAS 链路：等待连接");
  s = desk_.Snapshot();
  EXPECT_TRUE(s.FiasLinkConfigured);
  EXPECT_EQ(s.FiasLink, TFiasLinkStatusKind::kWaiting);
  EXPECT_EQ(s.FiasLinkSince, waitingSince);
  desk_.ReportFiasLinkText("FIAS 链路：已连接");
  EXPECT_EQ(desk_.Snapshot().FiasLink, TFiasLinkStatusKind::kConnected);
  EXPECT_EQ(desk_.Snapshot().FiasLinkSince, waitingSince + 0.01);
  const int before = changes_;
  // An unknown text matches no status, so neither the link's state nor the count may move.
  desk_.ReportFiasLinkText("something else");
  EXPECT_EQ(desk_.Snapshot().FiasLink, TFiasLinkStatusKind::kConnected);
  EXPECT_EQ(changes_, before);

  // Every job is news, also one like the last.
  const TCardJobOutcome read{.FrontEnd = TCardJobFrontEnd::kFias, .Kind = TCardJobKind::kRead};
  desk_.CardJobEnded(read);
  desk_.CardJobEnded(read);
  EXPECT_EQ(changes_, before + 2);
  s = desk_.Snapshot();
  ASSERT_TRUE(s.LastJob.has_value());
  EXPECT_EQ(s.LastJob->Outcome.FrontEnd, TCardJobFrontEnd::kFias);
  EXPECT_EQ(s.LastJob->Outcome.Kind, TCardJobKind::kRead);
  EXPECT_EQ(s.LastJob->At, clock_.Now());

  // An empty function removes the listener. The encoder report below does change the state, yet
  // the count must stay.
  desk_.SetChangeListener({});
  desk_.ReportEncoderPort(false);
  EXPECT_EQ(changes_, before + 2);
}

// Four threads end 200 jobs each, so 800 calls are expected: jobs are never treated as repeats,
// even when equal. Taking a snapshot after each job makes readers compete with writers for the
// lock.
TEST_F(DeskStateTest, JobsEndingOnManyThreadsAreAllTold) {
  constexpr int kThreads = 4;
  constexpr int kJobsEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int j = 0; j < kJobsEach; ++j) {
        desk_.CardJobEnded({.FrontEnd = TCardJobFrontEnd::kXml, .Done = true});
        (void)desk_.Snapshot();
      }
    });
  }
  // The count is final only once every thread has been joined.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(changes_, kThreads * kJobsEach);
  EXPECT_TRUE(desk_.Snapshot().LastJob->Outcome.Done);
}

TEST_F(DeskStateTest, RequestsWithoutACardJobAndLinkRecordsLeaveTheLastJobAndTheLineAlone) {
  const TCardJobOutcome read{.FrontEnd = TCardJobFrontEnd::kXml, .Kind = TCardJobKind::kRead};
  desk_.CardJobEnded(read);
  const int before = changes_;
  const TDateTime readAt = clock_.Now();
  // Moving the clock makes a wrongly recorded job visible, as its time would differ from readAt.
  clock_.Set(readAt + 0.01);
  for (const TCardJobKind kind : {TCardJobKind::kKeyDelete, TCardJobKind::kRefused}) {
    desk_.CardJobEnded({.FrontEnd = TCardJobFrontEnd::kFias, .Kind = kind, .Done = true});
  }
  EXPECT_FALSE(desk_.Snapshot().FiasLastRecord.has_value());
  // The record's time must appear in the snapshot while the count stays at its earlier value.
  desk_.FiasRecordReceived();
  const TDeskSnapshot s = desk_.Snapshot();
  EXPECT_EQ(changes_, before);
  ASSERT_TRUE(s.LastJob.has_value());
  EXPECT_EQ(s.LastJob->Outcome.Kind, TCardJobKind::kRead);
  EXPECT_EQ(s.LastJob->At, readAt);
  EXPECT_EQ(s.FiasLastRecord, std::optional<TDateTime>(readAt + 0.01));
}

TEST_F(DeskStateTest, ARoutingDesksSnapshotShowsItsKeyCodersAsTheyStandNow) {
  EXPECT_TRUE(desk_.Snapshot().KeyCoders.empty());
  auto coders = std::make_shared<TKeyCoderStatus>();
  coders->Add("1", "前台1", true);
  coders->Add("2", "前台2", false);
  const int before = changes_;
  desk_.ReportKeyCoders(coders);
  EXPECT_EQ(changes_, before + 1);
  // These changes come after the coders were reported. The desk shares the object and asks it for
  // rows at each snapshot, so they must show without a second report.
  coders->SetOnline("2", true);
  coders->CountForwarded("2");
  const TDeskSnapshot s = desk_.Snapshot();
  ASSERT_EQ(s.KeyCoders.size(), 2u);
  EXPECT_TRUE(s.KeyCoders[0].Local);
  EXPECT_TRUE(s.KeyCoders[1].Online);
  EXPECT_EQ(s.KeyCoders[1].Forwarded, 1u);
}

TEST_F(DeskStateTest, APortSampleIsDatedEvenWhenItChangesNothing) {
  desk_.ReportEncoderPort(true);
  const TDateTime first = clock_.Now();
  clock_.Set(first + 0.01);
  desk_.ReportEncoderPort(true);
  // Only the first sample changed the state; the second moved nothing but the sampling time.
  EXPECT_EQ(changes_, 1);
  EXPECT_EQ(desk_.Snapshot().EncoderPortSampledAt, first + 0.01);
}

}  // namespace

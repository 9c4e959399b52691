// The metrics: each report counted under its labels, the sampled gauges as
// the sample says, and the card jobs handed on.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClockUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "monitor/StatusMetricsUnit.h"

namespace {

using namespace vesk_testing;

// Stands in for the observer after the metrics and keeps each outcome in the order it came, so a
// test can compare what was handed on with what was reported.
class TRecordingObserver : public TCardJobObserver {
 public:
  void CardJobEnded(const TCardJobOutcome& outcome) override { Outcomes.push_back(outcome); }
  std::vector<TCardJobOutcome> Outcomes;
};

// The newlines on both sides make this a whole-line match: a line ending in 2 is not found in one
// ending in 23. The text's first line can't match, having no newline before it.
bool Has(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos;
}

// Tells one object eight outcomes and reads them back from one scrape. The labels don't follow the
// fields one to one: an issue with IsCopy set is counted as job "copy", and a kBusy failure reads
// "not_started" where kDeviceRefused reads "failed".
TEST(StatusMetricsTest, CardJobsAreCountedByFrontEndJobAndOutcomeAndHandedOn) {
  TRecordingObserver next;
  TStatusMetrics metrics(&next, "1.0.0");
  const TCardJobOutcome told[] = {
      {.FrontEnd = TCardJobFrontEnd::kXml, .Kind = TCardJobKind::kIssue, .Done = true},
      {.FrontEnd = TCardJobFrontEnd::kXml, .Kind = TCardJobKind::kIssue, .Done = true},
      {.FrontEnd = TCardJobFrontEnd::kXml,
       .Kind = TCardJobKind::kIssue,
       .Done = true,
       .IsCopy = true},
      {.FrontEnd = TCardJobFrontEnd::kFias,
       .Kind = TCardJobKind::kRead,
       .Failure = TCardJobFailure::kBusy},
      {.FrontEnd = TCardJobFrontEnd::kFias,
       .Kind = TCardJobKind::kErase,
       .Failure = TCardJobFailure::kDeviceRefused},
      {.FrontEnd = TCardJobFrontEnd::kTestWindow,
       .Kind = TCardJobKind::kRead,
       .Done = true,
       .Duration = std::chrono::milliseconds(300)},
      {.FrontEnd = TCardJobFrontEnd::kFias, .Kind = TCardJobKind::kKeyDelete, .Done = true},
      {.FrontEnd = TCardJobFrontEnd::kFias, .Kind = TCardJobKind::kRefused},
  };
  for (const TCardJobOutcome& outcome : told) metrics.CardJobEnded(outcome);
  // The count takes in the key deletion and the refused request: they are handed on too.
  EXPECT_EQ(next.Outcomes.size(), std::size(told));

  const std::string text = metrics.Text({}, At(2024, 3, 5));
  // The two plain issues share one series, hence 2, and the copy has its own. Histogram buckets
  // are cumulative, each counting the durations up to its le: 300 ms is 0.3 s, so the 0.25 bucket
  // stays at 0 and the 0.5 bucket has 1. The save-failure time is 0 because no outcome here has
  // Raised set.
  const char* lines[] = {
      R"(vesk_card_jobs_total{front_end="xml",job="issue",outcome="done"} 2)",
      R"(vesk_card_jobs_total{front_end="xml",job="copy",outcome="done"} 1)",
      R"(vesk_card_jobs_total{front_end="fias",job="read",outcome="not_started"} 1)",
      R"(vesk_card_jobs_total{front_end="fias",job="erase",outcome="failed"} 1)",
      R"(vesk_card_jobs_total{front_end="test window",job="read",outcome="done"} 1)",
      R"(vesk_card_jobs_total{front_end="fias",job="key delete",outcome="done"} 1)",
      R"(vesk_card_jobs_total{front_end="fias",job="refused",outcome="refused"} 1)",
      R"(vesk_card_job_duration_seconds_count{front_end="xml",job="issue"} 2)",
      R"(vesk_card_job_duration_seconds_bucket{front_end="test window",job="read",le="0.25"} 0)",
      R"(vesk_card_job_duration_seconds_bucket{front_end="test window",job="read",le="0.5"} 1)",
      R"(vesk_build_info{version="1.0.0"} 1)",
      R"(vesk_issue_counter_last_save_failure_timestamp_seconds 0)",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  // Requests without a card job have no duration.
  EXPECT_EQ(text.find(R"(vesk_card_job_duration_seconds_count{front_end="fias",job="key delete")"),
            std::string::npos);
}

// Two failed steps, then a good one of another kind: the failure counter keeps both, while
// StoreLastStep holds just the latest report and so ends at kOpen with Ok true.
TEST(StatusMetricsTest, StoreStepsAndACounterThatCannotBeSavedAreKept) {
  TFixedClock clock(At(2024, 3, 5, 14, 0, 0));
  SetProcessClock(&clock);
  TStatusMetrics metrics(nullptr, "1.0.0");
  EXPECT_FALSE(metrics.StoreLastStep().has_value());
  metrics.StoreStepEnded(TStoreStep::kRecord, false);
  metrics.StoreStepEnded(TStoreStep::kRecord, false);
  metrics.StoreStepEnded(TStoreStep::kOpen, true);
  ASSERT_TRUE(metrics.StoreLastStep().has_value());
  EXPECT_TRUE(metrics.StoreLastStep()->Ok);
  EXPECT_EQ(metrics.StoreLastStep()->Step, TStoreStep::kOpen);
  // An issue that ended with Raised set moves the save-failure time away from 0. The last check
  // wants the zero line gone and leaves the exact timestamp open.
  metrics.CardJobEnded({.Kind = TCardJobKind::kIssue, .Raised = true});
  const std::string text = metrics.Text({}, clock.Now());
  // The clock is a local of this test, so the process-wide pointer to it is dropped before it goes
  // out of scope.
  SetProcessClock(nullptr);
  EXPECT_TRUE(Has(text, R"(vesk_record_store_step_failures_total{step="record"} 2)")) << text;
  // A step that succeeded adds no failure, yet its series is shown, at 0.
  EXPECT_TRUE(Has(text, R"(vesk_record_store_step_failures_total{step="open"} 0)")) << text;
  EXPECT_FALSE(Has(text, "vesk_issue_counter_last_save_failure_timestamp_seconds 0")) << text;
}

// Scrapes the same object twice with the sample changed in between, since the second scrape shows
// what the object remembers from the first.
TEST(StatusMetricsTest, SampledGaugesFollowTheSample) {
  TStatusMetrics metrics(nullptr, "1.0.0");
  const TDateTime start = At(2024, 3, 5, 14, 0, 0);
  TMetricsSample sample;
  sample.Started = start;
  sample.FiasConfigured = true;
  sample.Desk.EncoderPortOpen = true;
  sample.Desk.FiasLinkConfigured = true;
  sample.Desk.FiasLink = TFiasLinkStatusKind::kConnected;
  sample.Desk.FiasLastRecord = start + 1.0 / (24 * 60);  // a minute after the start
  sample.Access.OpenByPort = {{8886, 2}, {5010, 1}};
  sample.Access.RefusedNotAllowed = 3;
  // The status port's own figures come in separate fields but appear in the same families as the
  // other listeners': port 9100 beside 8886 and 5010, and "status_peers" beside "not_allowed".
  sample.StatusPort = 9100;
  sample.StatusConnections = 1;
  sample.StatusRefused = 4;
  sample.KeyCoders = {{.KeyCoder = "2",
                       .Name = "Lobby",
                       .Online = true,
                       .Waiting = 1,
                       .Forwarded = 5,
                       .AnsweredRetry = 2}};
  // TDateTime counts days, so 1.0 / (24 * 60) is one minute. The last record came at minute one
  // and the scrape is at minute two, which gives the 60 seconds.
  std::string text = metrics.Text(sample, start + 2.0 / (24 * 60));
  const char* lines[] = {
      "vesk_encoder_port_open 1",
      R"(vesk_fias_link_state{state="connected"} 1)",
      R"(vesk_fias_link_state{state="disconnected"} 0)",
      "vesk_fias_link_seconds_since_last_record 60",
      R"(vesk_connections_open{port="8886"} 2)",
      R"(vesk_connections_open{port="5010"} 1)",
      R"(vesk_connections_open{port="9100"} 1)",
      R"(vesk_connections_refused_total{reason="not_allowed"} 3)",
      R"(vesk_connections_refused_total{reason="over_cap"} 0)",
      R"(vesk_connections_refused_total{reason="status_peers"} 4)",
      R"(vesk_key_coder_online{key_coder="2"} 1)",
      R"(vesk_key_coder_requests_waiting{key_coder="2"} 1)",
      R"(vesk_key_coder_requests_forwarded_total{key_coder="2"} 5)",
      R"(vesk_key_coder_requests_answered_retry_total{key_coder="2"} 2)",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;

  // Later: the port closed, connections gone, more refused; counters never fall.
  sample.Desk.EncoderPortOpen = false;
  // Port 5010 is left out of the list, not listed with 0. It must still be shown as 0, or its
  // series would keep the 1 of the first scrape.
  sample.Access.OpenByPort = {{8886, 1}};
  sample.StatusConnections = 0;
  // The sample holds running totals, not increments: going from 3 to 5 must show 5, not 8.
  // Likewise Forwarded goes from 5 to 7, not to 12.
  sample.Access.RefusedNotAllowed = 5;
  sample.KeyCoders[0].Online = false;
  sample.KeyCoders[0].Forwarded = 7;
  text = metrics.Text(sample, start + 2.0 / (24 * 60));
  const char* later[] = {
      "vesk_encoder_port_open 0",
      R"(vesk_connections_open{port="8886"} 1)",
      R"(vesk_connections_open{port="5010"} 0)",
      R"(vesk_connections_open{port="9100"} 0)",
      R"(vesk_connections_refused_total{reason="not_allowed"} 5)",
      R"(vesk_key_coder_online{key_coder="2"} 0)",
      R"(vesk_key_coder_requests_forwarded_total{key_coder="2"} 7)",
  };
  for (const char* line : later) EXPECT_TRUE(Has(text, line)) << line << "\n" << text;
  // The coder's name is no label: only its key coder number is shown.
  EXPECT_EQ(text.find("Lobby"), std::string::npos);
}

}  // namespace

/*
 * Keeps the Prometheus metrics and renders them as text. Two paths feed the registry: ended card
 * jobs and store steps are counted as they happen, while Text copies sampled state such as the
 * link, key coders and connections into it just before serializing. Job outcomes also travel on to
 * the next observer. mu_ guards the last store step; scrapeMu_ makes sampling and collecting one
 * step.
 */
#include "monitor/StatusMetricsUnit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string_view>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include "common/ClockUnit.h"

namespace {

// Turns a difference of two dates, which is in days, into seconds.
constexpr double kSecondsPerDay = 24.0 * 60.0 * 60.0;

// Each distinct label value is a time series of its own, so the texts come from a small fixed set;
// changing one breaks the series off and starts another.
std::string FrontEndLabel(TCardJobFrontEnd frontEnd) {
  switch (frontEnd) {
    case TCardJobFrontEnd::kXml:
      return "xml";
    case TCardJobFrontEnd::kFias:
      return "fias";
    case TCardJobFrontEnd::kTestWindow:
      return "test window";
    case TCardJobFrontEnd::kUnnamed:
      break;
  }
  return "other";
}

// A copy is an issue with IsCopy set and gets its own label; the flag is ignored for the other
// kinds.
std::string JobLabel(const TCardJobOutcome& outcome) {
  switch (outcome.Kind) {
    case TCardJobKind::kIssue:
      return outcome.IsCopy ? "copy" : "issue";
    case TCardJobKind::kRead:
      return "read";
    case TCardJobKind::kErase:
      return "erase";
    case TCardJobKind::kKeyDelete:
      return "key delete";
    case TCardJobKind::kRefused:
      break;
  }
  return "refused";
}

// done; not_started (busy, shutting down, port or device missing); failed
// (the device refused, a copy's start not looked up, an exception).
std::string OutcomeLabel(const TCardJobOutcome& outcome) {
  // The order decides: Done wins over everything, then the refused kind, then an exception, and
  // only then the failure code. A raised job with kBusy is therefore "failed", not "not_started".
  if (outcome.Done) return "done";
  if (outcome.Kind == TCardJobKind::kRefused) return "refused";
  if (outcome.Raised) return "failed";
  switch (outcome.Failure) {
    case TCardJobFailure::kBusy:
    case TCardJobFailure::kShutDown:
    case TCardJobFailure::kPortNotOpen:
    case TCardJobFailure::kNoDevice:
      return "not_started";
    case TCardJobFailure::kNone:
    case TCardJobFailure::kDeviceRefused:
    case TCardJobFailure::kStartTimeNotLookedUp:
      break;
  }
  return "failed";
}

std::string StepLabel(TStoreStep step) {
  switch (step) {
    case TStoreStep::kOpen:
      return "open";
    case TStoreStep::kLookUp:
      return "look_up";
    case TStoreStep::kRoomTime:
      return "room_time";
    case TStoreStep::kAddRoom:
      return "add_room";
    case TStoreStep::kRecord:
      return "record";
    case TStoreStep::kGroup:
      break;
  }
  return "group";
}

// Counters only go up: a total sampled from elsewhere is reached by adding
// what it grew by.
void RaiseTo(prometheus::Counter& counter, double total) {
  // With the counter at 5, a total of 8 adds 3 and a total of 2 changes nothing. Reading and
  // adding are separate steps; the callers run under scrapeMu_, so two scrapes cannot add the same
  // growth twice.
  if (total > counter.Value()) counter.Increment(total - counter.Value());
}

// Upper bounds in seconds, in ascending order as the library requires. A job of 0.3 s falls into
// the 0.5 bucket; one over 30 s is counted only in the implicit last one.
const prometheus::Histogram::BucketBoundaries& JobBuckets() {
  static const prometheus::Histogram::BucketBoundaries buckets{0.05, 0.1, 0.25, 0.5, 1,
                                                               2,    5,   10,   30};
  return buckets;
}

// Uses the system clock because the gauge it feeds is given in Unix time, not as a TDateTime.
double UnixSecondsNow() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Register returns a reference to a family owned by the registry. registry_ must therefore be
// declared ahead of the families in the class, since members are initialised in order of
// declaration, and must live as long as they are used.
TStatusMetrics::TStatusMetrics(TCardJobObserver* next, std::string version)
    : next_(next),
      registry_(std::make_shared<prometheus::Registry>()),
      jobs_(prometheus::BuildCounter()
                .Name("vesk_card_jobs_total")
                .Help("Card jobs and key requests by front end, job and outcome")
                .Register(*registry_)),
      jobSeconds_(prometheus::BuildHistogram()
                      .Name("vesk_card_job_duration_seconds")
                      .Help("Card job duration, waiting for the encoder included")
                      .Register(*registry_)),
      encoderPortOpen_(prometheus::BuildGauge()
                           .Name("vesk_encoder_port_open")
                           .Help("1 while the encoder port is open (as last sampled)")
                           .Register(*registry_)),
      fiasLinkState_(prometheus::BuildGauge()
                         .Name("vesk_fias_link_state")
                         .Help("1 for the PMS link's current state")
                         .Register(*registry_)),
      fiasLastRecordAge_(prometheus::BuildGauge()
                             .Name("vesk_fias_link_seconds_since_last_record")
                             .Help("Seconds since the PMS link's last record (since the start "
                                   "before the first)")
                             .Register(*registry_)),
      keyCoderOnline_(prometheus::BuildGauge()
                          .Name("vesk_key_coder_online")
                          .Help("1 while the key coder can take requests")
                          .Register(*registry_)),
      keyCoderWaiting_(prometheus::BuildGauge()
                           .Name("vesk_key_coder_requests_waiting")
                           .Help("Requests queued for the key coder, the running one included")
                           .Register(*registry_)),
      keyCoderForwarded_(prometheus::BuildCounter()
                             .Name("vesk_key_coder_requests_forwarded_total")
                             .Help("Requests sent to the key coder's desk")
                             .Register(*registry_)),
      keyCoderAnsweredRetry_(prometheus::BuildCounter()
                                 .Name("vesk_key_coder_requests_answered_retry_total")
                                 .Help("Requests for the key coder answered RY without its encoder")
                                 .Register(*registry_)),
      connectionsOpen_(prometheus::BuildGauge()
                           .Name("vesk_connections_open")
                           .Help("Connections open now, by listening port")
                           .Register(*registry_)),
      connectionsRefused_(prometheus::BuildCounter()
                              .Name("vesk_connections_refused_total")
                              .Help("Connections refused, by reason")
                              .Register(*registry_)),
      storeStepFailures_(prometheus::BuildCounter()
                             .Name("vesk_record_store_step_failures_total")
                             .Help("Record-store steps that failed, by step")
                             .Register(*registry_)),
      counterSaveFailure_(prometheus::BuildGauge()
                              .Name("vesk_issue_counter_last_save_failure_timestamp_seconds")
                              .Help("When the issue counter last failed to be saved (Unix time; "
                                    "0: never since the start)")
                              .Register(*registry_)),
      buildInfo_(prometheus::BuildGauge()
                     .Name("vesk_build_info")
                     .Help("The program's version")
                     .Register(*registry_)) {
  // The version is carried by the label; the value 1 has no meaning of its own.
  buildInfo_.Add({{"version", std::move(version)}}).Set(1);
  // Creates the series at once, so that 0 is shown before any failure. A later Add with the same
  // labels returns this same gauge.
  counterSaveFailure_.Add({}).Set(0);
  // Counters made in advance start at 0 in the first scrape. A series that first appeared with
  // value 1 would hide that first increase from a rate query.
  for (const char* reason : {"not_allowed", "over_cap", "status_peers"}) {
    (void)connectionsRefused_.Add({{"reason", reason}});
  }
  // The same for the store steps: a step added to the enum has to be listed here too if it is to
  // show 0 before it first fails.
  for (const TStoreStep step : {TStoreStep::kOpen, TStoreStep::kLookUp, TStoreStep::kRoomTime,
                                TStoreStep::kAddRoom, TStoreStep::kRecord, TStoreStep::kGroup}) {
    (void)storeStepFailures_.Add({{"step", StepLabel(step)}});
  }
}

TStatusMetrics::~TStatusMetrics() = default;

void TStatusMetrics::CardJobEnded(const TCardJobOutcome& outcome) {
  try {
    const std::string frontEnd = FrontEndLabel(outcome.FrontEnd);
    const std::string job = JobLabel(outcome);
    jobs_.Add({{"front_end", frontEnd}, {"job", job}, {"outcome", OutcomeLabel(outcome)}})
        .Increment();
    // Key deletes and refused requests are counted above but not timed, so they do not distort the
    // durations of real card jobs.
    if (outcome.Kind != TCardJobKind::kKeyDelete && outcome.Kind != TCardJobKind::kRefused) {
      jobSeconds_.Add({{"front_end", frontEnd}, {"job", job}}, JobBuckets())
          .Observe(std::chrono::duration<double>(outcome.Duration).count());
    }
    // An issue that raised: the encoder driver could not save its counter.
    if (outcome.Kind == TCardJobKind::kIssue && outcome.Raised) {
      counterSaveFailure_.Add({}).Set(UnixSecondsNow());
    }
  } catch (...) {
    // Out of memory: this job is not counted; the desk goes on.
  }
  // Outside the try block, so that the next observer hears of the job even when counting it
  // failed.
  if (next_ != nullptr) next_->CardJobEnded(outcome);
}

void TStatusMetrics::StoreStepEnded(TStoreStep step, bool ok) {
  const TDateTime now = ProcessClock().Now();
  {
    // The lock covers only the stored report, which StoreLastStep may read from another thread.
    // The counter below needs no lock, as the library synchronises its metrics itself.
    std::scoped_lock lock(mu_);
    storeLastStep_ = TStoreStepReport{.Step = step, .Ok = ok, .At = now};
  }
  if (!ok) storeStepFailures_.Add({{"step", StepLabel(step)}}).Increment();
}

std::optional<TStoreStepReport> TStatusMetrics::StoreLastStep() const {
  // The copy is made under the lock, so a caller never sees a report half replaced.
  std::scoped_lock lock(mu_);
  return storeLastStep_;
}

std::string TStatusMetrics::Text(const TMetricsSample& sample, TDateTime now) {
  // Held until the text is made: otherwise a second scrape could change the gauges between setting
  // and collecting. It also guards portsSeen_.
  std::scoped_lock lock(scrapeMu_);
  SetSampledLocked(sample, now);
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

void TStatusMetrics::SetSampledLocked(const TMetricsSample& sample, TDateTime now) {
  const TDeskSnapshot& desk = sample.Desk;
  // Without a sample the gauge keeps its last value, and before the first sample the series does
  // not exist, so an unknown port is not reported as closed.
  if (desk.EncoderPortOpen) encoderPortOpen_.Add({}).Set(*desk.EncoderPortOpen ? 1 : 0);
  if (sample.FiasConfigured) {
    // The link can be configured before the desk state has been told of it; until then it counts
    // as waiting.
    const TFiasLinkStatusKind current =
        desk.FiasLinkConfigured ? desk.FiasLink : TFiasLinkStatusKind::kWaiting;
    // Every listed state is written each time, so that the state just left falls back to 0. If the
    // current state is none of these, all four are 0.
    for (const TFiasLinkStatusKind kind :
         {TFiasLinkStatusKind::kWaiting, TFiasLinkStatusKind::kConnected,
          TFiasLinkStatusKind::kDisconnected, TFiasLinkStatusKind::kReconnecting}) {
      fiasLinkState_.Add({{"state", std::string(TFiasLinkStatus::Word(kind))}}).Set(kind == current ? 1 : 0);
    }
    // Before the first record the age runs from the program's start. A record 0.001 days old gives
    // 86 s, and one dated after `now` is held at 0.
    const TDateTime last = desk.FiasLastRecord.value_or(sample.Started);
    // OLE dates hold about a microsecond near today: whole seconds are shown.
    fiasLastRecordAge_.Add({}).Set(std::max(0.0, std::round((now - last) * kSecondsPerDay)));
  }
  for (const TKeyCoderState& coder : sample.KeyCoders) {
    const prometheus::Labels labels{{"key_coder", coder.KeyCoder}};
    keyCoderOnline_.Add(labels).Set(coder.Online ? 1 : 0);
    keyCoderWaiting_.Add(labels).Set(static_cast<double>(coder.Waiting));
    RaiseTo(keyCoderForwarded_.Add(labels), static_cast<double>(coder.Forwarded));
    RaiseTo(keyCoderAnsweredRetry_.Add(labels), static_cast<double>(coder.AnsweredRetry));
  }
  // A copy, because the status port's connections are added to it. That port may already have an
  // entry, hence the addition; port 0 means there is none to add.
  std::map<uint16_t, int> open = sample.Access.OpenByPort;
  if (sample.StatusPort != 0) open[sample.StatusPort] += sample.StatusConnections;
  for (const auto& [port, count] : open) portsSeen_.insert(port);
  // Goes through every port ever seen, not just those in this sample. If a port had 3 connections
  // and is now missing from the map, its gauge is set to 0 instead of staying at 3.
  for (const uint16_t port : portsSeen_) {
    const auto it = open.find(port);
    connectionsOpen_.Add({{"port", std::to_string(port)}}).Set(it == open.end() ? 0 : it->second);
  }
  // The reasons here must match those created in the constructor, or a second series would grow
  // while the first stays at 0.
  RaiseTo(connectionsRefused_.Add({{"reason", "not_allowed"}}),
          static_cast<double>(sample.Access.RefusedNotAllowed));
  RaiseTo(connectionsRefused_.Add({{"reason", "over_cap"}}),
          static_cast<double>(sample.Access.RefusedOverCap));
  RaiseTo(connectionsRefused_.Add({{"reason", "status_peers"}}),
          static_cast<double>(sample.StatusRefused));
}

#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "access/AccessPolicyUnit.h"
#include "cardjobs/CardJobObserverUnit.h"
#include "fiaslink/KeyCoderStatusUnit.h"
#include "monitor/DeskStateUnit.h"
#include "monitor/HealthReportUnit.h"
#include "records/StoreStepObserverUnit.h"

namespace prometheus {
class Registry;
class Counter;
class Gauge;
template <typename T>
class Family;
class Histogram;
}  // namespace prometheus

// What a scrape samples besides the counters: copied at the scrape's moment
// from objects that are each behind a leaf lock.
struct TMetricsSample {
  TDeskSnapshot Desk{};
  bool FiasConfigured = false;
  TDateTime Started = 0;                    // when the program started (ProcessClock())
  TAccessCounts Access{};                   // the XML listener's and the FIAS listener's
  uint16_t StatusPort = 0;                  // the status port itself
  int StatusConnections = 0;                // open on it now
  uint64_t StatusRefused = 0;               // refused by StatusPeers so far
  std::vector<TKeyCoderState> KeyCoders{};  // empty: no routing
};

// The desk's metrics in the Prometheus text format. Card jobs and the record
// store's steps are counted as they are reported (it is the process-wide
// card-job observer, handing each job on to `next`, and the store-step
// observer); the rest is sampled when a scrape comes. No label or value
// holds guest data (names, rooms, registration or card numbers) or a secret.
//
// Thread-safe: reports may come from any thread and a scrape from another;
// mu_ is a leaf lock held only to note the store's last step, scrapeMu_
// orders scrapes. Nothing here waits for a card job, the encoder or the store.
// Nothing fails; Text may throw std::bad_alloc.
class TStatusMetrics : public TCardJobObserver, public TStoreStepObserver {
 public:
  // `next` (may be null) is told every card job after it is counted; it must
  // outlive this. `version` is the program's, shown in the build information.
  TStatusMetrics(TCardJobObserver* next, std::string version);
  ~TStatusMetrics() override;
  TStatusMetrics(const TStatusMetrics&) = delete;
  TStatusMetrics& operator=(const TStatusMetrics&) = delete;

  void CardJobEnded(const TCardJobOutcome& outcome) override;
  void StoreStepEnded(TStoreStep step, bool ok) override;

  // The store's last step and when it ended; nullopt before the first.
  std::optional<TStoreStepReport> StoreLastStep() const;

  // The whole exposition, with the sampled gauges set from `sample` at `now`.
  std::string Text(const TMetricsSample& sample, TDateTime now);

 private:
  using TCounters = prometheus::Family<prometheus::Counter>;
  using TGauges = prometheus::Family<prometheus::Gauge>;

  void SetSampledLocked(const TMetricsSample& sample, TDateTime now);  // REQUIRES: scrapeMu_ held.

  TCardJobObserver* const next_;
  const std::shared_ptr<prometheus::Registry> registry_;
  TCounters& jobs_;
  prometheus::Family<prometheus::Histogram>& jobSeconds_;
  TGauges& encoderPortOpen_;
  TGauges& fiasLinkState_;
  TGauges& fiasLastRecordAge_;
  TGauges& keyCoderOnline_;
  TGauges& keyCoderWaiting_;
  TCounters& keyCoderForwarded_;
  TCounters& keyCoderAnsweredRetry_;
  TGauges& connectionsOpen_;
  TCounters& connectionsRefused_;
  TCounters& storeStepFailures_;
  TGauges& counterSaveFailure_;
  TGauges& buildInfo_;

  mutable std::mutex mu_;
  std::optional<TStoreStepReport> storeLastStep_;  // Guarded by mu_.
  std::mutex scrapeMu_;
  std::set<uint16_t> portsSeen_;  // Guarded by scrapeMu_: shown as 0 once they empty.
};

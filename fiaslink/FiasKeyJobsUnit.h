#pragma once

#include <functional>
#include <optional>

#include "fias/FiasRecordUnit.h"

class TBaseDoorlock;
class TDoorlockRecordManager;
class TFiasLinkOption;
class TLogFile;
class TSysOption;

// The key records of the FIAS link (KR, KD, KZ, KM) as card jobs
// (cardjobs/CardJobServiceUnit.h), under the same rules, counter, records and
// log lines as the XML jobs, each answered by one record. A refused request is
// logged as one line, never recorded, and calls no encoder.
// Rules: docs/fias-link.md, "FIAS records, card jobs, answers".
//
// Thread-safe: Handle may run on several threads; the jobs run one at a time
// in the process (DoorlockJobLock, shared with the XML jobs and the test
// window). Nothing throws: an exception from the device (the counter cannot
// be saved) becomes an answer with AS UR and a log line.
class TFiasKeyJobs {
 public:
  // Everything given must outlive the jobs; device, store, log and settings
  // may be null as for TCardJobService.
  TFiasKeyJobs(const TFiasLinkOption& option, TBaseDoorlock* device, TDoorlockRecordManager* store,
               const TLogFile* log, const TSysOption* settings);
  TFiasKeyJobs(const TFiasKeyJobs&) = delete;
  TFiasKeyJobs& operator=(const TFiasKeyJobs&) = delete;

  // The answer to a key record received while the link is alive: KA for KR,
  // KD and KM, KZ for KZ; nullopt (and a log line) for any other record type.
  // `stopping`, asked once a job holds the job lock, tells that shut-down has
  // begun: the job is then not started and the answer is AS RY.
  std::optional<TFiasRecord> Handle(const TFiasRecord& request,
                                    const std::function<bool()>& stopping) const;

 private:
  TFiasRecord KeyRequest(const TFiasRecord& request, const std::function<bool()>& stopping) const;
  TFiasRecord KeyDelete(const TFiasRecord& request) const;
  TFiasRecord KeyRead(const TFiasRecord& request, const std::function<bool()>& stopping) const;
  void Log(const std::string& text) const;

  const TFiasLinkOption& option_;
  TBaseDoorlock* const device_;
  TDoorlockRecordManager* const store_;
  const TLogFile* const log_;
  const TSysOption* const settings_;
};

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeUnit.h"
#include "monitor/DeskStateUnit.h"
#include "records/StoreStepObserverUnit.h"

// How the record store's last step ended, and when (ProcessClock()).
struct TStoreStepReport {
  TStoreStep Step = TStoreStep::kOpen;
  bool Ok = true;
  TDateTime At = 0;
};

// Everything the health of the desk is judged from, copied at one moment.
struct THealthInputs {
  TDeskSnapshot Desk{};
  TDateTime Started = 0;   // when the program started (ProcessClock())
  bool HasEncoder = true;  // the desk drives an encoder of its own
  bool StoreUsed = true;   // the desk keeps a record store
  std::optional<TStoreStepReport> StoreLastStep{};
  bool FiasConfigured = false;   // Option.ini configures the FIAS link
  int32_t KeepAliveMinutes = 0;  // the link's, when configured
};

// One part of the desk in the health document.
struct THealthPart {
  std::string Name{};  // "listener", "encoder", "store", "fias_link"
  bool Ok = true;
  std::string State{};  // a short word: "serving", "open", "ok", "connected", ...
  // Seconds since the state was last changed or seen; nullopt when unknown.
  std::optional<double> AgeSeconds{};
};

struct THealthReport {
  bool Ok = true;
  std::vector<std::string> Reasons;  // plain words, one per part that is not ok
  std::vector<THealthPart> Parts;    // the parts that apply, in a fixed order
};

// The health rules. Ok when the XML listener serves, the encoder port is
// open (when the desk has an encoder), the record store's last step
// succeeded (when one is used; no step yet counts as ok) and, when the FIAS
// link is configured, the link is alive, or was alive or the program started
// within the last kFiasGraceMinutes (KeepAliveMinutes + 1 when that is
// longer). Otherwise degraded, with one reason per part that is not ok.
// A pure function of its inputs.
THealthReport MakeHealthReport(const THealthInputs& inputs, TDateTime now);

// The /health document: {"status":"ok"|"degraded","reasons":[...],
// "parts":{"<name>":{"ok":...,"state":"...","age_seconds":...}}} as compact
// UTF-8 JSON. It holds no guest data and no secret.
std::string HealthJson(const THealthReport& report);

inline constexpr int32_t kFiasGraceMinutes = 5;

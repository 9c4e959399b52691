#pragma once

#include <chrono>
#include <functional>
#include <string>

// Times one part of a job in-process: the part runs again and again (at least
// MinRuns times and for at least MinTime) and each run is timed with
// steady_clock. Benchmark code only.
struct TPartCost {
  std::string Name;
  int Runs = 0;
  double P50Us = 0;
  double MeanUs = 0;
};

struct TPartBudget {
  int MinRuns = 20;
  std::chrono::milliseconds MinTime{300};
};

TPartCost MeasurePart(const std::string& name, const std::function<void()>& part,
                      const TPartBudget& budget);

// Two ways of doing one thing, timed side by side in one run: `first` and
// `second` alternately, `rounds` times each (REQUIRES: rounds > 0), so both
// see the same machine; the p50 of each, and whether every run succeeded.
struct TPairedP50 {
  double FirstUs = 0;
  double SecondUs = 0;
  bool AllOk = true;
};

TPairedP50 MeasurePaired(int rounds, const std::function<bool()>& first,
                         const std::function<bool()>& second);

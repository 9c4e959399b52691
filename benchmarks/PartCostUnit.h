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

/*
 * Times callables in-process and reduces the samples to a median. MeasurePart samples one callable
 * until both limits of its budget are met, while MeasurePaired alternates two and also gathers
 * their success. Both sort the samples before picking the middle one.
 */
#include "benchmarks/PartCostUnit.h"

#include <algorithm>
#include <numeric>
#include <vector>

TPartCost MeasurePart(const std::string& name, const std::function<void()>& part,
                      const TPartBudget& budget) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  const Clock::time_point until = Clock::now() + budget.MinTime;
  // With 20 runs and 300 ms as minimums, a 100 ms part stops after 20 runs, about 2 s, while a 1
  // ms part goes on for about 300.
  while (static_cast<int>(us.size()) < budget.MinRuns || Clock::now() < until) {
    const Clock::time_point start = Clock::now();
    part();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  TPartCost cost;
  cost.Name = name;
  cost.Runs = static_cast<int>(us.size());
  // The lower middle for even counts: 4 samples give index 1, 5 give index 2.
  cost.P50Us = us[(us.size() - 1) / 2];
  cost.MeanUs = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  return cost;
}

TPairedP50 MeasurePaired(int rounds, const std::function<bool()>& first,
                         const std::function<bool()>& second) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> a;
  std::vector<double> b;
  TPairedP50 result;
  const auto timed = [&result](const std::function<bool()>& f, std::vector<double>* into) {
    const Clock::time_point start = Clock::now();
    // f() stands first so that it still runs after an earlier failure; the other way round, &&
    // would skip it and an empty run would be timed.
    result.AllOk = f() && result.AllOk;
    into->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  };
  for (int i = 0; i < rounds; ++i) {
    timed(first, &a);
    timed(second, &b);
  }
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  result.FirstUs = a[(a.size() - 1) / 2];
  result.SecondUs = b[(b.size() - 1) / 2];
  return result;
}

#include "benchmarks/PartCostUnit.h"

#include <algorithm>
#include <numeric>
#include <vector>

TPartCost MeasurePart(const std::string& name, const std::function<void()>& part,
                      const TPartBudget& budget) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  const Clock::time_point until = Clock::now() + budget.MinTime;
  while (static_cast<int>(us.size()) < budget.MinRuns || Clock::now() < until) {
    const Clock::time_point start = Clock::now();
    part();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(us.begin(), us.end());
  TPartCost cost;
  cost.Name = name;
  cost.Runs = static_cast<int>(us.size());
  cost.P50Us = us[(us.size() - 1) / 2];
  cost.MeanUs = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  return cost;
}

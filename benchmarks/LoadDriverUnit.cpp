/*
 * Measures a server under concurrent load. RunLoad holds its client threads at a gate until all
 * are running, then releases them with one shared deadline. Each thread loops in RunClient and
 * writes only to its own tally, so the jobs need no lock. After the joins the tallies are merged
 * and sorted, the order PercentileUs relies on.
 */
#include "benchmarks/LoadDriverUnit.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>

#include "e2e/testing/ServerProcessUnit.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk_testing::TPmsClient;

double MicrosSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct TClientTally {
  int64_t Jobs = 0;
  int64_t Failures = 0;
  std::vector<double> LatenciesUs;
};

void RunClient(const TLoadCase& c, const std::string& frame, Clock::time_point deadline,
               TClientTally* tally) {
  std::unique_ptr<TPmsClient> kept;
  while (Clock::now() < deadline) {
    const Clock::time_point start = Clock::now();
    std::string answer;
    // The client's scope ends before the clock is read, so connecting and destroying it count in
    // each latency. In the other mode only a job that has to create the connection pays for
    // connecting.
    if (c.Mode == TConnectionMode::kNewPerJob) {
      TPmsClient client(c.Port);
      if (client.Connected() && client.Send(frame)) answer = client.Receive();
    } else {
      if (kept == nullptr) kept = std::make_unique<TPmsClient>(c.Port);
      if (kept->Connected() && kept->Send(frame)) answer = kept->Receive();
    }
    const double us = MicrosSince(start);
    // Failed jobs add no latency, so the percentiles describe expected answers only.
    if (!answer.empty() && c.Expected(answer)) {
      ++tally->Jobs;
      tally->LatenciesUs.push_back(us);
    } else {
      ++tally->Failures;
      kept.reset();  // a kept connection that failed is replaced
    }
  }
}

}  // namespace

// Nearest rank: with 10 latencies, p = 95 gives ceil(9.5) = 10, index 9. p = 0 gives rank 0,
// raised to 1 so that the index can't wrap below zero.
double TLoadResult::PercentileUs(double p) const {
  if (LatenciesUs.empty()) return 0;
  const double rank = std::ceil(p / 100.0 * static_cast<double>(LatenciesUs.size()));
  const size_t index = static_cast<size_t>(std::max(rank, 1.0)) - 1;
  return LatenciesUs[std::min(index, LatenciesUs.size() - 1)];
}

TLoadResult RunLoad(const TLoadCase& c) {
  const std::string frame = c.Request + std::string(1, '\0');
  // Sized before any thread starts, because the threads keep pointers to the elements.
  std::vector<TClientTally> tallies(static_cast<size_t>(c.Clients));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  Clock::time_point deadline;
  std::mutex startMu;
  for (int i = 0; i < c.Clients; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      while (!go.load()) std::this_thread::yield();
      Clock::time_point until;
      {
        std::scoped_lock lock(startMu);
        until = deadline;
      }
      RunClient(c, frame, until, &tallies[static_cast<size_t>(i)]);
    });
  }
  while (ready.load() < c.Clients) std::this_thread::yield();
  {
    // The deadline is set once every thread is up, so starting them uses none of Duration, and
    // before go, so no client reads it unset.
    std::scoped_lock lock(startMu);
    start = Clock::now();
    deadline = start + c.Duration;
  }
  go = true;
  for (std::thread& t : threads) t.join();

  TLoadResult result;
  result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (TClientTally& t : tallies) {
    result.Jobs += t.Jobs;
    result.Failures += t.Failures;
    result.LatenciesUs.insert(result.LatenciesUs.end(), t.LatenciesUs.begin(), t.LatenciesUs.end());
  }
  std::sort(result.LatenciesUs.begin(), result.LatenciesUs.end());
  return result;
}

std::string ExchangeOnce(uint16_t port, const std::string& request) {
  TPmsClient client(port);
  if (!client.Connected() || !client.Send(request + std::string(1, '\0'))) return {};
  return client.Receive();
}

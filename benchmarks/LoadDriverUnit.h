#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Drives a NUL-framed server over loopback with concurrent clients and
// collects per-job latencies. Benchmark code only.

enum class TConnectionMode {
  kNewPerJob,  // connect, send one request, read one answer, close
  kKeepOpen,   // one connection per client for the whole run
};

// What one run of a case measured. Latencies in microseconds, sorted.
struct TLoadResult {
  int64_t Jobs = 0;      // answered as expected
  int64_t Failures = 0;  // refused, closed early or answered otherwise
  double Seconds = 0;    // from the start of the first job to the end of the last
  std::vector<double> LatenciesUs;

  double JobsPerSecond() const { return Seconds > 0 ? Jobs / Seconds : 0; }
  // The p-th percentile (0..100) of the latencies; 0 when there are none.
  double PercentileUs(double p) const;
  double MaxUs() const { return LatenciesUs.empty() ? 0 : LatenciesUs.back(); }
};

struct TLoadCase {
  uint16_t Port = 0;
  std::string Request;  // without its NUL
  int Clients = 1;
  TConnectionMode Mode = TConnectionMode::kNewPerJob;
  std::chrono::milliseconds Duration{1000};
  // True when an answer (with its NUL) is the expected one.
  std::function<bool(const std::string&)> Expected;
};

// Starts Clients threads together; each runs jobs one after another until
// Duration has passed (a job begun before then is finished and counted).
TLoadResult RunLoad(const TLoadCase& loadCase);

// One job on a new connection, as the clients of RunLoad make it: the answer,
// or empty when the server closed or refused.
std::string ExchangeOnce(uint16_t port, const std::string& request);

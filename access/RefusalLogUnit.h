#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string_view>

// Where the refusal log reads the time: a monotonic clock, so a step of the
// wall clock (a time server's correction, daylight saving) neither silences
// the log for an hour nor lets a flood through. Safe from any thread.
class TSteadyClock {
 public:
  virtual ~TSteadyClock() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
};

// std::chrono::steady_clock.
const TSteadyClock& SteadyClock();

// The log lines of refused connections, bounded so that a scan or a flood
// cannot fill the disk:
//  - one line per peer address at most once every kPeriod: "拒绝来自 <address>
//    的连接（端口 <port>）：<reason>";
//  - at most kMaxLinesPerPeriod such lines in each period of kPeriod (a period
//    begins at the first refusal after the previous one ended);
//  - every refusal not given a line of its own is counted, and the count is
//    written as one line, "另有 <n> 次被拒绝的连接未逐条记入日志（每个地址每分钟
//    只记一行，每分钟至多记 60 行）", by the first refusal of the next period or by
//    Flush, so at most one such line per period.
// The bookkeeping holds only the addresses given a line within the last
// kPeriod: at most 2 x kMaxLinesPerPeriod entries, however many addresses
// are refused.
//
// Thread-safe: Refused and Flush hold mu_ while they write, so lines keep the
// order of the refusals; the sink is called under mu_ and must take only leaf
// locks (the log's). Failures: an exception from the sink loses that line only.
class TRefusalLog {
 public:
  using TSink = std::function<void(std::string_view line)>;

  static constexpr std::chrono::seconds kPeriod{60};
  static constexpr int kMaxLinesPerPeriod = 60;

  // `clock` must outlive the log.
  TRefusalLog(TSink sink, const TSteadyClock& clock);
  TRefusalLog(const TRefusalLog&) = delete;
  TRefusalLog& operator=(const TRefusalLog&) = delete;

  // One connection from `peer` to the listener on `port` was refused for
  // `reason` (a short Chinese text).
  void Refused(uint32_t peer, uint16_t port, std::string_view reason);

  // Writes the count line now when refusals have gone without a line since
  // the last one (a stopping listener calls it, so no count is lost).
  void Flush();

  // Addresses currently remembered as logged (bounded; for tests).
  size_t TrackedPeers() const;

 private:
  struct TLogged {
    uint32_t Peer;
    std::chrono::steady_clock::time_point At;
  };

  void WriteCountLocked();                           // REQUIRES: mu_ held.
  void WriteLocked(std::string_view line) noexcept;  // REQUIRES: mu_ held.

  const TSink sink_;
  const TSteadyClock& clock_;
  mutable std::mutex mu_;       // taken before the log lock, never after it
  std::deque<TLogged> logged_;  // Guarded by mu_. Oldest first; all within kPeriod.
  std::chrono::steady_clock::time_point periodStart_;  // Guarded by mu_.
  bool inPeriod_ = false;                              // Guarded by mu_.
  int linesInPeriod_ = 0;                              // Guarded by mu_.
  long long notLogged_ = 0;                            // Guarded by mu_.
};

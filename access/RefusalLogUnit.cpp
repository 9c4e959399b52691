/*
 * Turns refusals into a bounded stream of log lines. Refused first closes a period that has run
 * out, writing its pending count, then forgets addresses logged a full period ago, and last either
 * writes a line or adds to the count. Flush writes the pending count without starting a new
 * period. Both write through WriteLocked while holding mu_.
 */
#include "access/RefusalLogUnit.h"

#include <algorithm>
#include <cassert>
#include <string>
#include <utility>

#include "access/PeerAddressListUnit.h"

namespace {

class TSystemSteadyClock : public TSteadyClock {
 public:
  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::now();
  }
};

// "拒绝来自 <address> 的连接（端口 <port>）：<reason>"
constexpr std::string_view kRefusedFrom = "拒绝来自 ";
constexpr std::string_view kRefusedPort = " 的连接（端口 ";
constexpr std::string_view kRefusedReason = "）：";
// "另有 <n> 次被拒绝的连接未逐条记入日志（每个地址每分钟只记一行，每分钟至多记 60 行）"
constexpr std::string_view kCountBefore = "另有 ";
constexpr std::string_view kCountAfter =
    " 次被拒绝的连接未逐条记入日志（每个地址每分钟只记一行，每分钟至多记 60 行）";

std::string RefusedLine(uint32_t peer, uint16_t port, std::string_view reason) {
  std::string line(kRefusedFrom);
  line.append(IPv4AddressText(peer)).append(kRefusedPort).append(std::to_string(port));
  return line.append(kRefusedReason).append(reason);
}

std::string CountLine(long long notLogged) {
  return std::string(kCountBefore).append(std::to_string(notLogged)).append(kCountAfter);
}

}  // namespace

const TSteadyClock& SteadyClock() {
  static const TSystemSteadyClock clock;
  return clock;
}

TRefusalLog::TRefusalLog(TSink sink, const TSteadyClock& clock)
    : sink_(std::move(sink)), clock_(clock) {}

void TRefusalLog::Refused(uint32_t peer, uint16_t port, std::string_view reason) {
  std::scoped_lock lock(mu_);
  const auto now = clock_.Now();
  if (!inPeriod_ || now - periodStart_ >= kPeriod) {
    // Runs before this refusal is judged, so the old period's count precedes the new period's
    // first line.
    WriteCountLocked();
    inPeriod_ = true;
    periodStart_ = now;
    linesInPeriod_ = 0;
  }
  while (!logged_.empty() && now - logged_.front().At >= kPeriod) logged_.pop_front();
  // Lines of the last kPeriod fall into this period or the one before it.
  assert(logged_.size() <= 2 * static_cast<size_t>(kMaxLinesPerPeriod));
  // Periods do not reset this: an address logged 58 s into one period stays without a line until
  // 118 s, well into the next. The scan is linear over at most 120 entries.
  const bool loggedLately = std::any_of(logged_.begin(), logged_.end(),
                                        [peer](const TLogged& l) { return l.Peer == peer; });
  if (loggedLately || linesInPeriod_ >= kMaxLinesPerPeriod) {
    ++notLogged_;
    return;
  }
  // The line is booked before it is written, so one the sink throws on still uses a place and
  // still silences its address for kPeriod.
  ++linesInPeriod_;
  logged_.push_back({peer, now});
  WriteLocked(RefusedLine(peer, port, reason));
}

void TRefusalLog::Flush() {
  std::scoped_lock lock(mu_);
  WriteCountLocked();
}

size_t TRefusalLog::TrackedPeers() const {
  std::scoped_lock lock(mu_);
  return logged_.size();
}

void TRefusalLog::WriteCountLocked() {
  if (notLogged_ == 0) return;
  // Zeroed before the write: a count lost to a throwing sink is not written again later.
  const long long count = std::exchange(notLogged_, 0);
  WriteLocked(CountLine(count));
}

void TRefusalLog::WriteLocked(std::string_view line) noexcept {
  try {
    if (sink_) sink_(line);
  } catch (...) {
    // The line is lost; the listener goes on.
  }
}

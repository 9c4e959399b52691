#pragma once

// Test support: two ends of an in-memory FIAS connection, for driving the
// link without sockets and on a clock the test moves by hand. Test code only.

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "fiaslink/FiasClockUnit.h"
#include "fiaslink/FiasStreamUnit.h"

namespace vesk_testing {

class TMemoryFiasStream : public TFiasStream {
 public:
  // Both ends of one connection; the first for the link, the second for the
  // test's PMS. Reads wait on `clock`.
  static std::pair<std::shared_ptr<TMemoryFiasStream>, std::shared_ptr<TMemoryFiasStream>> Pair(
      const TFiasClock& clock) {
    auto shared = std::make_shared<TShared>(clock);
    return {std::shared_ptr<TMemoryFiasStream>(new TMemoryFiasStream(shared, 0)),
            std::shared_ptr<TMemoryFiasStream>(new TMemoryFiasStream(shared, 1))};
  }

  TReadResult Read(std::string* bytes, std::optional<TFiasTime> deadline) override {
    std::unique_lock lock(s_->mu);
    for (;;) {
      if (std::optional<TRead> r = TakeLocked(bytes)) return {*r};
      if (deadline && s_->clock.Now() >= *deadline) return {TRead::kTimedOut};
      s_->clock.WaitUntil(lock, s_->changed, deadline);
    }
  }

  // The test side's read: waits at most `timeout` of real time, whatever the clock says.
  TRead ReadFor(std::string* bytes, std::chrono::milliseconds timeout) {
    std::unique_lock lock(s_->mu);
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (std::optional<TRead> r = TakeLocked(bytes)) return *r;
      if (s_->changed.wait_until(lock, until) == std::cv_status::timeout) {
        if (std::optional<TRead> r = TakeLocked(bytes)) return *r;
        return TRead::kTimedOut;
      }
    }
  }

  TStatus Write(std::string_view bytes) override {
    std::scoped_lock lock(s_->mu);
    if (s_->closed || s_->failWrites[side_]) return TStatus::Error(32, "Broken pipe");
    s_->inbox[1 - side_].append(bytes);
    s_->changed.notify_all();
    return TStatus::Ok();
  }

  void Wake() override {
    std::scoped_lock lock(s_->mu);
    s_->woken[side_] = true;
    s_->changed.notify_all();
  }

  void Shutdown() override { Close(); }

  // Ends the connection for both ends, as closing a socket does: the other
  // end reads what was sent, then Closed.
  void Close() {
    std::scoped_lock lock(s_->mu);
    s_->closed = true;
    s_->changed.notify_all();
  }

  // This end's writes fail from now on (a peer that stopped reading).
  void FailWrites() {
    std::scoped_lock lock(s_->mu);
    s_->failWrites[side_] = true;
  }

  bool IsClosed() const {
    std::scoped_lock lock(s_->mu);
    return s_->closed;
  }

 private:
  struct TShared {
    explicit TShared(const TFiasClock& c) : clock(c) {}
    const TFiasClock& clock;
    mutable std::mutex mu;
    std::condition_variable changed;
    std::array<std::string, 2> inbox;
    std::array<bool, 2> woken{false, false};
    std::array<bool, 2> failWrites{false, false};
    bool closed = false;
  };

  TMemoryFiasStream(std::shared_ptr<TShared> shared, int side)
      : s_(std::move(shared)), side_(side) {}

  std::optional<TRead> TakeLocked(std::string* bytes) {
    if (s_->woken[side_]) {
      s_->woken[side_] = false;
      return TRead::kWoken;
    }
    if (!s_->inbox[side_].empty()) {
      *bytes = std::move(s_->inbox[side_]);
      s_->inbox[side_].clear();
      return TRead::kBytes;
    }
    if (s_->closed) return TRead::kClosed;
    return std::nullopt;
  }

  std::shared_ptr<TShared> s_;
  const int side_;
};

}  // namespace vesk_testing

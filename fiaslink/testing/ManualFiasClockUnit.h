#pragma once

// Test support: a FIAS clock that stands still until the test moves it. Test
// code only.

#include <chrono>
#include <mutex>

#include "fiaslink/FiasClockUnit.h"

namespace vesk_testing {

// Now() is what the test set. WaitUntil waits in short real-time slices, so a
// waiter notices a move of the clock at once without any registration, and
// its caller (which loops on its condition and the time) acts as of the new
// time. Thread-safe.
class TManualFiasClock : public TFiasClock {
 public:
  static constexpr std::chrono::milliseconds kSlice{2};

  explicit TManualFiasClock(TFiasTime start = TFiasTime{} + std::chrono::hours(1000))
      : now_(start) {}

  TFiasTime Now() const override {
    std::scoped_lock lock(mu_);
    return now_;
  }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<TFiasTime> deadline) const override {
    if (deadline && Now() >= *deadline) return;
    cv.wait_for(lock, kSlice);
  }

  void Advance(std::chrono::steady_clock::duration by) {
    std::scoped_lock lock(mu_);
    now_ += by;
  }

 private:
  mutable std::mutex mu_;
  TFiasTime now_;  // Guarded by mu_.
};

}  // namespace vesk_testing

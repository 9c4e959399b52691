/*
 * Hands out one stateless clock, built on first use, that reads steady_clock and waits on a
 * condition variable with or without a deadline.
 */
#include "fiaslink/FiasClockUnit.h"

namespace {

class TSteadyFiasClock : public TFiasClock {
 public:
  TFiasTime Now() const override { return std::chrono::steady_clock::now(); }

  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<TFiasTime> deadline) const override {
    if (deadline) {
      cv.wait_until(lock, *deadline);
    } else {
      cv.wait(lock);
    }
  }
};

}  // namespace

const TFiasClock& SteadyFiasClock() {
  static const TSteadyFiasClock clock;
  return clock;
}

#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "fias/FiasLinkSessionUnit.h"

// Where the FIAS link reads the monotonic time and waits for it: every time
// limit of the link (the session's, the reconnect delay, the shut-down
// bounds) is a TFiasTime of one clock, so tests can put a clock of their own
// in its place and move time by hand (fiaslink/testing/ManualFiasClockUnit.h).
// Safe to call from any thread.
class TFiasClock {
 public:
  virtual ~TFiasClock() = default;

  virtual TFiasTime Now() const = 0;

  // Waits on `cv` (with `lock` held, as std::condition_variable::wait does)
  // until it is notified or this clock reaches `deadline` (nullopt: no time
  // limit). May return early for no reason: callers check their condition and
  // the time again.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         std::optional<TFiasTime> deadline) const = 0;
};

// std::chrono::steady_clock.
const TFiasClock& SteadyFiasClock();

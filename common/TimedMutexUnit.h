#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A mutex whose wait can be bounded: lock, try_lock, try_lock_for,
// try_lock_until and unlock, the names std::unique_lock and std::scoped_lock
// call (hence lower case). Not recursive; unlock only from the thread that
// holds it. Use it through those RAII guards, never by hand.
//
// Built on std::mutex and std::condition_variable rather than
// std::timed_mutex: libstdc++ makes that one's bounded waits with
// pthread_mutex_clocklock, which ThreadSanitizer does not intercept, so every
// access it guards would be reported as a race. Bounded waits are measured on
// the steady clock: a change of the wall clock neither shortens nor lengthens
// them.
//
// Thread-safe. Whoever is waiting when the holder unlocks may take it next;
// there is no queue.
class TTimedMutex {
 public:
  TTimedMutex() = default;
  TTimedMutex(const TTimedMutex&) = delete;
  TTimedMutex& operator=(const TTimedMutex&) = delete;

  // Waits as long as it takes.
  void lock();
  // Takes it only when it is free now.
  bool try_lock();
  // Waits at most `wait`; true when it was taken.
  template <typename TRep, typename TPeriod>
  bool try_lock_for(const std::chrono::duration<TRep, TPeriod>& wait) {
    return TryLockUntil(std::chrono::steady_clock::now() +
                        std::chrono::ceil<std::chrono::steady_clock::duration>(wait));
  }
  // Waits until `deadline` (on the steady clock) at the latest.
  template <typename TDuration>
  bool try_lock_until(
      const std::chrono::time_point<std::chrono::steady_clock, TDuration>& deadline) {
    return TryLockUntil(std::chrono::ceil<std::chrono::steady_clock::duration>(deadline));
  }
  void unlock();

 private:
  bool TryLockUntil(std::chrono::steady_clock::time_point deadline);

  std::mutex mu_;                  // Guards held_; held only for a few instructions.
  std::condition_variable freed_;  // Signalled when held_ becomes false.
  bool held_ = false;              // Guarded by mu_.
};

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
// Thread-safe and fair: it is handed over in the order the waiters began to
// wait. unlock() gives it straight to the longest waiter, so a thread that
// asks later (or the holder asking again) never overtakes one already
// waiting; a waiter whose bounded wait ends leaves the queue, and those behind
// it keep their order. try_lock() takes it only when it is free and nobody
// waits.
class TTimedMutex {
 public:
  TTimedMutex() = default;
  TTimedMutex(const TTimedMutex&) = delete;
  TTimedMutex& operator=(const TTimedMutex&) = delete;

  // Waits as long as it takes, behind every thread already waiting.
  void lock();
  // Takes it only when it is free now.
  bool try_lock();
  // Waits at most `wait`, behind every thread already waiting; true when it
  // was taken.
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

  // How many threads wait for it at this moment (for tests and diagnostics:
  // the answer may be stale as soon as it is returned).
  int Waiting();

 private:
  // A thread waiting for its turn. Lives on that thread's stack for the
  // length of its wait; linked into the queue while it waits.
  struct TWaiter {
    std::condition_variable Turn;  // Signalled, under mu_, when Granted is set.
    bool Granted = false;          // Guarded by mu_: the lock is now this waiter's.
    TWaiter* Prev = nullptr;       // Guarded by mu_.
    TWaiter* Next = nullptr;       // Guarded by mu_.
  };

  bool TryLockUntil(std::chrono::steady_clock::time_point deadline);
  // REQUIRES: mu_ held.
  void Enqueue(TWaiter* waiter);
  // REQUIRES: mu_ held; `waiter` is in the queue.
  void Dequeue(TWaiter* waiter);

  std::mutex mu_;  // Guards what follows; held only for a few instructions.
  // Invariant: while held_ is false the queue is empty, so a free lock is
  // taken at once and a hand-over never skips anyone.
  bool held_ = false;
  TWaiter* first_ = nullptr;  // The longest waiter, next to be handed the lock.
  TWaiter* last_ = nullptr;   // The newest waiter.
};

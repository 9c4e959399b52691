#include "common/TimedMutexUnit.h"

#include <cassert>

void TTimedMutex::lock() {
  std::unique_lock<std::mutex> lock(mu_);
  freed_.wait(lock, [this] { return !held_; });
  held_ = true;
}

bool TTimedMutex::try_lock() {
  std::scoped_lock lock(mu_);
  if (held_) return false;
  held_ = true;
  return true;
}

bool TTimedMutex::TryLockUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  // A waiter that is woken just as its time ends still takes a freed lock, so
  // the wake-up of an unlock is never lost on it.
  if (!freed_.wait_until(lock, deadline, [this] { return !held_; })) return false;
  held_ = true;
  return true;
}

void TTimedMutex::unlock() {
  {
    std::scoped_lock lock(mu_);
    assert(held_);
    held_ = false;
  }
  freed_.notify_one();
}

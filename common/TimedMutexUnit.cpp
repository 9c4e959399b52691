#include "common/TimedMutexUnit.h"

#include <cassert>

void TTimedMutex::lock() {
  std::unique_lock<std::mutex> lock(mu_);
  if (!held_) {
    held_ = true;
    return;
  }
  TWaiter self;
  Enqueue(&self);
  self.Turn.wait(lock, [&self] { return self.Granted; });
}

bool TTimedMutex::try_lock() {
  std::scoped_lock lock(mu_);
  if (held_) return false;
  assert(first_ == nullptr);
  held_ = true;
  return true;
}

bool TTimedMutex::TryLockUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (!held_) {
    held_ = true;
    return true;
  }
  TWaiter self;
  Enqueue(&self);
  // A waiter whose time ends just as the lock is handed to it keeps it, so a
  // hand-over is never lost on it.
  if (self.Turn.wait_until(lock, deadline, [&self] { return self.Granted; })) return true;
  Dequeue(&self);
  return false;
}

void TTimedMutex::unlock() {
  std::scoped_lock lock(mu_);
  assert(held_);
  TWaiter* next = first_;
  if (next == nullptr) {
    held_ = false;
    return;
  }
  // Handed over without ever being free: held_ stays true.
  Dequeue(next);
  next->Granted = true;
  // Signalled under mu_: once it sees Granted the waiter may return, and its
  // TWaiter with it, as soon as mu_ is released.
  next->Turn.notify_one();
}

int TTimedMutex::Waiting() {
  std::scoped_lock lock(mu_);
  int count = 0;
  for (const TWaiter* w = first_; w != nullptr; w = w->Next) ++count;
  return count;
}

void TTimedMutex::Enqueue(TWaiter* waiter) {
  waiter->Prev = last_;
  waiter->Next = nullptr;
  if (last_ != nullptr) {
    last_->Next = waiter;
  } else {
    first_ = waiter;
  }
  last_ = waiter;
}

void TTimedMutex::Dequeue(TWaiter* waiter) {
  if (waiter->Prev != nullptr) {
    waiter->Prev->Next = waiter->Next;
  } else {
    first_ = waiter->Next;
  }
  if (waiter->Next != nullptr) {
    waiter->Next->Prev = waiter->Prev;
  } else {
    last_ = waiter->Prev;
  }
  waiter->Prev = nullptr;
  waiter->Next = nullptr;
}

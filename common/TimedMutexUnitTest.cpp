// The timed mutex: what a bounded wait gets while another thread holds the
// lock, frees it, or never frees it; that it excludes like a mutex; and that
// waiters get it in the order they came, also when one of them gives up.
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/TimedMutexUnit.h"

namespace {

using namespace std::chrono_literals;

TEST(TimedMutexTest, AWaitEndsWithoutTheLockWhileAnotherThreadHoldsIt) {
  TTimedMutex mu;
  std::unique_lock<TTimedMutex> held(mu);
  const auto attempt = [&mu](auto take) {
    return std::async(std::launch::async,
                      [&mu, take] {
                        std::unique_lock<TTimedMutex> lock(mu, std::defer_lock);
                        return take(lock);
                      })
        .get();
  };
  EXPECT_FALSE(attempt([](auto& lock) { return lock.try_lock(); }));
  EXPECT_FALSE(attempt([](auto& lock) { return lock.try_lock_for(0ms); }));
  EXPECT_FALSE(attempt([](auto& lock) { return lock.try_lock_for(20ms); }));
  EXPECT_FALSE(attempt(
      [](auto& lock) { return lock.try_lock_until(std::chrono::steady_clock::now() + 20ms); }));
  held.unlock();
  EXPECT_TRUE(attempt([](auto& lock) { return lock.try_lock(); }));
  EXPECT_TRUE(attempt([](auto& lock) { return lock.try_lock_for(0ms); }));
}

TEST(TimedMutexTest, AWaiterTakesTheLockWhenItIsFreedWithinTheWait) {
  TTimedMutex mu;
  std::unique_lock<TTimedMutex> held(mu);
  std::latch waiting(1);
  auto waiter = std::async(std::launch::async, [&] {
    waiting.count_down();
    std::unique_lock<TTimedMutex> lock(mu, std::defer_lock);
    return lock.try_lock_for(60s);  // a bound that only a lost wake-up would reach
  });
  waiting.wait();
  std::this_thread::sleep_for(10ms);  // most likely inside its wait by now
  held.unlock();
  EXPECT_TRUE(waiter.get());
  // Its guard released it on return.
  EXPECT_TRUE(std::unique_lock<TTimedMutex>(mu, std::try_to_lock).owns_lock());
}

TEST(TimedMutexTest, ThreadsTakingItEveryWayNeverMeetInside) {
  TTimedMutex mu;
  int inside = 0;  // guarded by mu; ThreadSanitizer checks that it is
  int rounds = 0;
  bool met = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        std::unique_lock<TTimedMutex> lock(mu, std::defer_lock);
        switch ((t + i) % 3) {
          case 0:
            lock.lock();
            break;
          case 1:
            while (!lock.try_lock_for(1ms)) {
            }
            break;
          default:
            while (!lock.try_lock()) std::this_thread::yield();
            break;
        }
        met = met || ++inside != 1;
        ++rounds;
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(met);
  EXPECT_EQ(rounds, 800);
}

// How a waiter of the arrival-order test asks for the lock.
enum class TAsk {
  kLock,     // lock()
  kFor,      // try_lock_for, a bound no hand-over comes near
  kUntil,    // try_lock_until, likewise
  kGivesUp,  // try_lock_for(100ms): ends, without the lock, before the holder lets go
};

// Waits (at most 10 s) until `count` threads wait for `mu`.
bool WaitForWaiters(TTimedMutex& mu, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (mu.Waiting() != count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TimedMutexTest, WaitersGetItInTheOrderTheyCameAndOneThatGivesUpBlocksNobody) {
  struct TCase {
    const char* Name;
    std::vector<TAsk> Arrivals;
  };
  const TCase cases[] = {
      {"every kind of wait", {TAsk::kLock, TAsk::kFor, TAsk::kUntil, TAsk::kLock, TAsk::kFor}},
      {"the first gives up", {TAsk::kGivesUp, TAsk::kFor, TAsk::kLock}},
      {"one in the middle gives up", {TAsk::kLock, TAsk::kGivesUp, TAsk::kUntil}},
      {"the last gives up", {TAsk::kFor, TAsk::kLock, TAsk::kGivesUp}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TTimedMutex mu;
    std::vector<std::string> served;  // guarded by mu
    std::unique_lock<TTimedMutex> held(mu);
    std::vector<std::future<bool>> waiters;
    std::vector<std::string> expected;
    int waiting = 0;
    for (size_t i = 0; i < c.Arrivals.size(); ++i) {
      const TAsk ask = c.Arrivals[i];
      const std::string name = "waiter " + std::to_string(i);
      if (ask != TAsk::kGivesUp) expected.push_back(name);
      waiters.push_back(std::async(std::launch::async, [&mu, &served, ask, name] {
        std::unique_lock<TTimedMutex> lock(mu, std::defer_lock);
        switch (ask) {
          case TAsk::kLock:
            lock.lock();
            break;
          case TAsk::kFor:
            if (!lock.try_lock_for(60s)) return false;
            break;
          case TAsk::kUntil:
            if (!lock.try_lock_until(std::chrono::steady_clock::now() + 60s)) return false;
            break;
          case TAsk::kGivesUp:
            return lock.try_lock_for(100ms);
        }
        served.push_back(name);
        return true;
      }));
      // The next one comes only once this one waits: the order is known.
      ASSERT_TRUE(WaitForWaiters(mu, ++waiting));
    }
    for (size_t i = 0; i < c.Arrivals.size(); ++i) {
      if (c.Arrivals[i] != TAsk::kGivesUp) continue;
      EXPECT_FALSE(waiters[i].get());  // it gave up while the lock was held
      --waiting;
    }
    EXPECT_EQ(mu.Waiting(), waiting);
    // The holder lets go and asks again at once: it comes after them all.
    held.unlock();
    held.lock();
    served.push_back("holder again");
    expected.push_back("holder again");
    EXPECT_EQ(served, expected);
    held.unlock();
    for (size_t i = 0; i < c.Arrivals.size(); ++i) {
      if (c.Arrivals[i] != TAsk::kGivesUp) {
        EXPECT_TRUE(waiters[i].get());
      }
    }
  }
}

}  // namespace

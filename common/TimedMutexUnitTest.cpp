// The timed mutex: what a bounded wait gets while another thread holds the
// lock, frees it, or never frees it; and that it excludes like a mutex.
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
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

}  // namespace

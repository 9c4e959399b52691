#pragma once

// Test support: key-record jobs that a test holds and lets go, for driving
// the link's job threads without an encoder. A job whose RN is held waits
// until the test releases that room (or all). Test code only.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fias/FiasRecordUnit.h"

namespace vesk_testing {

class THeldJobs {
 public:
  // Forms a job's answer from its request; `notStarted` when the interface
  // was closing as the job began.
  using TAnswer = std::function<TFiasRecord(const TFiasRecord& request, bool notStarted)>;

  explicit THeldJobs(TAnswer answer) : answer_(std::move(answer)) {}

  // As the card jobs do, shut-down is asked once, as the job starts.
  std::optional<TFiasRecord> Handle(const TFiasRecord& request,
                                    const std::function<bool()>& stopping) {
    const bool notStarted = stopping();
    {
      std::unique_lock lock(mu_);
      const std::string room(request.Value("RN"));
      started_.push_back(room);
      changed_.notify_all();
      changed_.wait(lock, [&] { return hold_.count(room) == 0 || released_; });
    }
    return answer_(request, notStarted);
  }
  void Hold(const std::string& room) {
    std::scoped_lock lock(mu_);
    hold_.insert(room);
  }
  void Release(const std::string& room) {
    std::scoped_lock lock(mu_);
    hold_.erase(room);
    changed_.notify_all();
  }
  // Lets every job go, for good (a test that failed half-way).
  void ReleaseAll() {
    std::scoped_lock lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  void Reset() {
    std::scoped_lock lock(mu_);
    hold_.clear();
    released_ = false;
    started_.clear();
  }
  // The rooms of the jobs begun, in the order they began.
  std::vector<std::string> Started() const {
    std::scoped_lock lock(mu_);
    return started_;
  }

 private:
  const TAnswer answer_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::multiset<std::string> hold_;
  bool released_ = false;
  std::vector<std::string> started_;
};

}  // namespace vesk_testing

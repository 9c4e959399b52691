#pragma once

// The card device of the card jobs' tests and of the front ends that run card
// jobs: it notes every call and answers as the test says. Test code only.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/DateTimeUnit.h"
#include "encoder/BaseDoorlockUnit.h"

namespace vesk_testing {

// True when DoorlockJobLock() is held, by this thread or another.
inline bool JobLockHeld() {
  std::unique_lock<TTimedMutex> lock(DoorlockJobLock(), std::try_to_lock);
  return !lock.owns_lock();
}

// Notes every call (Calls: the method's name; Writes: what each write was
// given) and whether one came without DoorlockJobLock() held (Unguarded).
// Results are written only on success, as the device interface promises,
// unless a test asks for a device that breaks it (CardNoOnFailedWrite). The
// issue number is told with every write, a failed one too, so a job that took
// it from a failed write would show. Not synchronised: the jobs call it under
// DoorlockJobLock().
class TRecordingDoorlock : public TBaseDoorlock {
 public:
  // 0x10124010113, the card every successful write and read gives.
  static constexpr int64_t kCardNo = 1104410640659;

  struct TWrite {
    std::string RegisterId, BuildingCode, FloorCode, RoomNo, GuestName;
    TDateTime StartDate, StartTime, EndDate, EndTime;
    bool IsCopy;
  };

  bool WriteResult = true;
  std::optional<int64_t> CardNoOnFailedWrite;  // a device that reports one anyway
  bool ReadResult = true;
  std::optional<std::string> ReadLockNo = "00000101";  // nullopt: the device cannot tell it
  bool EraseResult = true;
  bool PortOpen = true;
  std::optional<int32_t> IssueNumber;  // nullopt: a device that cannot tell it
  std::function<void()> DuringCall;    // runs inside each card operation (may throw)

  std::vector<std::string> Calls;
  std::vector<TWrite> Writes;
  bool Unguarded = false;

  bool WriteCard(const std::string& RegisterId, const std::string& BuildingCode,
                 const std::string& FloorCode, const std::string& RoomNo,
                 const std::string& GuestName, TDateTime StartDate, TDateTime StartTime,
                 TDateTime EndDate, TDateTime EndTime, bool IsCopy, int64_t& CardNo) override {
    Note("WriteCard");
    Writes.push_back({RegisterId, BuildingCode, FloorCode, RoomNo, GuestName, StartDate, StartTime,
                      EndDate, EndTime, IsCopy});
    if (DuringCall) DuringCall();
    if (!WriteResult) {
      if (CardNoOnFailedWrite) CardNo = *CardNoOnFailedWrite;
      return false;
    }
    CardNo = kCardNo;
    return true;
  }
  bool WriteCardWithIssueNumber(const std::string& RegisterId, const std::string& BuildingCode,
                                const std::string& FloorCode, const std::string& RoomNo,
                                const std::string& GuestName, TDateTime StartDate,
                                TDateTime StartTime, TDateTime EndDate, TDateTime EndTime,
                                bool IsCopy, int64_t& CardNo,
                                std::optional<int32_t>& Number) override {
    const bool written = WriteCard(RegisterId, BuildingCode, FloorCode, RoomNo, GuestName,
                                   StartDate, StartTime, EndDate, EndTime, IsCopy, CardNo);
    if (IssueNumber) Number = IssueNumber;
    return written;
  }
  bool ReadCard(int64_t&) override {
    Note("ReadCard");  // the jobs read through ReadCardWithLockNo
    return false;
  }
  bool ReadCardWithLockNo(int64_t& CardNo, std::optional<std::string>& LockNo) override {
    Note("ReadCardWithLockNo");
    if (DuringCall) DuringCall();
    if (!ReadResult) {
      CardNo = 999;  // scribbled on a failed read: must reach nobody
      LockNo = "garbage";
      return false;
    }
    CardNo = kCardNo;
    if (ReadLockNo) LockNo = ReadLockNo;
    return true;
  }
  bool EraseCard() override {
    Note("EraseCard");
    if (DuringCall) DuringCall();
    return EraseResult;
  }
  bool IsPortOpen() override {
    if (!JobLockHeld()) Unguarded = true;
    return PortOpen;
  }

 private:
  void Note(const char* call) {
    Calls.emplace_back(call);
    if (!JobLockHeld()) Unguarded = true;
  }
};

}  // namespace vesk_testing

#include "cardjobs/CardJobServiceUnit.h"

#include <chrono>
#include <exception>
#include <utility>

#include "cardjobs/CardJobObserverUnit.h"
#include "cardjobs/CardStartTimeUnit.h"
#include "common/ClockUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

// Outcome lines.
constexpr std::string_view kRoomLinePrefix = "房间(";  // + RoomNo + one of the two below
constexpr std::string_view kIssuedLineSuffix = ")发卡成功";
constexpr std::string_view kNotIssuedLineSuffix = ")发卡失败";
constexpr std::string_view kReadLinePrefix = "读卡成功，卡号为：";  // + CardNo
constexpr std::string_view kNotReadLine = "读卡失败";
constexpr std::string_view kErasedLine = "注销卡成功";
constexpr std::string_view kNotErasedLine = "注销卡失败";
// A job that got the job lock only after shut-down began.
constexpr std::string_view kNotStartedLine = "接口监听服务器正在停止，本次操作未执行";

// Every issued card is a guest card.
constexpr int32_t kGuestCardType = 1;

// What an issue takes from the settings, read once per job.
struct TIssueSettings {
  int64_t DelayMinutes = 0;
  int64_t DelayMinutes2 = 0;
  bool UseNativeDoorlockDb = false;
  bool SaveDoorlockRecord = false;
};

TIssueSettings IssueSettings(const TSysOption* settings) {
  if (settings == nullptr) return {};
  return {.DelayMinutes = settings->DelayMinutes,
          .DelayMinutes2 = settings->DelayMinutes2,
          .UseNativeDoorlockDb = settings->UseNativeDoorlockDb,
          .SaveDoorlockRecord = settings->SaveDoorlockRecord};
}

// The times an issue writes and records.
struct TIssueTimes {
  TDateTime Start = 0;  // written on the card: the card's start and its last check-in
  TDateTime CheckIn = 0;
  TDateTime CheckOut = 0;  // also the card's end
};

// The device's write of `card` from `start` to `end` into *result: written
// or why not, the card number and the issue number it was written with.
// REQUIRES: DoorlockJobLock held.
void WriteCardLocked(TBaseDoorlock* device, const TCardIssue& card, TDateTime start, TDateTime end,
                     TCardIssueResult* result) {
  int64_t CardNo = 0;
  if (device == nullptr) {
    result->Failure = TCardJobFailure::kNoDevice;
  } else {
    std::optional<int32_t> issueNumber;
    result->Written = device->WriteCardWithIssueNumber(
        card.RegisterId, card.BuildingCode, card.FloorCode, card.RoomNo, card.GuestName, start,
        start, end, end, card.IsCopy, CardNo, issueNumber);
    if (result->Written) result->IssueNumber = issueNumber;
    if (!result->Written) result->Failure = TCardJobFailure::kDeviceRefused;
  }
  if (!result->Written && card.ZeroCardNoUnlessWritten) CardNo = 0;
  result->CardNo = CardNo;
}

// The room keeps the start of a written new card; the record is kept for
// every attempt. Both are durable when this returns. REQUIRES:
// DoorlockJobLock held.
void StoreIssueLocked(TDoorlockRecordManager* store, const TIssueSettings& settings,
                      const TCardIssue& card, const std::string& fullRoomNo,
                      const TIssueTimes& times, TCardIssueResult* result) {
  // The record's texts are views: the card number's text lives until the store returns.
  const std::string cardNoText = std::to_string(result->CardNo);
  const TCardIssueOutcome outcome{
      .StoreRoomTime = result->Written && settings.UseNativeDoorlockDb && !card.IsCopy,
      .AddRecord = settings.SaveDoorlockRecord,
      .Record = {.RegisterId = card.RegisterId,
                 .CardNo = cardNoText,
                 .RoomNo = fullRoomNo,
                 .CardType = kGuestCardType,
                 .LastCheckInTime = times.Start,
                 .CheckInTime = times.CheckIn,
                 .CheckOutTime = times.CheckOut,
                 .IsCopy = card.IsCopy,
                 .GuestName = card.GuestName,
                 .OpratingTime = ProcessClock().Now()}};
  if (store == nullptr || (!outcome.StoreRoomTime && !outcome.AddRecord)) return;
  const TCardIssueStored stored = store->RecordCardIssue(outcome);
  result->RoomTimeStored = result->RoomTimeStored || stored.RoomTime;
  result->RecordAdded = stored.Record;
}

// Tells the card-job observer how one job ended when the job's function
// returns or throws: declared before the job's lock, it reports after the lock
// is released. `done` and `failure` are the job's result fields, read then.
class TOutcomeReport {
 public:
  TOutcomeReport(TCardJobFrontEnd frontEnd, TCardJobKind kind, const bool& done,
                 const TCardJobFailure& failure, bool isCopy = false)
      : frontEnd_(frontEnd),
        kind_(kind),
        done_(done),
        failure_(failure),
        isCopy_(isCopy),
        exceptions_(std::uncaught_exceptions()),
        start_(std::chrono::steady_clock::now()) {}
  TOutcomeReport(const TOutcomeReport&) = delete;
  TOutcomeReport& operator=(const TOutcomeReport&) = delete;
  ~TOutcomeReport() {
    if (CardJobObserver() == nullptr) return;
    const bool raised = std::uncaught_exceptions() > exceptions_;
    TellCardJobObserver({.FrontEnd = frontEnd_,
                         .Kind = kind_,
                         .Done = done_ && !raised,
                         .Failure = failure_,
                         .Raised = raised,
                         .IsCopy = isCopy_,
                         .Duration = std::chrono::steady_clock::now() - start_});
  }

 private:
  const TCardJobFrontEnd frontEnd_;
  const TCardJobKind kind_;
  const bool& done_;
  const TCardJobFailure& failure_;
  const bool isCopy_;
  const int exceptions_;
  const std::chrono::steady_clock::time_point start_;
};

}  // namespace

TCardJobService::TCardJobService(TBaseDoorlock* device, TDoorlockRecordManager* store,
                                 const TLogFile* log, const TSysOption* settings,
                                 TCardJobPolicy policy)
    : device_(device), store_(store), log_(log), settings_(settings), policy_(std::move(policy)) {}

TCardIssueResult TCardJobService::Issue(const TCardIssue& card) {
  const TIssueSettings settings = IssueSettings(settings_);
  TDateTime CheckInTime = card.CheckInTime;
  TDateTime CheckOutTime = card.CheckOutTime;
  if (card.Margins == TStayMargins::kDelayMinutes) {
    CheckInTime = IncMinute(CheckInTime, -settings.DelayMinutes);
    CheckOutTime = IncMinute(CheckOutTime, settings.DelayMinutes2);
  }
  const std::string FullRoomNo = card.BuildingCode + card.FloorCode + card.RoomNo;

  TCardIssueResult result;
  const TOutcomeReport report(policy_.FrontEnd, TCardJobKind::kIssue, result.Written,
                              result.Failure, card.IsCopy);
  {
    const std::unique_lock<TTimedMutex> jobLock = TakeJobLock(&result.Failure);
    if (!jobLock.owns_lock()) return result;
    result.Failure = DeviceNotReadyLocked();
    if (result.Failure != TCardJobFailure::kNone) return result;
    bool roomAdded = false;
    const std::optional<TDateTime> start =
        ChooseCardStartTime(settings.UseNativeDoorlockDb, card.IsCopy, CheckInTime,
                            settings.DelayMinutes, FullRoomNo, store_, &roomAdded);
    result.RoomTimeStored = roomAdded;
    if (!start) {
      result.Failure = TCardJobFailure::kStartTimeNotLookedUp;
    } else {
      WriteCardLocked(device_, card, *start, CheckOutTime, &result);
      StoreIssueLocked(store_, settings, card, FullRoomNo,
                       {.Start = *start, .CheckIn = CheckInTime, .CheckOut = CheckOutTime},
                       &result);
    }
  }
  LogOutcome(std::string(kRoomLinePrefix)
                 .append(card.RoomNo)
                 .append(result.Written ? kIssuedLineSuffix : kNotIssuedLineSuffix));
  return result;
}

TCardReadResult TCardJobService::Read() {
  TCardReadResult result;
  const TOutcomeReport report(policy_.FrontEnd, TCardJobKind::kRead, result.Read, result.Failure);
  {
    const std::unique_lock<TTimedMutex> jobLock = TakeJobLock(&result.Failure);
    if (!jobLock.owns_lock()) return result;
    result.Failure = DeviceNotReadyLocked();
    if (result.Failure != TCardJobFailure::kNone) return result;
    if (device_ == nullptr) {
      result.Failure = TCardJobFailure::kNoDevice;
    } else {
      int64_t CardNo = 0;
      std::optional<std::string> LockNo;
      result.Read = device_->ReadCardWithLockNo(CardNo, LockNo);
      if (result.Read) {
        // A device that writes its outputs on a failed read reaches nobody.
        result.CardNo = CardNo;
        result.LockNo = std::move(LockNo);
      } else {
        result.Failure = TCardJobFailure::kDeviceRefused;
      }
    }
  }
  LogOutcome(result.Read ? std::string(kReadLinePrefix).append(std::to_string(result.CardNo))
                         : std::string(kNotReadLine));
  return result;
}

TCardEraseResult TCardJobService::Erase() {
  TCardEraseResult result;
  const TOutcomeReport report(policy_.FrontEnd, TCardJobKind::kErase, result.Erased,
                              result.Failure);
  {
    const std::unique_lock<TTimedMutex> jobLock = TakeJobLock(&result.Failure);
    if (!jobLock.owns_lock()) return result;
    result.Failure = DeviceNotReadyLocked();
    if (result.Failure != TCardJobFailure::kNone) return result;
    if (device_ == nullptr) {
      result.Failure = TCardJobFailure::kNoDevice;
    } else {
      result.Erased = device_->EraseCard();
      if (!result.Erased) result.Failure = TCardJobFailure::kDeviceRefused;
    }
  }
  LogOutcome(result.Erased ? kErasedLine : kNotErasedLine);
  return result;
}

std::unique_lock<TTimedMutex> TCardJobService::TakeJobLock(TCardJobFailure* failure) const {
  std::unique_lock<TTimedMutex> jobLock(DoorlockJobLock(), std::defer_lock);
  if (!policy_.MaxWait) {
    jobLock.lock();
  } else if (!jobLock.try_lock_for(*policy_.MaxWait)) {
    *failure = TCardJobFailure::kBusy;
    return jobLock;
  }
  // Asked once the lock is held, so a job is either not started or runs to
  // its end (a connection being shut down still gets the answer of a job that
  // had started).
  if (policy_.Stopping && policy_.Stopping()) {
    jobLock.unlock();
    *failure = TCardJobFailure::kShutDown;
    Log(kNotStartedLine);
  }
  return jobLock;
}

TCardJobFailure TCardJobService::DeviceNotReadyLocked() const {
  if (!policy_.RequireOpenPort) return TCardJobFailure::kNone;
  if (device_ == nullptr) return TCardJobFailure::kNoDevice;
  return device_->IsPortOpen() ? TCardJobFailure::kNone : TCardJobFailure::kPortNotOpen;
}

void TCardJobService::Log(std::string_view text) const {
  if (log_ != nullptr) log_->WriteLine(text);
}

void TCardJobService::LogOutcome(std::string_view text) const {
  if (policy_.LogOutcome) Log(text);
}

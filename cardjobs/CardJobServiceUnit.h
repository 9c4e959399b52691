#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/DateTimeUnit.h"
#include "common/TimedMutexUnit.h"

class TBaseDoorlock;
class TDoorlockRecordManager;
class TLogFile;
class TSysOption;

// Why a card job did not do its work.
enum class TCardJobFailure {
  kNone,           // it did: the card was written, read or erased
  kDeviceRefused,  // the device reported failure (its own log lines say why)
  kNoDevice,       // there is no device
  // A copy card's start could not be looked up in the record store (its line
  // says why): no card was written and nothing was stored.
  kStartTimeNotLookedUp,
  // Not started: DoorlockJobLock() was not free within the front end's wait.
  kBusy,
  // Not started: shut-down had begun when the job got DoorlockJobLock().
  kShutDown,
  // Not started: the encoder's port is not open (TCardJobPolicy::RequireOpenPort).
  kPortNotOpen,
};

// The front end a card job came from (TCardJobPolicy::FrontEnd).
enum class TCardJobFrontEnd {
  kUnnamed,     // a service whose policy names none
  kXml,         // the XML jobs of the PMS listener
  kFias,        // the FIAS link's key records
  kTestWindow,  // the door-lock test window
};

// How an issue's stay becomes the card's validity and the record's stay.
enum class TStayMargins {
  kDelayMinutes,  // check-in moved back by DelayMinutes, check-out on by DelayMinutes2
  kFinal,         // both used as given
};

// One card to issue: the guest, the room, the stay and the kind of card.
// Texts are UTF-8.
struct TCardIssue {
  std::string RegisterId{};
  std::string BuildingCode{};
  std::string FloorCode{};
  std::string RoomNo{};
  std::string GuestName{};
  TDateTime CheckInTime = 0;
  TDateTime CheckOutTime = 0;
  bool IsCopy = false;  // another card for the room's current stay
  TStayMargins Margins = TStayMargins::kFinal;
  // After a failed write the card number recorded and returned is the one the
  // device left, normally 0; set, it is 0 whatever the device left.
  bool ZeroCardNoUnlessWritten = false;
};

struct TCardIssueResult {
  bool Written = false;
  TCardJobFailure Failure = TCardJobFailure::kNone;
  int64_t CardNo = 0;  // the new card's number (see ZeroCardNoUnlessWritten)
  // The issue number within its start hour that the card was written with:
  // only when it was written and the device tells it. A copy card shares the
  // new card's number but not this.
  std::optional<int32_t> IssueNumber{};
  bool RoomTimeStored = false;  // the room's start time was stored by this job
  bool RecordAdded = false;     // the issued-card record was stored
};

struct TCardReadResult {
  bool Read = false;
  TCardJobFailure Failure = TCardJobFailure::kNone;
  int64_t CardNo = 0;  // the card's number; 0 unless it was read
  // The lock-number text as the encoder read it: only when the card was read
  // and the device tells it.
  std::optional<std::string> LockNo{};
};

struct TCardEraseResult {
  bool Erased = false;
  TCardJobFailure Failure = TCardJobFailure::kNone;
};

// What a front end asks of every job it runs through one service.
struct TCardJobPolicy {
  // How long a job waits for DoorlockJobLock(); nullopt: until it is free.
  std::optional<std::chrono::milliseconds> MaxWait{};
  // Asked once a job holds DoorlockJobLock(): true means shut-down has begun
  // and the job is not started. Unset: never.
  std::function<bool()> Stopping{};
  // Each job ends with its outcome line: "房间(<RoomNo>)发卡成功" or
  // "房间(<RoomNo>)发卡失败", "读卡成功，卡号为：<CardNo>" or "读卡失败",
  // "注销卡成功" or "注销卡失败".
  bool LogOutcome = true;
  // Set: a job whose device is missing (kNoDevice) or whose encoder port is
  // not open (kPortNotOpen) is not started, so it neither stores a room time
  // nor a record nor moves the issue counter; asked once the job holds
  // DoorlockJobLock(), so the test window cannot close the port in between.
  // Unset: such a job runs and fails at the device, as the XML jobs do.
  bool RequireOpenPort = false;
  // Who runs the jobs, as the process-wide card-job observer is told it
  // (cardjobs/CardJobObserverUnit.h).
  TCardJobFrontEnd FrontEnd = TCardJobFrontEnd::kUnnamed;
};

// The card jobs of every front end (the PMS protocols, the door-lock test
// window): issue a guest card under the card-issue rules, read the card on the
// encoder, erase it. Works on the device, record store, log and settings it is
// given; any of them may be null (no device: every job fails with kNoDevice; no
// store: nothing is read or stored; no log: no line; no settings: their
// defaults). Settings are read once at the start of each issue.
//
// Threads: a service may be used from any thread; its jobs run one at a time
// in the whole process, each holding DoorlockJobLock() for exactly what it
// covers: an issue for its start-time choice, its device write and its store
// steps; a read or an erase for its device call. Building the request before
// and the outcome line after run outside it. Lock order: DoorlockJobLock(),
// then the device's lock or the record store's lock (inside their calls, never
// both at once), then the settings-file and log locks.
//
// Failures come back in the result. A job not started (kBusy, kShutDown, and
// with RequireOpenPort kNoDevice and kPortNotOpen) touches neither the device's
// card operations nor the store and writes no outcome line; one not started
// because shut-down began writes "接口监听服务器正在停止，本次操作未执行".
// An exception from the device (the encoder driver cannot save its issue
// counter) or the store passes to the caller after DoorlockJobLock() is
// released; the job then writes no outcome line.
//
// Every job, started or not, ends by telling the process-wide card-job
// observer (CardJobObserver()) its outcome once, after DoorlockJobLock() is
// released, on the job's thread; a job that throws tells it before the
// exception passes on.
class TCardJobService {
 public:
  TCardJobService(TBaseDoorlock* device, TDoorlockRecordManager* store, const TLogFile* log,
                  const TSysOption* settings, TCardJobPolicy policy = {});
  TCardJobService(const TCardJobService&) = delete;
  TCardJobService& operator=(const TCardJobService&) = delete;

  // Writes a guest card for `card` and records it:
  //   the stay: as given, or with the DelayMinutes margins;
  //   the start (cardjobs/CardStartTimeUnit.h): the check-in, or with
  //     UseNativeDoorlockDb now less DelayMinutes (a new card) or the room's
  //     stored start (a copy card; a room without one gets a fresh start that
  //     is stored at once, before the write);
  //   the device writes from the start to the check-out;
  //   then, written or not, the room keeps the start of a written new card
  //     (UseNativeDoorlockDb) and the issued-card record is added
  //     (SaveDoorlockRecord), both under the room key BuildingCode + FloorCode +
  //     RoomNo.
  // A copy card whose start could not be looked up is not written and nothing
  // is stored (kStartTimeNotLookedUp).
  TCardIssueResult Issue(const TCardIssue& card);
  // Reads the card on the encoder: its number and the lock-number text.
  TCardReadResult Read();
  // Erases the card on the encoder.
  TCardEraseResult Erase();

 private:
  // DoorlockJobLock() as the policy asks; not owned (and *failure set to
  // kBusy or kShutDown) when the job must not start.
  std::unique_lock<TTimedMutex> TakeJobLock(TCardJobFailure* failure) const;
  // With RequireOpenPort: kNoDevice or kPortNotOpen when the job must not
  // start; otherwise kNone. REQUIRES: DoorlockJobLock() held.
  TCardJobFailure DeviceNotReadyLocked() const;
  void Log(std::string_view text) const;
  void LogOutcome(std::string_view text) const;

  TBaseDoorlock* const device_;
  TDoorlockRecordManager* const store_;
  const TLogFile* const log_;
  const TSysOption* const settings_;
  const TCardJobPolicy policy_;
};

#include "records/DoorlockRecordManagerUnit.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "records/PostgresRecordStoreUnit.h"
#include "records/RecordStoreUnit.h"
#include "records/SqliteRecordStoreUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

constexpr std::string_view kNewRoomLine = "新建房间";
// The Option.ini key that puts the store on a PostgreSQL server.
constexpr std::string_view kRecordStoreKey = "RecordStore";
// The line of an operation on a store that cannot be set up: what it lost.
std::string NotUsableLine(std::string_view prefix, std::string_view RoomNo,
                          std::string_view suffix) {
  return std::string("记录库无法使用，").append(prefix).append(RoomNo).append(suffix);
}

// For a failure that carries no message of its own.
constexpr std::string_view kUnknownError = "Unknown error";
// The codes of the manager's own read failures.
constexpr int kStoreClosed = -110;
constexpr int kUnknownFailure = -111;

// An error becomes exactly one log line, whatever its text holds.
std::string OneLine(std::string_view text) {
  std::string line(text);
  for (char& c : line) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return line;
}

// The log never throws into the store; a line that cannot be written is lost.
void WriteLogLine(const TLogFile* log, std::string_view text) noexcept {
  if (log == nullptr) return;
  try {
    log->WriteLine(text);
  } catch (...) {
  }
}

void LogError(const TLogFile* log, std::string_view message) noexcept {
  try {
    WriteLogLine(log, OneLine(message));
  } catch (...) {
  }
}

}  // namespace

TDoorlockRecordManager::TDoorlockRecordManager(std::filesystem::path databaseFile,
                                               const TLogFile* log)
    : DatabaseFile(std::move(databaseFile)), log_(log) {}

TDoorlockRecordManager::TDoorlockRecordManager(std::unique_ptr<TRecordStore> store,
                                               const TLogFile* log)
    : log_(log), store_(std::move(store)) {}

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

std::unique_lock<std::mutex> TDoorlockRecordManager::LockForJob() {
  jobsWaiting_.fetch_add(1);
  // Counted down once the lock is held, or when taking it failed.
  struct TArrived {
    std::atomic<int>& Waiting;
    ~TArrived() { Waiting.fetch_sub(1); }
  } arrived{jobsWaiting_};
  return std::unique_lock<std::mutex>(mu_);
}

template <typename TBody>
void TDoorlockRecordManager::RunLocked(TLoss loss, std::string_view RoomNo, TBody&& body) noexcept {
  try {
    const TJobTurn turn(*this);  // declared first: the reads look again after the unlock
    const std::unique_lock<std::mutex> lock = LockForJob();
    if (closed_) return;
    try {
      if (ReadyLocked(loss, RoomNo)) body();
    } catch (const std::exception& e) {
      LogError(log_, e.what());
    } catch (...) {
      LogError(log_, kUnknownError);
    }
  } catch (const std::exception& e) {  // the lock itself could not be taken
    LogError(log_, e.what());
  }
}

template <typename TBody>
TStatus TDoorlockRecordManager::ReadLocked(TBody&& body) noexcept {
  try {
    std::unique_lock<std::mutex> lock(mu_);
    // A card job waiting for the store goes first.
    readTurn_.wait(lock, [this] { return jobsWaiting_.load() == 0; });
    if (closed_) return TStatus::Error(kStoreClosed, "the record store is closed");
    if (store_ == nullptr) store_ = std::make_unique<TSqliteRecordStore>(DatabaseFile);
    const TStatus opened = store_->Open();
    if (!opened.IsOk()) return opened;
    notSetUpLogged_ = false;
    return body();
  } catch (const std::exception& e) {
    return TStatus::Error(kUnknownFailure, OneLine(e.what()));
  }
}

bool TDoorlockRecordManager::ReadyLocked(TLoss loss, std::string_view RoomNo) {
  if (store_ == nullptr) store_ = std::make_unique<TSqliteRecordStore>(DatabaseFile);
  const TStatus status = store_->Open();
  if (status.Code() != kRecordStoreNotSetUp) {
    if (status.IsOk()) notSetUpLogged_ = false;
    return OkLocked(TStoreStep::kOpen, status);
  }
  TellStoreStep(TStoreStep::kOpen, false);
  // Said in full once (at start-up, or when it broke); then each operation
  // names what it lost.
  if (!notSetUpLogged_) LogError(log_, status.Message());
  notSetUpLogged_ = true;
  switch (loss) {
    case TLoss::kNothing:
      break;
    case TLoss::kLookUp:
      LogError(log_, NotUsableLine("未能读取房间", RoomNo, "的入住时间"));
      break;
    case TLoss::kRoomTime:
      LogError(log_, NotUsableLine("房间", RoomNo, "的入住时间未保存"));
      break;
    case TLoss::kRecord:
      LogError(log_, NotUsableLine("房间", RoomNo, "的发卡记录未保存"));
      break;
    case TLoss::kRoomTimeAndRecord:
      LogError(log_, NotUsableLine("房间", RoomNo, "的入住时间和发卡记录未保存"));
      break;
  }
  return false;
}

bool TDoorlockRecordManager::OkLocked(TStoreStep step, const TStatus& status) {
  TellStoreStep(step, status.IsOk());
  if (!status.IsOk()) LogError(log_, status.Message());
  return status.IsOk();
}

void TDoorlockRecordManager::LogNewRoomLocked(std::string_view RoomNo) const noexcept {
  try {
    WriteLogLine(log_, std::string(kNewRoomLine).append(RoomNo));
  } catch (...) {  // the line could not be formed: it is lost like any unwritable line
  }
}

void TDoorlockRecordManager::Open() {
  RunLocked(TLoss::kNothing, {}, [] {});
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
  return LookUpLastCheckInTime(RoomNo).value_or(0);
}

std::optional<TDateTime> TDoorlockRecordManager::LookUpLastCheckInTime(const std::string& RoomNo) {
  std::optional<TDateTime> time;
  RunLocked(TLoss::kLookUp, RoomNo, [&] {
    TDateTime stored = 0;
    if (OkLocked(TStoreStep::kLookUp, store_->SelectLastCheckInTime(RoomNo, &stored)))
      time = stored;
  });
  return time;
}

void TDoorlockRecordManager::SetLastCheckInTime(const std::string& RoomNo,
                                                TDateTime LastCheckInTime) {
  RunLocked(TLoss::kRoomTime, RoomNo, [&] {
    bool inserted = false;
    if (OkLocked(TStoreStep::kRoomTime,
                 store_->StoreLastCheckInTime(RoomNo, LastCheckInTime, &inserted)) &&
        inserted) {
      LogNewRoomLocked(RoomNo);
    }
  });
}

TAddRoomResult TDoorlockRecordManager::AddRoom(const std::string& RoomNo,
                                               TDateTime LastCheckInTime) {
  TAddRoomResult result = TAddRoomResult::kFailed;
  RunLocked(TLoss::kRoomTime, RoomNo, [&] {
    bool inserted = false;
    if (!OkLocked(TStoreStep::kAddRoom, store_->InsertRoom(RoomNo, LastCheckInTime, &inserted)))
      return;
    result = inserted ? TAddRoomResult::kAdded : TAddRoomResult::kAlreadyStored;
    if (inserted) LogNewRoomLocked(RoomNo);
  });
  return result;
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
  RunLocked(TLoss::kRecord, RoomNo, [&] {
    const TIssueCardRecord record{.RegisterId = RegisterId,
                                  .CardNo = CardNo,
                                  .RoomNo = RoomNo,
                                  .CardType = CardType,
                                  .LastCheckInTime = LastCheckInTime,
                                  .CheckInTime = CheckInTime,
                                  .CheckOutTime = CheckOutTime,
                                  .IsCopy = IsCopy,
                                  .GuestName = GuestName,
                                  .OpratingTime = OpratingTime};
    (void)OkLocked(TStoreStep::kRecord, store_->InsertIssueCardRecord(record));
  });
}

// One card issue's steps in the store, run under mu_: the room's start time
// and the record, as one group (one synced commit) when both are stored. It
// owns what the steps have stored so far, whether "新建房间" is still owed,
// and how the group ends: committed, lost (the room step stored again on its
// own) or undone by a failed commit.
class TDoorlockRecordManager::TCardIssueSteps {
 public:
  TCardIssueSteps(TDoorlockRecordManager& manager, const TCardIssueOutcome& outcome)
      : manager_(manager),
        outcome_(outcome),
        record_(outcome.Record),
        grouped_(outcome.StoreRoomTime && outcome.AddRecord) {}

  // Begins the group when there is one. False when it could not begin: each
  // step would have waited for the same lock (or met the same fault) on its
  // own, so each fails with its line, after one wait.
  bool Begin() {
    if (!grouped_) return true;
    const TStatus begun = manager_.store_->BeginGroup();
    TellStoreStep(TStoreStep::kGroup, begun.IsOk());
    if (begun.IsOk()) return true;
    LogError(manager_.log_, begun.Message());
    LogError(manager_.log_, begun.Message());
    return false;
  }

  void StoreRoomTime() {
    if (!outcome_.StoreRoomTime) return;
    roomStored_ = manager_.OkLocked(
        TStoreStep::kRoomTime,
        manager_.store_->StoreLastCheckInTime(record_.RoomNo, record_.LastCheckInTime, &newRoom_));
  }

  // A failed room step may have closed the connection: the record is still
  // tried, on a connection opened again if need be.
  void AddRecord() {
    if (!outcome_.AddRecord) return;
    if (outcome_.StoreRoomTime && !roomStored_ && !manager_.ReadyLocked()) return;
    const TStatus added = manager_.store_->InsertIssueCardRecord(record_);
    recordStored_ = added.IsOk();
    TellStoreStep(TStoreStep::kRecord, recordStored_);
    if (!recordStored_) {
      LogNewRoom();
      LogError(manager_.log_, added.Message());
    }
  }

  // Ends the group and says what is durable.
  TCardIssueStored Finish() {
    if (!grouped_) {
      LogNewRoom();
      return {.RoomTime = roomStored_, .Record = recordStored_};
    }
    if (manager_.store_->GroupLost()) {
      (void)manager_.store_->CommitGroup();  // ends the group; nothing is left to commit
      // The failed record took the room's row along. The card was written
      // with that start time, so the room step is done again, on its own; the
      // record is not.
      return {.RoomTime = StoreRoomTimeAlone(), .Record = false};
    }
    const TStatus committed = manager_.store_->CommitGroup();
    TellStoreStep(TStoreStep::kGroup, committed.IsOk());
    if (committed.IsOk()) {
      LogNewRoom();
      return {.RoomTime = roomStored_, .Record = recordStored_};
    }
    // The commit undid both rows: each step that had succeeded fails with
    // the commit's line, as it would have failed committing on its own.
    if (roomStored_) LogError(manager_.log_, committed.Message());
    if (recordStored_) LogError(manager_.log_, committed.Message());
    return {};
  }

 private:
  // "新建房间" follows the room's insert before any later line; inside a
  // group that commits, it waits for the commit, as no line comes between.
  void LogNewRoom() {
    if (newRoom_ && !newRoomLogged_) manager_.LogNewRoomLocked(record_.RoomNo);
    newRoomLogged_ = newRoomLogged_ || newRoom_;
  }

  bool StoreRoomTimeAlone() {
    if (!roomStored_ || !manager_.ReadyLocked()) return false;
    bool inserted = false;
    if (!manager_.OkLocked(TStoreStep::kRoomTime,
                           manager_.store_->StoreLastCheckInTime(
                               record_.RoomNo, record_.LastCheckInTime, &inserted))) {
      return false;
    }
    newRoom_ = newRoom_ || inserted;
    LogNewRoom();
    return true;
  }

  TDoorlockRecordManager& manager_;
  const TCardIssueOutcome& outcome_;
  const TIssueCardRecord& record_;
  const bool grouped_;
  bool roomStored_ = false;
  bool recordStored_ = false;
  bool newRoom_ = false;        // the room step inserted the room's row
  bool newRoomLogged_ = false;  // "新建房间" is written
};

TCardIssueStored TDoorlockRecordManager::RecordCardIssue(const TCardIssueOutcome& outcome) {
  const TLoss loss = !outcome.AddRecord      ? TLoss::kRoomTime
                     : outcome.StoreRoomTime ? TLoss::kRoomTimeAndRecord
                                             : TLoss::kRecord;
  TCardIssueStored stored;
  RunLocked(loss, outcome.Record.RoomNo, [&] {
    TCardIssueSteps steps(*this, outcome);
    if (!steps.Begin()) return;
    steps.StoreRoomTime();
    steps.AddRecord();
    stored = steps.Finish();
  });
  return stored;
}

void TDoorlockRecordManager::CreateHistoryIndexes() {
  bool opened = false;
  const TStatus status = ReadLocked([&] {
    opened = true;
    return store_->CreateHistoryIndexes();
  });
  // A store that cannot be opened was named by Open() just before: the
  // indexes then wait for the next start, with no second line.
  if (opened && !status.IsOk()) LogError(log_, status.Message());
}

TStatus TDoorlockRecordManager::CountIssueCardRecords(const TIssueRecordFilter& filter,
                                                      int64_t* count) {
  *count = 0;
  return ReadLocked([&] { return store_->CountIssueCardRecords(filter, count); });
}

TStatus TDoorlockRecordManager::ReadIssueCardRecords(const TIssueRecordFilter& filter,
                                                     const TIssueRecordPosition* after, int limit,
                                                     std::vector<TIssueCardRow>* rows) {
  rows->clear();
  return ReadLocked([&] { return store_->SelectIssueCardRecords(filter, after, limit, rows); });
}

void TDoorlockRecordManager::Close() {
  try {
    const TJobTurn turn(*this);
    const std::unique_lock<std::mutex> lock = LockForJob();
    closed_ = true;
    if (store_ != nullptr) store_->Close();
  } catch (...) {  // only taking the lock can fail; nothing is logged after Close
  }
}

std::string ConfiguredRecordStore(const std::filesystem::path& applicationDir) {
  return TProfileFile(applicationDir / "Option.ini")
      .Read()
      .ReadString(kDoorlockOptionSection, kRecordStoreKey, "");
}

void StartRecordStore(const std::filesystem::path& applicationDir, const TLogFile* log) {
  try {
    // Absent or empty: the local file. A configured server is used even when it
    // is down or the string is refused, so that no desk splits the records.
    const std::string connection = ConfiguredRecordStore(applicationDir);
    std::unique_ptr<TDoorlockRecordManager> manager =
        connection.empty()
            ? std::make_unique<TDoorlockRecordManager>(applicationDir / "Client.db", log)
            : std::make_unique<TDoorlockRecordManager>(
                  std::make_unique<TPostgresRecordStore>(connection), log);
    // Never freed: a connection thread left behind at shut-down may still call
    // it, and the process ends with _exit.
    DoorlockRecordManager = manager.release();
    DoorlockRecordManager->Open();
    // Before the listener starts, so no PMS job waits for an index build.
    DoorlockRecordManager->CreateHistoryIndexes();
  } catch (const std::exception& e) {
    LogError(log, e.what());
  }
}

void ShutdownRecordStore() {
  if (DoorlockRecordManager != nullptr) DoorlockRecordManager->Close();
}

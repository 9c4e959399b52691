#include "records/DoorlockRecordManagerUnit.h"

#include <exception>
#include <utility>

#include "records/RecordStoreUnit.h"
#include "records/SqliteRecordStoreUnit.h"
#include "settings/LogFileUnit.h"

TDoorlockRecordManager* DoorlockRecordManager = nullptr;

namespace {

constexpr std::string_view kNewRoomLine = "新建房间";
// For a failure that carries no message of its own.
constexpr std::string_view kUnknownError = "Unknown error";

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

TDoorlockRecordManager::~TDoorlockRecordManager() = default;

template <typename TBody>
void TDoorlockRecordManager::RunLocked(TBody&& body) noexcept {
  try {
    std::scoped_lock lock(mu_);
    if (closed_) return;
    try {
      if (ReadyLocked()) body();
    } catch (const std::exception& e) {
      LogError(log_, e.what());
    } catch (...) {
      LogError(log_, kUnknownError);
    }
  } catch (const std::exception& e) {  // the lock itself could not be taken
    LogError(log_, e.what());
  }
}

bool TDoorlockRecordManager::ReadyLocked() {
  if (store_ == nullptr) store_ = std::make_unique<TSqliteRecordStore>(DatabaseFile);
  return OkLocked(store_->Open());
}

bool TDoorlockRecordManager::OkLocked(const TStatus& status) {
  if (!status.IsOk()) LogError(log_, status.Message());
  return status.IsOk();
}

void TDoorlockRecordManager::LogLocked(std::string_view text) const noexcept {
  WriteLogLine(log_, text);
}

void TDoorlockRecordManager::Open() {
  RunLocked([] {});
}

TDateTime TDoorlockRecordManager::GetLastCheckInTime(const std::string& RoomNo) {
  TDateTime time = 0;
  RunLocked([&] {
    TDateTime stored = 0;
    if (OkLocked(store_->SelectLastCheckInTime(RoomNo, &stored))) time = stored;
  });
  return time;
}

void TDoorlockRecordManager::SetLastCheckInTime(const std::string& RoomNo,
                                                TDateTime LastCheckInTime) {
  RunLocked([&] {
    int64_t changedRows = 0;
    // A failed update ends here: no insert is tried.
    if (!OkLocked(store_->UpdateLastCheckInTime(RoomNo, LastCheckInTime, &changedRows))) return;
    if (changedRows == 0) AddRoomLocked(RoomNo, LastCheckInTime);
  });
}

void TDoorlockRecordManager::AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime) {
  RunLocked([&] { AddRoomLocked(RoomNo, LastCheckInTime); });
}

void TDoorlockRecordManager::AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime) {
  if (!OkLocked(store_->InsertRoom(RoomNo, LastCheckInTime))) return;
  LogLocked(std::string(kNewRoomLine) + RoomNo);
}

void TDoorlockRecordManager::AddIssueCardRecord(
    const std::string& RegisterId, const std::string& CardNo, const std::string& RoomNo,
    int32_t CardType, TDateTime LastCheckInTime, TDateTime CheckInTime, TDateTime CheckOutTime,
    bool IsCopy, const std::string& GuestName, TDateTime OpratingTime) {
  RunLocked([&] {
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
    (void)OkLocked(store_->InsertIssueCardRecord(record));
  });
}

void TDoorlockRecordManager::Close() {
  try {
    std::scoped_lock lock(mu_);
    closed_ = true;
    if (store_ != nullptr) store_->Close();
  } catch (...) {  // only taking the lock can fail; nothing is logged after Close
  }
}

void StartRecordStore(const std::filesystem::path& applicationDir, const TLogFile* log) {
  try {
    // Never freed: a connection thread left behind at shut-down may still call
    // it, and the process ends with _exit.
    DoorlockRecordManager =
        std::make_unique<TDoorlockRecordManager>(applicationDir / "Client.db", log).release();
    DoorlockRecordManager->Open();
  } catch (const std::exception& e) {
    LogError(log, e.what());
  }
}

void ShutdownRecordStore() {
  if (DoorlockRecordManager != nullptr) DoorlockRecordManager->Close();
}

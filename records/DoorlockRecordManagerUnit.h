#pragma once
// PUBLIC API FIXED FOR OTHER MODULES -- the records helper fills in the private
// part and the implementation; callers (protocol handler, test window, start-up)
// use exactly these declarations.

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/DateTimeUnit.h"

class TLogFile;

// Keeps rooms (T_Room) and issued cards (T_IssueCardRecord) in Client.db.
// Thread-safe: each public operation holds the store's own lock for its whole
// run (SetLastCheckInTime together with the AddRoom it may make); while holding
// it the store calls nothing but the log. Callers holding DoorlockJobLock take
// it first. Nothing throws and nothing reports failure to the caller: every
// error is written to the log as one line with the engine's message.
class TDoorlockRecordManager {
 public:
  // `log` receives the store's lines and must outlive the store.
  TDoorlockRecordManager(std::filesystem::path databaseFile, const TLogFile* log);
  ~TDoorlockRecordManager();
  TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
  TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

  const std::filesystem::path DatabaseFile;

  // Opens the database (creating the file and tables when missing). A failure
  // is logged; later operations try to open again.
  void Open();

  // The room's stored LastCheckInTime, or 0 (no row, empty value, or failure).
  TDateTime GetLastCheckInTime(const std::string& RoomNo);
  // Stores the time for every row of the room; inserts through AddRoom when no row changed.
  void SetLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
  // Inserts a room row, then logs "新建房间" + RoomNo.
  void AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
  // Inserts one issued-card record with exactly these values.
  void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                          const std::string& RoomNo, int32_t CardType,
                          TDateTime LastCheckInTime, TDateTime CheckInTime,
                          TDateTime CheckOutTime, bool IsCopy, const std::string& GuestName,
                          TDateTime OpratingTime);
};

// The process-wide store; set at start-up (also when opening failed), never
// freed while a connection thread may run.
extern TDoorlockRecordManager* DoorlockRecordManager;

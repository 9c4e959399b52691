#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/DateTimeUnit.h"
#include "common/StatusUnit.h"

class TLogFile;
class TRecordStore;

// Keeps rooms (T_Room) and issued cards (T_IssueCardRecord) in Client.db.
// Thread-safe: each public operation holds the store's own lock for its whole
// run (SetLastCheckInTime together with the AddRoom it may make); while holding
// it the store calls nothing but the log. Callers holding DoorlockJobLock take
// it first. Nothing throws and nothing reports failure to the caller: every
// error is written to the log as one line with the engine's message.
//
// The database is one SQLite file with a rollback journal and full sync: a
// record added is on disk when the call returns. A file locked by another
// program is waited for at most 2000 ms, then the operation logs "database is
// locked" and returns. A database that cannot be used (missing folder,
// read-only, not a database, replaced by another file, a table dropped) is
// opened again by the next operation, so putting a good file in place heals
// the store without a restart.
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
                          const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                          TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                          const std::string& GuestName, TDateTime OpratingTime);

  // Closes the database for good. Later calls do nothing, log nothing and
  // return 0; safe while other threads still call the store.
  void Close();

 private:
  // Takes mu_ and, unless closed, opens the store and runs `body`; an exception
  // from either is logged. Defined in the .cpp, the only place that uses it.
  template <typename TBody>
  void RunLocked(TBody&& body) noexcept;
  // Creates the backend when needed and makes it ready; logs a failure.
  [[nodiscard]] bool ReadyLocked();                    // REQUIRES: mu_ held.
  [[nodiscard]] bool OkLocked(const TStatus& status);  // REQUIRES: mu_ held. Logs a failure.
  void AddRoomLocked(const std::string& RoomNo, TDateTime LastCheckInTime);  // REQUIRES: mu_ held.
  void LogLocked(std::string_view text) const noexcept;                      // REQUIRES: mu_ held.

  const TLogFile* const log_;
  std::mutex mu_;                        // The store's lock; only the log lock is taken inside it.
  bool closed_ = false;                  // Guarded by mu_.
  std::unique_ptr<TRecordStore> store_;  // Guarded by mu_.
};

// The process-wide store; set at start-up (also when opening failed), never
// freed while a connection thread may run.
extern TDoorlockRecordManager* DoorlockRecordManager;

// Start-up: creates the store for <applicationDir>/Client.db, sets
// DoorlockRecordManager and opens the database. A failure is logged to `log`
// (which must outlive the store) and start-up goes on. Call once.
void StartRecordStore(const std::filesystem::path& applicationDir, const TLogFile* log);

// Shut-down: closes the store for good. The object stays allocated (the process
// ends with _exit), so a connection thread left behind never touches freed memory.
void ShutdownRecordStore();

#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeUnit.h"
#include "common/StatusUnit.h"
#include "records/RecordStoreUnit.h"
#include "records/StoreStepObserverUnit.h"

class TLogFile;
class TRecordStore;

// What AddRoom did.
enum class TAddRoomResult {
  kAdded,          // the row was inserted (and "新建房间" logged)
  kAlreadyStored,  // the store keeps room keys unique and another caller stored the key first
  kFailed,         // the store failed; the failure is logged
};

// What the store keeps after a card was written: the last two steps of a
// card issue, by the PMS or by hand.
struct TCardIssueOutcome {
  bool StoreRoomTime = false;  // a new card was written: the room keeps its start time
  bool AddRecord = false;      // the issued-card record is kept
  // The card's values; the room key and the start time written on the card
  // are its RoomNo and LastCheckInTime.
  TIssueCardRecord Record;
};

// What RecordCardIssue stored: each step that is durable when it returns.
struct TCardIssueStored {
  bool RoomTime = false;  // the room holds the card's start time
  bool Record = false;    // the issued-card record was added
  bool operator==(const TCardIssueStored&) const = default;
};

// Keeps rooms (T_Room) and issued cards (T_IssueCardRecord) for the card jobs
// (cardjobs/), which never learn which back end holds them.
// Thread-safe: each public operation holds the store's own lock for its whole
// run (SetLastCheckInTime together with the insert it may make); while holding
// it the store calls nothing but the log and its back end. Callers holding
// DoorlockJobLock take it first. Nothing throws, and only the results of
// LookUpLastCheckInTime and AddRoom tell a failure apart: every error is
// written to the log as one line with the engine's message. The history reads
// are the exception: they return their failure to the caller, who shows it.
//
// Every back end heals without a restart: a database that cannot be used is
// opened again by the next operation. On a store that keeps room keys unique
// (PostgreSQL) SetLastCheckInTime stores its time whether or not another desk
// stored the room first, and AddRoom never replaces a time another desk
// stored. Each step's end is told to the process-wide step observer
// (records/StoreStepObserverUnit.h). Rules: docs/reference.md, "The record stores".
class TDoorlockRecordManager {
 public:
  // The SQLite store in `databaseFile`. `log` receives the store's lines and
  // must outlive the store.
  TDoorlockRecordManager(std::filesystem::path databaseFile, const TLogFile* log);
  // The store on `store` (not null); DatabaseFile is empty.
  TDoorlockRecordManager(std::unique_ptr<TRecordStore> store, const TLogFile* log);
  ~TDoorlockRecordManager();
  TDoorlockRecordManager(const TDoorlockRecordManager&) = delete;
  TDoorlockRecordManager& operator=(const TDoorlockRecordManager&) = delete;

  // The SQLite file; empty when the store is on a server.
  const std::filesystem::path DatabaseFile;

  // Opens the database (creating the file and tables when missing). A failure
  // is logged; later operations try to open again.
  void Open();

  // The room's stored LastCheckInTime, or 0 (no row, empty value, or failure).
  TDateTime GetLastCheckInTime(const std::string& RoomNo);
  // The same look-up, telling a failure apart: the stored time, 0 when the
  // room has no row or an empty value, nullopt when the look-up itself failed
  // (the failure is logged; also after Close, which logs nothing).
  std::optional<TDateTime> LookUpLastCheckInTime(const std::string& RoomNo);
  // Stores the time for every row of the room; when the room was not stored,
  // inserts it and logs "新建房间" + RoomNo.
  void SetLastCheckInTime(const std::string& RoomNo, TDateTime LastCheckInTime);
  // Inserts a room row, then logs "新建房间" + RoomNo. On a store that keeps
  // room keys unique, a key already stored keeps its time, nothing is logged
  // and the result is kAlreadyStored.
  TAddRoomResult AddRoom(const std::string& RoomNo, TDateTime LastCheckInTime);
  // Inserts one issued-card record with exactly these values.
  void AddIssueCardRecord(const std::string& RegisterId, const std::string& CardNo,
                          const std::string& RoomNo, int32_t CardType, TDateTime LastCheckInTime,
                          TDateTime CheckInTime, TDateTime CheckOutTime, bool IsCopy,
                          const std::string& GuestName, TDateTime OpratingTime);

  // The store's steps after a card write, in order: SetLastCheckInTime of the
  // room when StoreRoomTime is set, then AddIssueCardRecord when AddRecord is
  // set. On SQLite both rows go to disk in one synced commit (a card issue then
  // costs one commit, not two); both are on disk when the call returns, and a
  // crash leaves both or neither. Each step still fails on its own, its line
  // logged once and nothing tried again:
  //   a failed record leaves the room's time stored (after a record insert
  //   whose error ends the transaction, by closing the connection or by the
  //   engine's rollback, the room step is done once more, alone);
  //   "新建房间" comes once the room's row is in, before any line of the record;
  //   a database locked by another program is waited for once, then each step
  //   fails with "database is locked", neither tried;
  //   a commit that fails undoes both, and each step that had succeeded fails
  //   with the commit's line.
  // Returns the steps that were stored (none after Close).
  TCardIssueStored RecordCardIssue(const TCardIssueOutcome& outcome);

  // Start-up, before the listener starts: creates the indexes that the
  // history reads need, where they are missing. A failure is logged as one
  // line (the reads still work, only slower); nothing else calls it.
  void CreateHistoryIndexes();

  // The issued-card history, for the records window and vesk-records: each
  // call is one statement, holding the store's lock for that statement only
  // and never DoorlockJobLock. A read gives way to every other operation
  // waiting for the store's lock, so a card job waits at most for the one
  // statement under way, however fast the reads follow each other.
  // Failures (the store cannot be opened or read, or is closed) come back to
  // the caller and are not logged.
  //
  // How many records the filter matches.
  [[nodiscard]] TStatus CountIssueCardRecords(const TIssueRecordFilter& filter, int64_t* count);
  // Up to `limit` records the filter matches, newest first (OpratingTime,
  // then the back end's tie-breaker), after `after` (from the newest when
  // null).
  [[nodiscard]] TStatus ReadIssueCardRecords(const TIssueRecordFilter& filter,
                                             const TIssueRecordPosition* after, int limit,
                                             std::vector<TIssueCardRow>* rows);

  // Closes the database for good. Later calls do nothing, log nothing and
  // return 0; safe while other threads still call the store.
  void Close();

 private:
  // What an operation would have read or stored for its room: named in its
  // line when the store cannot be set up.
  enum class TLoss { kNothing, kLookUp, kRoomTime, kRecord, kRoomTimeAndRecord };

  // One card issue's group of store steps (RecordCardIssue); in the .cpp.
  class TCardIssueSteps;

  // Takes mu_ and, unless closed, opens the store and runs `body`; an exception
  // from either is logged. Defined in the .cpp, the only place that uses it.
  template <typename TBody>
  void RunLocked(TLoss loss, std::string_view RoomNo, TBody&& body) noexcept;
  // Takes mu_ once no other operation waits for it, opens the store and
  // returns what `body` returns; a failure to open, a closed store or an
  // exception comes back as the status, unlogged.
  template <typename TBody>
  TStatus ReadLocked(TBody&& body) noexcept;
  // Creates the backend when needed and makes it ready; logs a failure. A store
  // that cannot be set up logs why once, then the loss of each operation.
  [[nodiscard]] bool ReadyLocked(TLoss loss = TLoss::kNothing,
                                 std::string_view RoomNo = {});  // REQUIRES: mu_ held.
  // Logs a failure and tells the step observer how `step` ended.
  [[nodiscard]] bool OkLocked(TStoreStep step, const TStatus& status);  // REQUIRES: mu_ held.
  void LogNewRoomLocked(std::string_view RoomNo) const noexcept;        // REQUIRES: mu_ held.

  // Takes mu_ for an operation other than a history read, counted in
  // jobsWaiting_ until it has it.
  std::unique_lock<std::mutex> LockForJob();
  // Lets the reads waiting for their turn look again when it goes.
  struct TJobTurn {
    TDoorlockRecordManager& Store;
    ~TJobTurn() { Store.readTurn_.notify_all(); }
  };

  const TLogFile* const log_;
  std::mutex mu_;  // The store's lock; only the log lock is taken inside it.
  // Operations other than history reads waiting for mu_; a read waits on
  // readTurn_ (with mu_) until there are none.
  std::atomic<int> jobsWaiting_{0};
  std::condition_variable readTurn_;
  bool closed_ = false;                  // Guarded by mu_.
  std::unique_ptr<TRecordStore> store_;  // Guarded by mu_.
  // Why the store cannot be set up was logged, and it has not been ready since.
  bool notSetUpLogged_ = false;  // Guarded by mu_.
};

// The process-wide store; set at start-up (also when opening failed), never
// freed while a connection thread may run.
extern TDoorlockRecordManager* DoorlockRecordManager;

// Start-up: creates the store, sets DoorlockRecordManager, opens the database
// and creates the history's indexes where they are missing (before the
// listener starts, so no job waits for them). The store is
// <applicationDir>/Client.db unless Option.ini beside it names a PostgreSQL
// server in [DoorlockOption] RecordStore (a libpq connection string); a
// configured server is never replaced by the local file, also when it cannot
// be reached or the string is refused. A failure is logged to `log` (which
// must outlive the store) and start-up goes on. Call once.
void StartRecordStore(const std::filesystem::path& applicationDir, const TLogFile* log);

// The libpq connection string that Option.ini in `applicationDir` names in
// [DoorlockOption] RecordStore; empty when the store is Client.db there.
std::string ConfiguredRecordStore(const std::filesystem::path& applicationDir);

// Shut-down: closes the store for good. The object stays allocated (the process
// ends with _exit), so a connection thread left behind never touches freed memory.
void ShutdownRecordStore();

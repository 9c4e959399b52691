#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string_view>

#include <sys/types.h>

#include "records/RecordStoreUnit.h"

struct sqlite3;  // declared only: no sqlite3.h in this header
struct sqlite3_stmt;

// The record store in one SQLite 3 file (Client.db).
// Rules: docs/reference.md, "SQLite (Client.db)".
//
// Rollback journal with synchronous=FULL: every statement is one committed
// transaction that survives a crash or power cut once it returns.
//
// Failures come back with the engine's message. A file locked by another
// program is waited for at most kBusyTimeoutMs, then "database is locked".
// The store heals without a restart: Open() reopens a file that was replaced
// or removed, and an error that leaves the connection unusable closes it, so
// the next Open() starts afresh. Opened for reading only
// (TStoreAccess::kReadOnly), it never creates the file, a table or an index
// and never writes.
//
// Not thread-safe (see TRecordStore).
class TSqliteRecordStore : public TRecordStore {
 public:
  // How long a statement waits for a lock held by another connection.
  static constexpr int kBusyTimeoutMs = 2000;

  explicit TSqliteRecordStore(std::filesystem::path databaseFile,
                              TStoreAccess access = TStoreAccess::kReadWrite);
  ~TSqliteRecordStore() override;
  TSqliteRecordStore(const TSqliteRecordStore&) = delete;
  TSqliteRecordStore& operator=(const TSqliteRecordStore&) = delete;

  [[nodiscard]] TStatus Open() override;
  void Close() override;

  [[nodiscard]] TStatus SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) override;
  // Updates every row of the key; inserts one when none changed. A failed
  // update ends the operation: no insert is tried.
  [[nodiscard]] TStatus StoreLastCheckInTime(std::string_view roomNo, TDateTime time,
                                             bool* inserted) override;
  // Room keys are not unique here: a successful insert always inserts.
  [[nodiscard]] TStatus InsertRoom(std::string_view roomNo, TDateTime time,
                                   bool* inserted) override;
  [[nodiscard]] TStatus InsertIssueCardRecord(const TIssueCardRecord& record) override;
  // One transaction (BEGIN IMMEDIATE ... COMMIT): the rows of a card issue
  // cost one synced commit instead of one each. A failed statement inside is
  // undone alone by the engine, except where the engine rolls the whole
  // transaction back (a full disk, a trigger's RAISE(ROLLBACK)) or the error
  // closes the connection; the group is lost then. A file locked by another
  // program is waited for once, at BEGIN.
  [[nodiscard]] TStatus BeginGroup() override;
  [[nodiscard]] bool GroupLost() const override;
  [[nodiscard]] TStatus CommitGroup() override;

  [[nodiscard]] TStatus CountIssueCardRecords(const TIssueRecordFilter& filter,
                                              int64_t* count) override;
  [[nodiscard]] TStatus SelectIssueCardRecords(const TIssueRecordFilter& filter,
                                               const TIssueRecordPosition* after, int limit,
                                               std::vector<TIssueCardRow>* rows) override;
  // Both indexes in one statement each; a file that refuses them (read-only,
  // locked past the wait) fails with the engine's message.
  [[nodiscard]] TStatus CreateHistoryIndexes() override;

 private:
  // The cached statements, one per operation.
  enum class TStatementKind { kSelectTime, kUpdateTime, kInsertRoom, kInsertRecord, kCount };

  struct TStatementDeleter {
    void operator()(sqlite3_stmt* stmt) const;
  };
  using TStatementPtr = std::unique_ptr<sqlite3_stmt, TStatementDeleter>;

  // The open connection still belongs to the file at the path.
  bool StillOwnsFile() const;
  // Opens the connection and sets up journal, sync, busy timeout and tables.
  [[nodiscard]] TStatus OpenConnection();
  // The cached statement of `kind`, prepared on first use.
  [[nodiscard]] TStatus Statement(TStatementKind kind, sqlite3_stmt** stmt);
  // The failure of the last call on the connection: its code and message.
  TStatus Failure(int rc) const;
  // Closes the connection when `status` means it is no longer usable.
  TStatus Checked(TStatus status);
  [[nodiscard]] TStatus UpdateTime(std::string_view roomNo, TDateTime time, int64_t* changedRows);
  [[nodiscard]] TStatus InsertRoomRow(std::string_view roomNo, TDateTime time);
  // Prepares a history statement (`select` columns and the filter's
  // conditions) and binds the filter's values.
  [[nodiscard]] TStatus PrepareHistory(const std::string& select, const TIssueRecordFilter& filter,
                                       const TIssueRecordPosition* after, const std::string& tail,
                                       TStatementPtr* stmt);

  const std::filesystem::path databaseFile_;
  const TStoreAccess access_;
  sqlite3* db_ = nullptr;  // Owned; closed by Close() or ~.
  // Invariant: every non-null entry was prepared on db_ and is reset between uses.
  std::array<TStatementPtr, static_cast<size_t>(TStatementKind::kCount)> statements_;
  dev_t device_ = 0;  // Identity of the file that db_ has open.
  ino_t inode_ = 0;
  // BeginGroup() succeeded and CommitGroup() has not ended the group yet. The
  // group is still open while the connection that began it is open and in a
  // transaction.
  bool inGroup_ = false;
};

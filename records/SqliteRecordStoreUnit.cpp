#include "records/SqliteRecordStoreUnit.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <utility>

#include <sqlite3.h>
#include <sys/stat.h>

namespace {

// Created when missing. T_Room.RoomNo is not unique: the index only speeds up the look-ups.
constexpr const char* kSchema =
    "create table if not exists T_Room(RoomNo TEXT, LastCheckInTime REAL);"
    "create index if not exists IX_T_Room_RoomNo on T_Room(RoomNo);"
    "create table if not exists T_IssueCardRecord(RegisterId TEXT, CardNo TEXT, RoomNo TEXT,"
    " CardType INTEGER, LastCheckInTime REAL, CheckInTime REAL, CheckOutTime REAL,"
    " IsCopy INTEGER, GuestName TEXT, OpratingTime REAL);";

// The indexes of the history reads: newest first over a date range, and the
// same within a room key's range.
constexpr const char* kHistoryIndexes[] = {
    "create index if not exists IX_T_IssueCardRecord_OpratingTime"
    " on T_IssueCardRecord(OpratingTime)",
    "create index if not exists IX_T_IssueCardRecord_RoomNo_OpratingTime"
    " on T_IssueCardRecord(RoomNo, OpratingTime)",
};

constexpr const char* kHistoryColumns =
    "select RegisterId, CardNo, RoomNo, CardType, LastCheckInTime, CheckInTime, CheckOutTime,"
    " IsCopy, GuestName, OpratingTime, rowid from T_IssueCardRecord";

// The conditions of a history read. Only the shape depends on the filter;
// every value is bound. The room's range is on the column itself (BINARY
// collation: bytes compared as they are), so both indexes serve it. After a
// position the range of times ends there instead of at :To (which it is
// below): with two upper bounds the engine would walk its index from :To down
// to the position on every page.
std::string HistoryConditions(const TIssueRecordFilter& filter, bool hasRoomBound, bool keyset) {
  std::string where = " where OpratingTime >= :From";
  if (keyset) {
    where += " and OpratingTime <= :AfterTime and (OpratingTime < :AfterTime or rowid < :AfterTie)";
  } else {
    where += " and OpratingTime < :To";
  }
  if (!filter.RoomPrefix.empty()) {
    where += " and RoomNo >= :RoomFrom";
    if (hasRoomBound) where += " and RoomNo < :RoomTo";
  }
  return where;
}

// A position counts when it lies below the filter's end; every row the filter
// matches lies below one that does not.
bool IsKeyset(const TIssueRecordFilter& filter, const TIssueRecordPosition* after) {
  return after != nullptr && after->OpratingTime < filter.To;
}

std::string ColumnText(sqlite3_stmt* stmt, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
}

// Rollback journal with synchronous=FULL: a committed record survives a power
// cut, and between statements the store is the one file Client.db.
constexpr const char* kConnectionSetup = "pragma journal_mode=DELETE; pragma synchronous=FULL;";

// Indexed by TStatementKind. Every value is bound by name, never pasted in.
constexpr const char* kStatementTexts[] = {
    "select LastCheckInTime from T_Room where RoomNo=:RoomNo",
    "update T_Room set LastCheckInTime=:LastCheckInTime where RoomNo=:RoomNo",
    "insert into T_Room(RoomNo, LastCheckInTime) Values(:RoomNo, :LastCheckInTime)",
    "insert into T_IssueCardRecord(RegisterId, CardNo, RoomNo, CardType, LastCheckInTime,"
    " CheckInTime, CheckOutTime, IsCopy, GuestName, OpratingTime)\n"
    " Values(:RegisterId, :CardNo, :RoomNo, :CardType, :LastCheckInTime, :CheckInTime,"
    " :CheckOutTime, :IsCopy, :GuestName, :OpratingTime)",
};

// Resets a cached statement and drops its bindings when the operation leaves,
// so it holds no lock on the file and no pointer into the caller's texts.
class TResetOnExit {
 public:
  explicit TResetOnExit(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~TResetOnExit() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  TResetOnExit(const TResetOnExit&) = delete;
  TResetOnExit& operator=(const TResetOnExit&) = delete;

 private:
  sqlite3_stmt* stmt_;
};

int ParameterIndex(sqlite3_stmt* stmt, const char* name) {
  return sqlite3_bind_parameter_index(stmt, name);  // 0 (unknown) makes the bind fail
}

// The text stays the caller's: the statement is stepped and its bindings
// cleared before the operation returns.
int BindText(sqlite3_stmt* stmt, const char* name, std::string_view text) {
  return sqlite3_bind_text64(stmt, ParameterIndex(stmt, name), text.empty() ? "" : text.data(),
                             text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

int BindDateTime(sqlite3_stmt* stmt, const char* name, TDateTime value) {
  return sqlite3_bind_double(stmt, ParameterIndex(stmt, name), value);
}

int BindInt(sqlite3_stmt* stmt, const char* name, int value) {
  return sqlite3_bind_int(stmt, ParameterIndex(stmt, name), value);
}

// Errors after which the connection cannot be trusted: the file is not (or no
// longer) a good database, cannot be reached or written, or lost a table.
bool MeansConnectionUnusable(const TStatus& status) {
  switch (status.Code() & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
      return true;
    default:
      return status.Message().starts_with("no such table");
  }
}

}  // namespace

void TSqliteRecordStore::TStatementDeleter::operator()(sqlite3_stmt* stmt) const {
  sqlite3_finalize(stmt);
}

TSqliteRecordStore::TSqliteRecordStore(std::filesystem::path databaseFile, TStoreAccess access)
    : databaseFile_(std::move(databaseFile)), access_(access) {}

TSqliteRecordStore::~TSqliteRecordStore() { Close(); }

TStatus TSqliteRecordStore::Open() {
  if (db_ != nullptr) {
    if (StillOwnsFile()) return TStatus::Ok();
    Close();  // replaced or removed: rows must go to the file at the path
  }
  TStatus status = OpenConnection();
  if (!status.IsOk()) Close();
  return status;
}

void TSqliteRecordStore::Close() {
  for (TStatementPtr& stmt : statements_) stmt.reset();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
  device_ = 0;
  inode_ = 0;
}

bool TSqliteRecordStore::StillOwnsFile() const {
  struct stat st {};
  return ::stat(databaseFile_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_;
}

TStatus TSqliteRecordStore::OpenConnection() {
  if (access_ == TStoreAccess::kReadOnly) {
    // No file, table or journal setting is made: a reader changes nothing.
    const int rc = sqlite3_open_v2(databaseFile_.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    if (rc != SQLITE_OK) return Failure(rc);
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    struct stat st {};
    if (::stat(databaseFile_.c_str(), &st) != 0) return PosixError(databaseFile_.string(), errno);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    return TStatus::Ok();
  }
  // The engine makes a new database file with mode 0644 whatever the umask.
  // Made here first, it gets 0666 less the umask as the log and Option.ini do,
  // so a folder shared by a group stays writable for the group. An empty file
  // is an empty database to the engine; its journal takes the file's mode.
  if (const int fd = ::open(databaseFile_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
      fd >= 0) {
    ::close(fd);
  }
  // A handle comes back even on failure (except out of memory) and carries the message.
  const int rc = sqlite3_open_v2(databaseFile_.c_str(), &db_,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) return Failure(rc);
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // The engine falls back to read-only when the file refuses writing; the store
  // is useless then, and says so with the engine's own text.
  if (sqlite3_db_readonly(db_, "main") == 1) {
    return TStatus::Error(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY));
  }
  if (const int setupRc = sqlite3_exec(db_, kConnectionSetup, nullptr, nullptr, nullptr);
      setupRc != SQLITE_OK) {
    return Failure(setupRc);
  }
  if (const int schemaRc = sqlite3_exec(db_, kSchema, nullptr, nullptr, nullptr);
      schemaRc != SQLITE_OK) {
    return Failure(schemaRc);
  }
  // Taken after the set-up wrote the file, so it names the file that is open.
  struct stat st {};
  if (::stat(databaseFile_.c_str(), &st) != 0) return PosixError(databaseFile_.string(), errno);
  device_ = st.st_dev;
  inode_ = st.st_ino;
  return TStatus::Ok();
}

TStatus TSqliteRecordStore::Statement(TStatementKind kind, sqlite3_stmt** stmt) {
  if (db_ == nullptr) return TStatus::Error(SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE));
  TStatementPtr& cached = statements_[static_cast<size_t>(kind)];
  if (cached == nullptr) {
    sqlite3_stmt* prepared = nullptr;
    const int rc = sqlite3_prepare_v3(db_, kStatementTexts[static_cast<size_t>(kind)], -1,
                                      SQLITE_PREPARE_PERSISTENT, &prepared, nullptr);
    if (rc != SQLITE_OK) return Failure(rc);
    cached.reset(prepared);
  }
  *stmt = cached.get();
  return TStatus::Ok();
}

TStatus TSqliteRecordStore::Failure(int rc) const {
  if (db_ == nullptr) return TStatus::Error(rc, sqlite3_errstr(rc));
  return TStatus::Error(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

TStatus TSqliteRecordStore::Checked(TStatus status) {
  if (!status.IsOk() && MeansConnectionUnusable(status)) Close();
  return status;
}

TStatus TSqliteRecordStore::SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) {
  *time = 0;
  return Checked([&]() -> TStatus {
    sqlite3_stmt* stmt = nullptr;
    if (TStatus status = Statement(TStatementKind::kSelectTime, &stmt); !status.IsOk()) {
      return status;
    }
    const TResetOnExit reset(stmt);
    if (const int rc = BindText(stmt, ":RoomNo", roomNo); rc != SQLITE_OK) return Failure(rc);
    const int rc = sqlite3_step(stmt);
    if (rc == SQLITE_ROW) {
      if (sqlite3_column_type(stmt, 0) != SQLITE_NULL) *time = sqlite3_column_double(stmt, 0);
      return TStatus::Ok();
    }
    return rc == SQLITE_DONE ? TStatus::Ok() : Failure(rc);
  }());
}

TStatus TSqliteRecordStore::StoreLastCheckInTime(std::string_view roomNo, TDateTime time,
                                                 bool* inserted) {
  *inserted = false;
  int64_t changedRows = 0;
  if (TStatus status = UpdateTime(roomNo, time, &changedRows); !status.IsOk()) return status;
  if (changedRows != 0) return TStatus::Ok();
  TStatus status = InsertRoomRow(roomNo, time);
  *inserted = status.IsOk();
  return status;
}

TStatus TSqliteRecordStore::InsertRoom(std::string_view roomNo, TDateTime time, bool* inserted) {
  TStatus status = InsertRoomRow(roomNo, time);
  *inserted = status.IsOk();
  return status;
}

TStatus TSqliteRecordStore::UpdateTime(std::string_view roomNo, TDateTime time,
                                       int64_t* changedRows) {
  *changedRows = 0;
  return Checked([&]() -> TStatus {
    sqlite3_stmt* stmt = nullptr;
    if (TStatus status = Statement(TStatementKind::kUpdateTime, &stmt); !status.IsOk()) {
      return status;
    }
    const TResetOnExit reset(stmt);
    int rc = BindDateTime(stmt, ":LastCheckInTime", time);
    if (rc == SQLITE_OK) rc = BindText(stmt, ":RoomNo", roomNo);
    if (rc != SQLITE_OK) return Failure(rc);
    rc = sqlite3_step(stmt);
    if (rc != SQLITE_DONE) return Failure(rc);
    *changedRows = sqlite3_changes64(db_);
    return TStatus::Ok();
  }());
}

TStatus TSqliteRecordStore::InsertRoomRow(std::string_view roomNo, TDateTime time) {
  return Checked([&]() -> TStatus {
    sqlite3_stmt* stmt = nullptr;
    if (TStatus status = Statement(TStatementKind::kInsertRoom, &stmt); !status.IsOk()) {
      return status;
    }
    const TResetOnExit reset(stmt);
    int rc = BindText(stmt, ":RoomNo", roomNo);
    if (rc == SQLITE_OK) rc = BindDateTime(stmt, ":LastCheckInTime", time);
    if (rc != SQLITE_OK) return Failure(rc);
    rc = sqlite3_step(stmt);
    return rc == SQLITE_DONE ? TStatus::Ok() : Failure(rc);
  }());
}

TStatus TSqliteRecordStore::InsertIssueCardRecord(const TIssueCardRecord& record) {
  return Checked([&]() -> TStatus {
    sqlite3_stmt* stmt = nullptr;
    if (TStatus status = Statement(TStatementKind::kInsertRecord, &stmt); !status.IsOk()) {
      return status;
    }
    const TResetOnExit reset(stmt);
    int rc = BindText(stmt, ":RegisterId", record.RegisterId);
    if (rc == SQLITE_OK) rc = BindText(stmt, ":CardNo", record.CardNo);
    if (rc == SQLITE_OK) rc = BindText(stmt, ":RoomNo", record.RoomNo);
    if (rc == SQLITE_OK) rc = BindInt(stmt, ":CardType", record.CardType);
    if (rc == SQLITE_OK) rc = BindDateTime(stmt, ":LastCheckInTime", record.LastCheckInTime);
    if (rc == SQLITE_OK) rc = BindDateTime(stmt, ":CheckInTime", record.CheckInTime);
    if (rc == SQLITE_OK) rc = BindDateTime(stmt, ":CheckOutTime", record.CheckOutTime);
    if (rc == SQLITE_OK) rc = BindInt(stmt, ":IsCopy", record.IsCopy ? 1 : 0);
    if (rc == SQLITE_OK) rc = BindText(stmt, ":GuestName", record.GuestName);
    if (rc == SQLITE_OK) rc = BindDateTime(stmt, ":OpratingTime", record.OpratingTime);
    if (rc != SQLITE_OK) return Failure(rc);
    rc = sqlite3_step(stmt);
    return rc == SQLITE_DONE ? TStatus::Ok() : Failure(rc);
  }());
}

TStatus TSqliteRecordStore::BeginGroup() {
  if (db_ == nullptr) return TStatus::Error(SQLITE_MISUSE, "The database is not open");
  const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Checked(Failure(rc));
  inGroup_ = true;
  return TStatus::Ok();
}

bool TSqliteRecordStore::GroupLost() const {
  // Closed (and perhaps opened again), or back in autocommit mode: either way
  // the transaction that BeginGroup() opened is gone.
  return inGroup_ && (db_ == nullptr || sqlite3_get_autocommit(db_) != 0);
}

TStatus TSqliteRecordStore::CommitGroup() {
  const bool open = inGroup_ && !GroupLost();
  inGroup_ = false;
  if (!open) return TStatus::Ok();
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) return TStatus::Ok();
  const TStatus failed = Failure(rc);
  // A commit that could not get its lock leaves the transaction open.
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return Checked(failed);
}

TStatus TSqliteRecordStore::PrepareHistory(const std::string& select,
                                           const TIssueRecordFilter& filter,
                                           const TIssueRecordPosition* after,
                                           const std::string& tail, TStatementPtr* stmt) {
  if (db_ == nullptr) return TStatus::Error(SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE));
  const std::string roomBound = RoomPrefixUpperBound(filter.RoomPrefix);
  const bool keyset = IsKeyset(filter, after);
  const std::string sql = select + HistoryConditions(filter, !roomBound.empty(), keyset) + tail;
  sqlite3_stmt* prepared = nullptr;
  if (const int rc = sqlite3_prepare_v2(db_, sql.c_str(), -1, &prepared, nullptr);
      rc != SQLITE_OK) {
    return Failure(rc);
  }
  stmt->reset(prepared);
  int rc = BindDateTime(prepared, ":From", filter.From);
  if (rc == SQLITE_OK && !keyset) rc = BindDateTime(prepared, ":To", filter.To);
  if (rc == SQLITE_OK && !filter.RoomPrefix.empty()) {
    rc = BindText(prepared, ":RoomFrom", filter.RoomPrefix);
    if (rc == SQLITE_OK && !roomBound.empty()) {
      // The bound is a local: the engine keeps its own copy.
      rc = sqlite3_bind_text64(prepared, ParameterIndex(prepared, ":RoomTo"), roomBound.data(),
                               roomBound.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }
  if (rc == SQLITE_OK && keyset) {
    rc = BindDateTime(prepared, ":AfterTime", after->OpratingTime);
    if (rc == SQLITE_OK) {
      rc = sqlite3_bind_int64(prepared, ParameterIndex(prepared, ":AfterTie"), after->Tie);
    }
  }
  return rc == SQLITE_OK ? TStatus::Ok() : Failure(rc);
}

TStatus TSqliteRecordStore::CountIssueCardRecords(const TIssueRecordFilter& filter,
                                                  int64_t* count) {
  *count = 0;
  return Checked([&]() -> TStatus {
    TStatementPtr stmt;
    if (TStatus status =
            PrepareHistory("select count(*) from T_IssueCardRecord", filter, nullptr, "", &stmt);
        !status.IsOk()) {
      return status;
    }
    const int rc = sqlite3_step(stmt.get());
    if (rc != SQLITE_ROW) return Failure(rc);
    *count = sqlite3_column_int64(stmt.get(), 0);
    return TStatus::Ok();
  }());
}

TStatus TSqliteRecordStore::SelectIssueCardRecords(const TIssueRecordFilter& filter,
                                                   const TIssueRecordPosition* after, int limit,
                                                   std::vector<TIssueCardRow>* rows) {
  rows->clear();
  if (limit <= 0) return TStatus::Ok();
  std::vector<TIssueCardRow> read;
  TStatus status = Checked([&]() -> TStatus {
    TStatementPtr stmt;
    if (TStatus prepared =
            PrepareHistory(kHistoryColumns, filter, after,
                           " order by OpratingTime desc, rowid desc limit :Limit", &stmt);
        !prepared.IsOk()) {
      return prepared;
    }
    if (const int rc = BindInt(stmt.get(), ":Limit", limit); rc != SQLITE_OK) return Failure(rc);
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
      sqlite3_stmt* s = stmt.get();
      TIssueCardRow row;
      row.RegisterId = ColumnText(s, 0);
      row.CardNo = ColumnText(s, 1);
      row.RoomNo = ColumnText(s, 2);
      row.CardType = sqlite3_column_int(s, 3);
      row.LastCheckInTime = sqlite3_column_double(s, 4);
      row.CheckInTime = sqlite3_column_double(s, 5);
      row.CheckOutTime = sqlite3_column_double(s, 6);
      row.IsCopy = sqlite3_column_int64(s, 7) != 0;
      row.GuestName = ColumnText(s, 8);
      row.OpratingTime = sqlite3_column_double(s, 9);
      row.Position = {row.OpratingTime, sqlite3_column_int64(s, 10)};
      read.push_back(std::move(row));
    }
    return rc == SQLITE_DONE ? TStatus::Ok() : Failure(rc);
  }());
  if (status.IsOk()) *rows = std::move(read);
  return status;
}

TStatus TSqliteRecordStore::CreateHistoryIndexes() {
  if (access_ == TStoreAccess::kReadOnly) {
    return TStatus::Error(SQLITE_READONLY, sqlite3_errstr(SQLITE_READONLY));
  }
  if (db_ == nullptr) return TStatus::Error(SQLITE_MISUSE, sqlite3_errstr(SQLITE_MISUSE));
  for (const char* sql : kHistoryIndexes) {
    if (const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr); rc != SQLITE_OK) {
      const TStatus failed = Failure(rc);
      (void)Checked(failed);
      return TStatus::Error(failed.Code(), "发卡记录的查询索引未能建立：" + failed.Message());
    }
  }
  return TStatus::Ok();
}

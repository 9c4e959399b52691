#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeUnit.h"
#include "common/StatusUnit.h"

// One issued-card row: the values exactly as the caller passed them. The views
// must stay valid for the call that receives the record.
struct TIssueCardRecord {
  std::string_view RegisterId;
  std::string_view CardNo;
  std::string_view RoomNo;
  int32_t CardType = 0;
  TDateTime LastCheckInTime = 0;
  TDateTime CheckInTime = 0;
  TDateTime CheckOutTime = 0;
  bool IsCopy = false;
  std::string_view GuestName;
  TDateTime OpratingTime = 0;
};

// Which issued-card records a history read takes: those whose OpratingTime
// lies in [From, To) and, when RoomPrefix is not empty, whose RoomNo begins
// with exactly these bytes (letter case, blanks and '%' or '_' included).
struct TIssueRecordFilter {
  std::string RoomPrefix;
  TDateTime From = 0;
  TDateTime To = 0;
};

// Where a row stands in the history's order, newest first: OpratingTime
// descending, then Tie descending. Tie is the back end's own stable,
// unique position of the row (SQLite's rowid; PostgreSQL's ctid).
struct TIssueRecordPosition {
  TDateTime OpratingTime = 0;
  int64_t Tie = 0;

  bool operator==(const TIssueRecordPosition&) const = default;
};

// One issued-card row as a history read returns it; an empty (NULL) value
// reads as "" or 0.
struct TIssueCardRow {
  std::string RegisterId;
  std::string CardNo;
  std::string RoomNo;
  int32_t CardType = 0;
  TDateTime LastCheckInTime = 0;
  TDateTime CheckInTime = 0;
  TDateTime CheckOutTime = 0;
  bool IsCopy = false;
  std::string GuestName;
  TDateTime OpratingTime = 0;
  TIssueRecordPosition Position;

  bool operator==(const TIssueCardRow&) const = default;
};

// How a back end uses its database: the server reads and writes, and creates
// the file and tables that are missing; a reader (vesk-records) only reads,
// creates nothing and changes nothing.
enum class TStoreAccess { kReadWrite, kReadOnly };

// The code of a history read on a store that keeps no history.
inline constexpr int kHistoryNotKept = -101;

// The code of an Open() failure that only an administrator can mend: the
// database lacks a table or key that the store needs and refuses to let the
// store create it. Nothing can be stored until then; the message says what is
// missing and what to do.
inline constexpr int kRecordStoreNotSetUp = -100;

// The statements of the card record store on one database engine, behind the
// lock, logging and operation sequences of TDoorlockRecordManager.
//
// Not thread-safe: the manager calls it only while holding its own lock.
// Failures come back as TStatus whose message is the engine's own text, on one
// line; nothing throws except std::bad_alloc. Each operation is its own
// transaction and is durable when the call returns.
class TRecordStore {
 public:
  virtual ~TRecordStore() = default;

  // Makes the store ready for a statement: opens the database (creating the
  // file and missing tables) when it is closed, and reopens it when the file
  // behind the path is no longer the one that is open. After a failure the
  // store is closed and the next Open() tries again.
  [[nodiscard]] virtual TStatus Open() = 0;
  // Releases the connection; the next Open() starts afresh.
  virtual void Close() = 0;

  // The LastCheckInTime of the first T_Room row with the key that the engine
  // returns; *time is 0 when there is no such row or the value is empty.
  [[nodiscard]] virtual TStatus SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) = 0;
  // Leaves the room stored with `time`: every T_Room row with the key gets it,
  // and when there was none one row is inserted. *inserted tells whether a row
  // was inserted. A failure leaves *inserted false.
  [[nodiscard]] virtual TStatus StoreLastCheckInTime(std::string_view roomNo, TDateTime time,
                                                     bool* inserted) = 0;
  // Inserts one T_Room row. A back end that keeps room keys unique inserts
  // nothing when the key is already stored and leaves its time as it is;
  // *inserted tells which. A failure leaves *inserted false.
  [[nodiscard]] virtual TStatus InsertRoom(std::string_view roomNo, TDateTime time,
                                           bool* inserted) = 0;
  // Inserts one T_IssueCardRecord row with exactly the record's values.
  [[nodiscard]] virtual TStatus InsertIssueCardRecord(const TIssueCardRecord& record) = 0;

  // Groups the statements up to CommitGroup() into one transaction, made
  // durable once by CommitGroup(). A statement that fails inside the group
  // fails alone and the others still commit, unless its failure ends the
  // whole group (GroupLost). A failure to begin takes the lock or meets the
  // fault that each statement of the group would have met on its own. A back
  // end for which grouping would change what a failure undoes groups nothing
  // (the default): each statement then stays its own transaction.
  [[nodiscard]] virtual TStatus BeginGroup() { return TStatus::Ok(); }
  // The group ended before its commit: a failed statement made the engine roll
  // it back or closed the connection, which undid every statement of the group
  // that had succeeded. Statements after that are each their own transaction.
  [[nodiscard]] virtual bool GroupLost() const { return false; }
  // Ends the group: commits it while it is still open, and a failed commit
  // undoes every statement of the group. A lost group has nothing to commit and
  // ends without a failure.
  [[nodiscard]] virtual TStatus CommitGroup() { return TStatus::Ok(); }

  // The issued-card history, read only. Each call is one statement.
  //
  // How many records the filter matches.
  [[nodiscard]] virtual TStatus CountIssueCardRecords(const TIssueRecordFilter& filter,
                                                      int64_t* count);
  // Up to `limit` records that the filter matches, newest first, starting
  // after `after` (from the newest when null). Paging by the last row's
  // position, never by an offset, so a deep page costs what the first does.
  // *rows gets exactly the records read (none on failure).
  [[nodiscard]] virtual TStatus SelectIssueCardRecords(const TIssueRecordFilter& filter,
                                                       const TIssueRecordPosition* after, int limit,
                                                       std::vector<TIssueCardRow>* rows);
  // Creates the indexes the history reads need, where they are missing. Only
  // the server, at start-up; a failure costs speed, never a record.
  [[nodiscard]] virtual TStatus CreateHistoryIndexes() { return TStatus::Ok(); }
};

inline TStatus TRecordStore::CountIssueCardRecords(const TIssueRecordFilter&, int64_t* count) {
  *count = 0;
  return TStatus::Error(kHistoryNotKept, "this record store keeps no history");
}

inline TStatus TRecordStore::SelectIssueCardRecords(const TIssueRecordFilter&,
                                                    const TIssueRecordPosition*, int,
                                                    std::vector<TIssueCardRow>* rows) {
  rows->clear();
  return TStatus::Error(kHistoryNotKept, "this record store keeps no history");
}

// The upper bound of the keys that begin with `prefix`, byte by byte: every
// key k with prefix <= k < bound begins with it, and no other. Empty when no
// such bound exists (an empty prefix, or one of 0xFF bytes only, which UTF-8
// never holds): the range is then open above.
std::string RoomPrefixUpperBound(std::string_view prefix);

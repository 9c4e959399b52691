#pragma once

#include <cstdint>
#include <string_view>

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
};

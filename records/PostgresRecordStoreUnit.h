#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "records/RecordStoreUnit.h"

struct pg_conn;  // declared only: no libpq-fe.h in this header

// The record store on a PostgreSQL server, shared by the interfaces of several
// front desks, through libpq. Rules: docs/reference.md, "PostgreSQL".
//
// T_Room.RoomNo has a unique key: two desks storing the same room at once
// leave one row. Every value goes in as a statement parameter, never into the
// statement text. Opened for reading only (TStoreAccess::kReadOnly), the store
// creates nothing and its session is read-only, so not one statement of it can
// change the database; T_IssueCardRecord must exist.
//
// Every call is bounded in time on a dead or silent server: connecting by
// connect_timeout (kDefaultConnectTimeout when none is set), each round trip
// by kRoundTripTimeout. A connection that timed out, broke or was closed by
// the server is replaced by the next Open().
//
// Failures come back with the server's or libpq's message on one line. Open()
// fails with kRecordStoreNotSetUp when a table or the key is missing and the
// server refuses to create it; every operation fails when the connection
// string carries a password or does not parse. Not thread-safe (see
// TRecordStore).
class TPostgresRecordStore : public TRecordStore {
 public:
  static constexpr std::chrono::seconds kDefaultConnectTimeout{3};
  static constexpr std::chrono::milliseconds kRoundTripTimeout{3000};
  static constexpr std::chrono::milliseconds kServerStatementTimeout{2500};
  // The bound of building one history index at start-up (the server cancels
  // the build then; the next start drops what it left and builds again).
  static constexpr std::chrono::seconds kIndexBuildTimeout{120};

  explicit TPostgresRecordStore(std::string_view connectionString,
                                TStoreAccess access = TStoreAccess::kReadWrite);
  ~TPostgresRecordStore() override;
  TPostgresRecordStore(const TPostgresRecordStore&) = delete;
  TPostgresRecordStore& operator=(const TPostgresRecordStore&) = delete;

  [[nodiscard]] TStatus Open() override;
  void Close() override;

  [[nodiscard]] TStatus SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) override;
  // One statement (insert, or update on the existing key), so a room that
  // another desk inserts at the same moment still ends with this time.
  [[nodiscard]] TStatus StoreLastCheckInTime(std::string_view roomNo, TDateTime time,
                                             bool* inserted) override;
  // Inserts nothing when the key is stored: that time may be on a guest's card.
  [[nodiscard]] TStatus InsertRoom(std::string_view roomNo, TDateTime time,
                                   bool* inserted) override;
  [[nodiscard]] TStatus InsertIssueCardRecord(const TIssueCardRecord& record) override;

  [[nodiscard]] TStatus CountIssueCardRecords(const TIssueRecordFilter& filter,
                                              int64_t* count) override;
  [[nodiscard]] TStatus SelectIssueCardRecords(const TIssueRecordFilter& filter,
                                               const TIssueRecordPosition* after, int limit,
                                               std::vector<TIssueCardRow>* rows) override;
  // Builds each missing index with "create index concurrently if not exists"
  // (PMS jobs of other desks go on inserting meanwhile), one desk at a time
  // (a desk that finds another building them goes on without waiting). An
  // index that does the job under another name is used as it is; one of the
  // store's names that a failed build left invalid is dropped and built
  // again. A role that may not create them fails with one line that gives the
  // administrator the statements to run.
  [[nodiscard]] TStatus CreateHistoryIndexes() override;

 private:
  struct TParam;
  class TResult;
  using TClock = std::chrono::steady_clock;

  [[nodiscard]] TStatus Connect();
  // Sets a new connection up: the statement timeout, and the tables and the
  // key on T_Room.RoomNo made when missing. kRecordStoreNotSetUp when they
  // are missing and the server refuses to make them.
  [[nodiscard]] TStatus SetUp();
  // Sends `sql` (with `params`, or as a plain multi-statement text without) and
  // collects its results within kRoundTripTimeout; `last` gets the last one.
  // `state` (when given) gets the SQLSTATE of the server's error, if any.
  [[nodiscard]] TStatus Run(const char* sql, const TParam* params, int count, TResult* last,
                            std::string* state = nullptr,
                            std::chrono::milliseconds timeout = kRoundTripTimeout);
  // Run's steps: hands the statement to libpq; pushes it to the server by
  // `deadline`; reads every result of it by `deadline`, the first failure being
  // the one reported.
  [[nodiscard]] TStatus SendStatement(const char* sql, const TParam* params, int count);
  [[nodiscard]] TStatus FlushStatement(TClock::time_point deadline,
                                       std::chrono::milliseconds timeout);
  [[nodiscard]] TStatus CollectResults(TResult* last, std::string* state,
                                       TClock::time_point deadline,
                                       std::chrono::milliseconds timeout);
  // No answer within `timeout`: closes the connection, whose answer may still
  // come (only a new connection is safe to use), and says so.
  [[nodiscard]] TStatus TimedOut(std::chrono::milliseconds timeout);
  // The history statement for `select` and the filter; *params gets its
  // parameters, which refer to the filter's texts and to `roomBound` (the
  // upper bound of the filter's room prefix).
  static std::string History(const std::string& select, const TIssueRecordFilter& filter,
                             const std::string& roomBound, const TIssueRecordPosition* after,
                             std::vector<TParam>* params);
  // Builds one missing index; the session's statement timeout is lifted for
  // it and set back after.
  [[nodiscard]] TStatus BuildIndex(const char* dropLeftover, const char* create);
  enum class TSocketWait { kRead, kWrite, kReadOrWrite };
  // Waits until libpq's socket is ready for `what` or the deadline passes:
  // false only at the deadline (a failed wait is libpq's to meet).
  [[nodiscard]] bool WaitSocket(TSocketWait what, TClock::time_point deadline) const;
  // Between statements the server sends nothing unless it is closing the
  // connection (a restart, an administrator ending the session): such a
  // connection is replaced before a statement is sent on it.
  [[nodiscard]] bool IdleSocketReadable() const;
  // The connection's error as a status; closes a connection that broke.
  [[nodiscard]] TStatus ConnectionFailure();

  const TStoreAccess access_;
  // Ok when the connection string may be used; otherwise why not, as logged.
  TStatus verdict_;
  std::string connectionString_;  // Empty when refused.
  pg_conn* conn_ = nullptr;       // Owned; closed by Close() or ~.
};

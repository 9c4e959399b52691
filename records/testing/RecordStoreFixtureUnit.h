#pragma once

// Test support for the record store's tests: dates, the log's lines, and a
// connection of the test's own to either back end, standing for the sqlite3
// tool, psql or another desk. Test code only.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/RecordStoreUnit.h"
#include "records/testing/ForwardingRecordStoreUnit.h"
#include "records/testing/PostgresClusterUnit.h"
#include "settings/LogFileUnit.h"

namespace vesk_testing {

namespace fs = std::filesystem;

struct TCell {
  int Type = SQLITE_NULL;
  std::string Text;
  double Real = 0;
  int64_t Integer = 0;
};
using TRows = std::vector<std::vector<TCell>>;

// A connection of the test's own to the store's database.
class TRawStore {
 public:
  virtual ~TRawStore() = default;
  // Every row of the query, texts bound to ?1, ?2, ... in order.
  virtual TRows Query(const std::string& sql, const std::vector<std::string>& texts = {}) = 0;
  // Runs statements that return nothing; false (and a test failure) on error.
  virtual bool Run(const std::string& sql) = 0;

  int64_t Count(const std::string& sql, const std::vector<std::string>& texts = {}) {
    const TRows rows = Query(sql, texts);
    return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0].Integer : -1;
  }
};

// On the SQLite file.
class TRawDb : public TRawStore {
 public:
  explicit TRawDb(const fs::path& file) {
    sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  }
  ~TRawDb() override { sqlite3_close_v2(db_); }
  TRawDb(const TRawDb&) = delete;
  TRawDb& operator=(const TRawDb&) = delete;

  int Exec(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }
  std::string Error() const { return sqlite3_errmsg(db_); }

  bool Run(const std::string& sql) override {
    const int rc = Exec(sql);
    if (rc != SQLITE_OK) ADD_FAILURE() << sql << ": " << Error();
    return rc == SQLITE_OK;
  }

  TRows Query(const std::string& sql, const std::vector<std::string>& texts = {}) override {
    TRows rows;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << Error();
      return rows;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      sqlite3_bind_text(stmt, static_cast<int>(i + 1), texts[i].data(),
                        static_cast<int>(texts[i].size()), SQLITE_TRANSIENT);
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::vector<TCell> row;
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        TCell cell;
        cell.Type = sqlite3_column_type(stmt, c);
        if (cell.Type == SQLITE_TEXT) {
          cell.Text.assign(reinterpret_cast<const char*>(sqlite3_column_text(stmt, c)),
                           static_cast<size_t>(sqlite3_column_bytes(stmt, c)));
        }
        cell.Real = sqlite3_column_double(stmt, c);
        cell.Integer = sqlite3_column_int64(stmt, c);
        row.push_back(std::move(cell));
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << Error();
    sqlite3_finalize(stmt);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
};

// On a PostgreSQL database. Values come back as the server's text: a double
// precision value prints as the shortest text that reads back as the same
// double, so Real holds the stored value exactly.
class TRawPg : public TRawStore {
 public:
  explicit TRawPg(std::string connection) : connection_(std::move(connection)) {}

  bool Run(const std::string& sql) override {
    std::string error;
    PgQuery(connection_, sql, {}, &error);
    if (!error.empty()) ADD_FAILURE() << sql << ": " << error;
    return error.empty();
  }

  TRows Query(const std::string& sql, const std::vector<std::string>& texts = {}) override {
    std::string pgSql = sql;
    for (char& c : pgSql) {
      if (c == '?') c = '$';
    }
    std::string error;
    const TPgRows pgRows = PgQuery(connection_, pgSql, texts, &error);
    if (!error.empty()) ADD_FAILURE() << sql << ": " << error;
    TRows rows;
    for (const auto& pgRow : pgRows) {
      std::vector<TCell> row;
      for (const auto& value : pgRow) {
        TCell cell;
        if (value) {
          cell.Type = SQLITE_TEXT;
          cell.Text = *value;
          cell.Real = std::strtod(value->c_str(), nullptr);
          cell.Integer = std::strtoll(value->c_str(), nullptr, 10);
        }
        row.push_back(std::move(cell));
      }
      rows.push_back(std::move(row));
    }
    return rows;
  }

 private:
  std::string connection_;
};

// Passes every call to the back end it wraps, groups included, and counts the
// steps of a card issue; `BeforeRecord` and `AfterRecord` run around each
// record insert (inside the manager's lock), so a test can make a fault strike
// that step alone.
class THookedStore : public TForwardingRecordStore {
 public:
  using TForwardingRecordStore::TForwardingRecordStore;

  std::function<void()> BeforeRecord;
  std::function<void()> AfterRecord;
  int RoomTimeSteps = 0;
  int RecordSteps = 0;

  TStatus StoreLastCheckInTime(std::string_view roomNo, TDateTime time, bool* inserted) override {
    ++RoomTimeSteps;
    return TForwardingRecordStore::StoreLastCheckInTime(roomNo, time, inserted);
  }
  TStatus InsertIssueCardRecord(const TIssueCardRecord& record) override {
    ++RecordSteps;
    if (BeforeRecord) BeforeRecord();
    TStatus status = TForwardingRecordStore::InsertIssueCardRecord(record);
    if (AfterRecord) AfterRecord();
    return status;
  }
};

inline constexpr const char* kStamp = "2024-03-05 10:20:30 ";

// The texts of the log's entries (stamp removed), as UTF-8.
inline std::vector<std::string> LogTexts(const fs::path& logFile) {
  std::vector<std::string> texts;
  const std::string all = GbkToUtf8(ReadFileBytes(logFile));
  size_t pos = 0;
  while (pos < all.size()) {
    size_t end = all.find("\r\n", pos);
    if (end == std::string::npos) end = all.size();
    const std::string line = all.substr(pos, end - pos);
    EXPECT_TRUE(line.starts_with(kStamp)) << line;
    texts.push_back(line.starts_with(kStamp) ? line.substr(std::string(kStamp).size()) : line);
    pos = end + 2;
  }
  return texts;
}

using TTexts = std::vector<std::string>;

// What RecordCardIssue reports it stored.
inline constexpr TCardIssueStored kBoth{.RoomTime = true, .Record = true};
inline constexpr TCardIssueStored kRoomTimeOnly{.RoomTime = true, .Record = false};
inline constexpr TCardIssueStored kRecordOnly{.RoomTime = false, .Record = true};
inline constexpr TCardIssueStored kNeither{.RoomTime = false, .Record = false};

// A fresh folder, the clock at 2024-03-05 10:20:30 and the day's log in it.
class RecordStoreTest : public testing::Test {
 protected:
  void SetUp() override { SetProcessClock(&clock_); }
  void TearDown() override { SetProcessClock(nullptr); }

  TTexts Log() const { return LogTexts(log_.FileName); }

  TTempDir dir_;
  TFixedClock clock_{At(2024, 3, 5, 10, 20, 30)};
  TLogFile log_{dir_ / "20240305.LOG", nullptr};
  const fs::path dbFile_ = dir_ / "Client.db";
};

}  // namespace vesk_testing

// Names what a card issue stored in a test's failure message.
inline void PrintTo(const TCardIssueStored& stored, std::ostream* out) {
  *out << "{RoomTime=" << stored.RoomTime << ", Record=" << stored.Record << "}";
}

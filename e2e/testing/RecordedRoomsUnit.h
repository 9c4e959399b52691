#pragma once

// The issued-card records an end-to-end test's server left in its Client.db,
// read with a connection of the test's own. Header-only; link SQLite::SQLite3.
#include <filesystem>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace vesk_testing {

// The rooms (RoomNo column) of the issued-card records in `appDir`'s
// Client.db, in the order they were stored; none when it cannot be read.
inline std::vector<std::string> RecordedRooms(const std::filesystem::path& appDir) {
  std::vector<std::string> rooms;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2((appDir / "Client.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
      SQLITE_OK) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, "select RoomNo from T_IssueCardRecord order by rowid", -1, &stmt,
                           nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        rooms.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
      }
    }
    sqlite3_finalize(stmt);
  }
  sqlite3_close(db);
  return rooms;
}

}  // namespace vesk_testing

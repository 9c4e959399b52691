/*
 * Turns the room-map CSV into a list of rows and an index from PMS room to position in that list,
 * and answers look-ups from them. Load reads the file and hands its bytes to Parse, which builds
 * both in local containers and moves them into the members only after the last line has passed.
 * Look-ups return pointers into the list, so a later Parse or Load makes them invalid.
 */
#include "fiaslink/RoomMapUnit.h"

#include <utility>

#include "common/FileUnit.h"
#include "fiaslink/CsvTableUnit.h"

namespace {

constexpr std::string_view kHeader = "PmsRoom,LockNo,BuildingCode,FloorCode";

// Reasons, for the log line that names the file (after "第 <line>").
constexpr std::string_view kNoRoom = " 行的 PmsRoom 为空";
constexpr std::string_view kNoLock = " 行的 LockNo 为空";
constexpr std::string_view kDuplicatePrefix = " 行的 PmsRoom ";  // + room + below
constexpr std::string_view kDuplicateInfix = " 与第 ";           // + line + below
constexpr std::string_view kDuplicateSuffix = " 行重复";
constexpr std::string_view kSameKeyPrefix = " 行的房间键 ";  // + key + below
constexpr std::string_view kSameKeyInfix = "（BuildingCode + FloorCode + LockNo）与第 ";  // + line
constexpr std::string_view kSameKeySuffix = " 行相同";

}  // namespace

TStatus TRoomMap::Parse(std::string_view bytes) {
  rows_.clear();
  byRoom_.clear();
  std::vector<TCsvRow> lines;
  if (TStatus read = ParseCsvTable(bytes, kHeader, &lines); !read.IsOk()) return read;

  std::vector<TRoomMapEntry> rows;
  std::map<std::string, size_t, std::less<>> byRoom;
  std::map<std::string, size_t, std::less<>> byKey;  // room key -> index in rows
  std::vector<size_t> lineOfRow;  // the file line of each row, for the duplicate's message
  for (TCsvRow& line : lines) {
    std::vector<std::string>& fields = line.Fields;
    // Taking four fields by index relies on ParseCsvTable, which has already refused any row with
    // another number of them.
    TRoomMapEntry entry{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                        std::move(fields[3])};
    if (entry.PmsRoom.empty()) return CsvLineError(line.Line, kNoRoom);
    if (entry.LockNo.empty()) return CsvLineError(line.Line, kNoLock);
    if (const auto seen = byRoom.find(entry.PmsRoom); seen != byRoom.end()) {
      std::string reason(kDuplicatePrefix);
      reason.append(entry.PmsRoom).append(kDuplicateInfix);
      // The index gives a row position, not a line. Blank lines set the two apart, so the line
      // comes from lineOfRow.
      reason.append(std::to_string(lineOfRow[seen->second])).append(kDuplicateSuffix);
      return CsvLineError(line.Line, reason);
    }
    // The record store keys a room by its three codes run together; two doors
    // under one key would share their stored start and their records.
    std::string key = entry.BuildingCode + entry.FloorCode + entry.LockNo;
    if (const auto seen = byKey.find(key); seen != byKey.end()) {
      std::string reason(kSameKeyPrefix);
      reason.append(key).append(kSameKeyInfix);
      reason.append(std::to_string(lineOfRow[seen->second])).append(kSameKeySuffix);
      return CsvLineError(line.Line, reason);
    }
    // rows.size() is the position this row gets from the push_back below. The entry is moved last,
    // because byRoom still copies its PmsRoom.
    byKey.emplace(std::move(key), rows.size());
    byRoom.emplace(entry.PmsRoom, rows.size());
    lineOfRow.push_back(line.Line);
    rows.push_back(std::move(entry));
  }
  rows_ = std::move(rows);
  byRoom_ = std::move(byRoom);
  return TStatus::Ok();
}

TStatus TRoomMap::Load(const std::filesystem::path& file) {
  // Cleared here as well as in Parse, because a failed read returns before Parse is reached.
  rows_.clear();
  byRoom_.clear();
  std::string bytes;
  if (TStatus read = ReadWholeFile(file, &bytes); !read.IsOk()) return read;
  return Parse(bytes);
}

const TRoomMapEntry* TRoomMap::Find(std::string_view pmsRoom) const {
  const auto found = byRoom_.find(pmsRoom);
  return found == byRoom_.end() ? nullptr : &rows_[found->second];
}

std::vector<const TRoomMapEntry*> TRoomMap::RoomsOfLock(std::string_view lockNo) const {
  std::vector<const TRoomMapEntry*> rooms;
  // Locks have no index, since one number may stand in several rows; the scan keeps file order.
  for (const TRoomMapEntry& row : rows_) {
    if (row.LockNo == lockNo) rooms.push_back(&row);
  }
  return rooms;
}

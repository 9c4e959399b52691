#include "fiaslink/RoomMapUnit.h"

#include <cerrno>
#include <utility>

#include "common/FileUnit.h"
#include "common/TextCodecUnit.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kHeader = "PmsRoom,LockNo,BuildingCode,FloorCode";
constexpr size_t kFields = 4;

// Reasons, for the log line that names the file.
constexpr std::string_view kLinePrefix = "第 ";  // + line number + one of the reasons below
constexpr std::string_view kBadHeader = " 行应为 PmsRoom,LockNo,BuildingCode,FloorCode";
constexpr std::string_view kNotUtf8 = " 行不是 UTF-8 文本";
constexpr std::string_view kFieldCount = " 行应有 4 个以逗号分隔的值";
constexpr std::string_view kOpenQuote = " 行的引号没有结束";
constexpr std::string_view kControl = " 行含有控制字符";
constexpr std::string_view kNoRoom = " 行的 PmsRoom 为空";
constexpr std::string_view kNoLock = " 行的 LockNo 为空";
constexpr std::string_view kDuplicatePrefix = " 行的 PmsRoom ";  // + room + below
constexpr std::string_view kDuplicateInfix = " 与第 ";           // + line + below
constexpr std::string_view kDuplicateSuffix = " 行重复";
constexpr std::string_view kSameKeyPrefix = " 行的房间键 ";  // + key + below
constexpr std::string_view kSameKeyInfix = "（BuildingCode + FloorCode + LockNo）与第 ";  // + line
constexpr std::string_view kSameKeySuffix = " 行相同";
constexpr std::string_view kEmpty = "文件中没有标题行 PmsRoom,LockNo,BuildingCode,FloorCode";

TStatus LineError(size_t line, std::string_view reason) {
  std::string message(kLinePrefix);
  message += std::to_string(line);
  message += reason;
  return TStatus::Error(EINVAL, std::move(message));
}

bool HasControl(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Splits one line into fields, with quoting as spreadsheets write it. False
// when a quote is left open.
bool SplitFields(std::string_view line, std::vector<std::string>* fields) {
  fields->assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    std::string& field = fields->back();
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',') {
      fields->emplace_back();
    } else if (c == '"') {
      quoted = true;
    } else {
      field += c;
    }
  }
  return !quoted;
}

}  // namespace

TStatus TRoomMap::Parse(std::string_view bytes) {
  rows_.clear();
  byRoom_.clear();
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());

  std::vector<TRoomMapEntry> rows;
  std::map<std::string, size_t, std::less<>> byRoom;
  std::map<std::string, size_t, std::less<>> byKey;  // room key -> index in rows
  std::vector<size_t> lineOfRow;  // the file line of each row, for the duplicate's message
  bool headerSeen = false;
  size_t lineNumber = 0;
  while (!bytes.empty()) {
    ++lineNumber;
    const size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!IsWellFormedUtf8(line)) return LineError(lineNumber, kNotUtf8);
    if (!headerSeen) {
      if (line != kHeader) return LineError(lineNumber, kBadHeader);
      headerSeen = true;
      continue;
    }
    std::vector<std::string> fields;
    if (!SplitFields(line, &fields)) return LineError(lineNumber, kOpenQuote);
    if (fields.size() != kFields) return LineError(lineNumber, kFieldCount);
    for (const std::string& field : fields) {
      if (HasControl(field)) return LineError(lineNumber, kControl);
    }
    TRoomMapEntry entry{std::move(fields[0]), std::move(fields[1]), std::move(fields[2]),
                        std::move(fields[3])};
    if (entry.PmsRoom.empty()) return LineError(lineNumber, kNoRoom);
    if (entry.LockNo.empty()) return LineError(lineNumber, kNoLock);
    if (const auto seen = byRoom.find(entry.PmsRoom); seen != byRoom.end()) {
      std::string reason(kDuplicatePrefix);
      reason.append(entry.PmsRoom).append(kDuplicateInfix);
      reason.append(std::to_string(lineOfRow[seen->second])).append(kDuplicateSuffix);
      return LineError(lineNumber, reason);
    }
    // The record store keys a room by its three codes run together; two doors
    // under one key would share their stored start and their records.
    std::string key = entry.BuildingCode + entry.FloorCode + entry.LockNo;
    if (const auto seen = byKey.find(key); seen != byKey.end()) {
      std::string reason(kSameKeyPrefix);
      reason.append(key).append(kSameKeyInfix);
      reason.append(std::to_string(lineOfRow[seen->second])).append(kSameKeySuffix);
      return LineError(lineNumber, reason);
    }
    byKey.emplace(std::move(key), rows.size());
    byRoom.emplace(entry.PmsRoom, rows.size());
    lineOfRow.push_back(lineNumber);
    rows.push_back(std::move(entry));
  }
  if (!headerSeen) return TStatus::Error(EINVAL, std::string(kEmpty));
  rows_ = std::move(rows);
  byRoom_ = std::move(byRoom);
  return TStatus::Ok();
}

TStatus TRoomMap::Load(const std::filesystem::path& file) {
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
  for (const TRoomMapEntry& row : rows_) {
    if (row.LockNo == lockNo) rooms.push_back(&row);
  }
  return rooms;
}

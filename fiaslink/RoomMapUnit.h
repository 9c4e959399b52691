#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/StatusUnit.h"

// One row of the room map: a room as the PMS names it, and where its lock is.
struct TRoomMapEntry {
  std::string PmsRoom;       // RN as the PMS sends it, exactly
  std::string LockNo;        // the lock number written to the card (the encoder's RoomNo)
  std::string BuildingCode;  // with FloorCode and LockNo, the room's key in the record store
  std::string FloorCode;

  bool operator==(const TRoomMapEntry&) const = default;
};

// RoomMap.csv beside the program: which lock each PMS room number opens.
// UTF-8 (a byte-order mark is skipped), lines ended by LF or CR LF, the first
// line exactly "PmsRoom,LockNo,BuildingCode,FloorCode", then one room per line
// with four fields separated by commas. A field may be quoted as spreadsheets
// write it ("a,b" holds a comma, "" inside quotes is one quote). Values are
// taken exactly as written: nothing is trimmed or padded, so " 101" and
// "0101" are rooms of their own. Blank lines are skipped.
//
// The whole map is refused (Parse and Load fail, and the link stays off) when
// a line has another number of fields, a PmsRoom or LockNo is empty, a value
// holds a control character or is not UTF-8, a quote is left open, a PmsRoom
// appears twice, or two rows make the same room key (BuildingCode + FloorCode +
// LockNo run together, as the record store keys a room: "1","23","05" and
// "12","3","05" are both 12305): a map that is partly wrong would issue cards
// for the wrong doors. The same LockNo in several rows is allowed (the same number in
// two buildings); a card read back then names no single room.
//
// Plain value; thread-compatible (const methods may run on many threads).
class TRoomMap {
 public:
  static constexpr std::string_view kFileName = "RoomMap.csv";

  // Reads the map from the file's bytes. On failure the message names the
  // line and what is wrong with it (Chinese, for the log) and the map is empty.
  [[nodiscard]] TStatus Parse(std::string_view bytes);
  // Parse on the file's bytes. A file that cannot be read fails with its error.
  [[nodiscard]] TStatus Load(const std::filesystem::path& file);

  // The row of a PMS room number (exact match), or nullptr.
  const TRoomMapEntry* Find(std::string_view pmsRoom) const;
  // The rows whose LockNo equals `lockNo` exactly, in file order.
  std::vector<const TRoomMapEntry*> RoomsOfLock(std::string_view lockNo) const;

  size_t Size() const { return rows_.size(); }

 private:
  std::vector<TRoomMapEntry> rows_;                    // in file order
  std::map<std::string, size_t, std::less<>> byRoom_;  // PmsRoom -> index in rows_
};

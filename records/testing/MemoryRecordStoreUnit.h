#pragma once

// Test support: a record store in memory for the tests of the store's callers.
// Rooms are kept in a map, records by their room; a test can make look-ups
// fail, keep room keys unique as a store shared by several desks does, and act
// as another desk right before a room is inserted. Test code only.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/RecordStoreUnit.h"

namespace vesk_testing {

class TMemoryRecordStore : public TRecordStore {
 public:
  // What a failed look-up says.
  static constexpr const char* kLookUpFailure = "database is locked";

  std::map<std::string, TDateTime, std::less<>> Rooms;
  std::vector<std::string> RecordRooms;  // the RoomNo of each record added
  // Another desk's room survives an insert of the same key.
  bool UniqueKeys = false;
  // Look-ups from this one on (counted from 0) fail; -1: none fails.
  int FailLookUpsFrom = -1;
  // Runs once, right before the next room insert.
  std::function<void()> BeforeInsertRoom;
  int LookUps = 0;
  int RoomInserts = 0;

  TStatus Open() override { return TStatus::Ok(); }
  void Close() override {}
  TStatus SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) override {
    *time = 0;
    const int n = LookUps++;
    if (FailLookUpsFrom >= 0 && n >= FailLookUpsFrom) return TStatus::Error(5, kLookUpFailure);
    if (const auto it = Rooms.find(roomNo); it != Rooms.end()) *time = it->second;
    return TStatus::Ok();
  }
  TStatus StoreLastCheckInTime(std::string_view roomNo, TDateTime time, bool* inserted) override {
    *inserted = Rooms.find(roomNo) == Rooms.end();
    Rooms[std::string(roomNo)] = time;
    return TStatus::Ok();
  }
  TStatus InsertRoom(std::string_view roomNo, TDateTime time, bool* inserted) override {
    ++RoomInserts;
    if (BeforeInsertRoom) std::exchange(BeforeInsertRoom, nullptr)();
    *inserted = !UniqueKeys || Rooms.find(roomNo) == Rooms.end();
    if (*inserted) Rooms[std::string(roomNo)] = time;
    return TStatus::Ok();
  }
  TStatus InsertIssueCardRecord(const TIssueCardRecord& record) override {
    RecordRooms.emplace_back(record.RoomNo);
    return TStatus::Ok();
  }
};

}  // namespace vesk_testing

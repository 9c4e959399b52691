// The start time a guest card carries (ChooseCardStartTime): with a fixed
// clock and a record store in memory, a new or a copy card, for a room with a
// stored time, without one, or whose look-up fails, under several margins;
// then the copy card on a real store, of one desk or shared by several.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cardjobs/CardStartTimeUnit.h"
#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/PostgresRecordStoreUnit.h"
#include "records/SqliteRecordStoreUnit.h"
#include "records/testing/ForwardingRecordStoreUnit.h"
#include "records/testing/MemoryRecordStoreUnit.h"
#include "records/testing/RecordStoreFixtureUnit.h"
#include "settings/LogFileUnit.h"

namespace {

using namespace vesk_testing;

// What the room store holds for the room when the card is chosen.
enum class TRoom {
  kStored,               // 2024-05-05 15:12:00
  kNone,                 // no time
  kLookUpFails,          // every look-up fails
  kAddedByAnotherDesk,   // none, but another desk stores 09:59:58 before this desk adds it
  kAddedThenReReadFails  // as above, and the look-up after the refused add fails
};

class CardStartTimeTest : public testing::Test {
 protected:
  void SetUp() override { SetProcessClock(&clock_); }
  void TearDown() override { SetProcessClock(nullptr); }

  TFixedClock clock_{At(2024, 5, 6, 10, 0, 0)};
};

TEST_F(CardStartTimeTest, NewAndCopyCardsForEachStateOfTheRoomAndEachMargin) {
  struct TCase {
    const char* Name;
    bool UseNativeDoorlockDb;
    bool IsCopy;
    TRoom Room;
    int64_t DelayMinutes;
    std::optional<std::string> Start;        // nullopt: no card may be written
    std::optional<std::string> StoredAfter;  // the room's time afterwards; nullopt: none
    int LookUps;
    bool Added = false;  // this call stored the room's time
  };
  const std::string stored = "2024-05-05 15:12:00";
  const std::string otherDesk = "2024-05-06 09:59:58";
  const std::vector<TCase> cases = {
      {"no room store: the check-in", false, false, TRoom::kStored, 30, "2008-08-08 13:30:00",
       stored, 0},
      {"no room store, copy: the check-in", false, true, TRoom::kLookUpFails, 30,
       "2008-08-08 13:30:00", std::nullopt, 0},
      {"new card: now", true, false, TRoom::kStored, 0, "2024-05-06 10:00:00", stored, 0},
      {"new card: now less the margin", true, false, TRoom::kNone, 30, "2024-05-06 09:30:00",
       std::nullopt, 0},
      {"new card: a negative margin moves it later", true, false, TRoom::kLookUpFails, -90,
       "2024-05-06 11:30:00", std::nullopt, 0},
      {"copy: the stored start, whatever the margin", true, true, TRoom::kStored, 30, stored,
       stored, 1},
      {"copy without a time: now, stored", true, true, TRoom::kNone, 0, "2024-05-06 10:00:00",
       "2024-05-06 10:00:00", 1, true},
      {"copy without a time: now less the margin, stored", true, true, TRoom::kNone, 30,
       "2024-05-06 09:30:00", "2024-05-06 09:30:00", 1, true},
      {"copy without a time, negative margin", true, true, TRoom::kNone, -90, "2024-05-06 11:30:00",
       "2024-05-06 11:30:00", 1, true},
      {"copy, look-up failed: no start", true, true, TRoom::kLookUpFails, 0, std::nullopt,
       std::nullopt, 1},
      {"copy, look-up failed, margin: no start", true, true, TRoom::kLookUpFails, 30, std::nullopt,
       std::nullopt, 1},
      {"copy, another desk stored the room first: its time", true, true, TRoom::kAddedByAnotherDesk,
       30, otherDesk, otherDesk, 2},
      {"copy, another desk stored it first, re-read failed: no start", true, true,
       TRoom::kAddedThenReReadFails, 30, std::nullopt, otherDesk, 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto memory = std::make_unique<TMemoryRecordStore>();
    TMemoryRecordStore& rooms = *memory;
    TDoorlockRecordManager store(std::move(memory), nullptr);
    switch (c.Room) {
      case TRoom::kStored:
        rooms.Rooms["01020305"] = At(2024, 5, 5, 15, 12, 0);
        break;
      case TRoom::kNone:
        break;
      case TRoom::kLookUpFails:
        rooms.FailLookUpsFrom = 0;
        break;
      case TRoom::kAddedThenReReadFails:
        rooms.FailLookUpsFrom = 1;
        [[fallthrough]];
      case TRoom::kAddedByAnotherDesk:
        rooms.UniqueKeys = true;
        rooms.BeforeInsertRoom = [&rooms] { rooms.Rooms["01020305"] = At(2024, 5, 6, 9, 59, 58); };
        break;
    }

    bool added = !c.Added;
    const std::optional<TDateTime> start =
        ChooseCardStartTime(c.UseNativeDoorlockDb, c.IsCopy, At(2008, 8, 8, 13, 30, 0),
                            c.DelayMinutes, "01020305", &store, &added);
    EXPECT_EQ(start.has_value(), c.Start.has_value());
    if (start && c.Start) {
      EXPECT_EQ(DateTimeToText(*start), *c.Start);
    }
    const auto room = rooms.Rooms.find("01020305");
    EXPECT_EQ(room != rooms.Rooms.end(), c.StoredAfter.has_value());
    if (room != rooms.Rooms.end() && c.StoredAfter) {
      EXPECT_EQ(DateTimeToText(room->second), *c.StoredAfter);
    }
    EXPECT_EQ(rooms.LookUps, c.LookUps);
    EXPECT_EQ(added, c.Added);
  }
}

TEST_F(CardStartTimeTest, WithoutAStoreACopyCardStartsNowLessTheMargin) {
  EXPECT_EQ(ChooseCardStartTime(true, true, 0, 30, "01020305", nullptr), At(2024, 5, 6, 9, 30, 0));
}

// Passes every call to the back end it wraps, counting look-ups and room
// inserts; `AfterFirstSelect` runs once, right after the first look-up
// returned (inside the manager's lock of this desk).
class TWatchedStore : public TForwardingRecordStore {
 public:
  using TForwardingRecordStore::TForwardingRecordStore;

  std::function<void()> AfterFirstSelect;
  int* Selects = nullptr;
  int* RoomInserts = nullptr;

  TStatus SelectLastCheckInTime(std::string_view roomNo, TDateTime* time) override {
    TStatus status = TForwardingRecordStore::SelectLastCheckInTime(roomNo, time);
    if (Selects != nullptr) ++*Selects;
    if (AfterFirstSelect) std::exchange(AfterFirstSelect, nullptr)();
    return status;
  }
  TStatus InsertRoom(std::string_view roomNo, TDateTime time, bool* inserted) override {
    if (RoomInserts != nullptr) ++*RoomInserts;
    return TForwardingRecordStore::InsertRoom(roomNo, time, inserted);
  }
};

// Copy cards on a store shared by several desks, on a throw-away PostgreSQL
// server (records/testing/PostgresClusterUnit.h).
class SharedStoreStartTest : public RecordStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    VESK_NEED_POSTGRES(cluster);
    connection_ = cluster.NewDatabase();
  }

  std::unique_ptr<TDoorlockRecordManager> Desk(const TLogFile* log) const {
    return Desk(log, std::make_unique<TPostgresRecordStore>(connection_));
  }
  static std::unique_ptr<TDoorlockRecordManager> Desk(const TLogFile* log,
                                                      std::unique_ptr<TRecordStore> store) {
    return std::make_unique<TDoorlockRecordManager>(std::move(store), log);
  }

  std::string connection_;
};

TEST_F(SharedStoreStartTest, ACopyCardAtTheDeskThatLostTheRaceCarriesTheWinnersTime) {
  const TDateTime first = At(2024, 3, 5, 10, 20, 30);
  const TDateTime later = At(2024, 3, 5, 10, 20, 30, 600);
  const TLogFile log2(dir_ / "desk2.LOG", nullptr);
  const auto desk1 = Desk(&log_);
  int selects = 0;
  int roomInserts = 0;
  auto watched =
      std::make_unique<TWatchedStore>(std::make_unique<TPostgresRecordStore>(connection_));
  watched->Selects = &selects;
  watched->RoomInserts = &roomInserts;
  std::optional<TDateTime> desk1Start;
  // Desk 2 has found no time for the room; before it adds one, desk 1 copies a
  // card for the same room and stores its own time.
  watched->AfterFirstSelect = [&] {
    desk1Start = ChooseCardStartTime(true, true, 0, 0, "0305", desk1.get());
    clock_.Set(later);
  };
  const auto desk2 = Desk(&log2, std::move(watched));

  const std::optional<TDateTime> desk2Start =
      ChooseCardStartTime(true, true, 0, 0, "0305", desk2.get());
  EXPECT_EQ(desk1Start, first);
  EXPECT_EQ(desk2Start, first);
  EXPECT_EQ(desk1->GetLastCheckInTime("0305"), first);
  EXPECT_EQ(selects, 2);  // the look-up, and the one after the insert was refused
  EXPECT_EQ(roomInserts, 1);
  EXPECT_EQ(Log(), TTexts{"新建房间0305"});
  EXPECT_FALSE(std::filesystem::exists(log2.FileName));
}

// The race handling costs a desk of its own nothing: with one desk (and the
// SQLite store) a copy card looks up once, and adds once when there was no time.
TEST_F(RecordStoreTest, ACopyCardOnOneDeskLooksUpOnceAndAddsOnlyWithoutAStoredTime) {
  int selects = 0;
  int roomInserts = 0;
  auto watched = std::make_unique<TWatchedStore>(std::make_unique<TSqliteRecordStore>(dbFile_));
  watched->Selects = &selects;
  watched->RoomInserts = &roomInserts;
  TDoorlockRecordManager desk(std::move(watched), &log_);

  const TDateTime now = clock_.Now();
  EXPECT_EQ(ChooseCardStartTime(true, true, 0, 0, "0305", &desk), now);
  EXPECT_EQ(selects, 1);
  EXPECT_EQ(roomInserts, 1);
  EXPECT_EQ(ChooseCardStartTime(true, true, 0, 0, "0305", &desk), now);
  EXPECT_EQ(selects, 2);
  EXPECT_EQ(roomInserts, 1);
  EXPECT_EQ(Log(), TTexts{"新建房间0305"});
}

}  // namespace

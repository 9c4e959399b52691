// The start time a guest card carries (ChooseCardStartTime), with a fixed
// clock and a record store in memory: a new or a copy card, for a room with a
// stored time, without one, or whose look-up fails, under several margins.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "records/CardStartTimeUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/testing/MemoryRecordStoreUnit.h"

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
       "2024-05-06 10:00:00", 1},
      {"copy without a time: now less the margin, stored", true, true, TRoom::kNone, 30,
       "2024-05-06 09:30:00", "2024-05-06 09:30:00", 1},
      {"copy without a time, negative margin", true, true, TRoom::kNone, -90, "2024-05-06 11:30:00",
       "2024-05-06 11:30:00", 1},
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

    const std::optional<TDateTime> start =
        ChooseCardStartTime(c.UseNativeDoorlockDb, c.IsCopy, At(2008, 8, 8, 13, 30, 0),
                            c.DelayMinutes, "01020305", &store);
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
  }
}

TEST_F(CardStartTimeTest, WithoutAStoreACopyCardStartsNowLessTheMargin) {
  EXPECT_EQ(ChooseCardStartTime(true, true, 0, 30, "01020305", nullptr), At(2024, 5, 6, 9, 30, 0));
}

}  // namespace

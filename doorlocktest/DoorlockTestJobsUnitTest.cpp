// The door-lock test window's card write without the window (the window's own
// tests are in DoorlockTestFormUnitTest.cpp): a copy card whose start time the
// store could not look up is not written.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/ClockUnit.h"
#include "doorlocktest/DoorlockTestJobsUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/testing/MemoryRecordStoreUnit.h"
#include "records/testing/RecordStoreFixtureUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

using namespace vesk_testing;

constexpr int64_t kCardNo = 1104410640659;

// Counts card writes; every write succeeds.
class TCountingDoorlock : public TBaseDoorlock {
 public:
  int Writes = 0;
  bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                 int64_t& CardNo) override {
    ++Writes;
    CardNo = kCardNo;
    return true;
  }
};

class DoorlockTestJobsTest : public RecordStoreTest {
 protected:
  void SetUp() override {
    RecordStoreTest::SetUp();
    options_.UseNativeDoorlockDb = true;
    options_.SaveDoorlockRecord = true;
    SystemOptions = &options_;
    Doorlock = &device_;
  }
  void TearDown() override {
    Doorlock = nullptr;
    DoorlockRecordManager = nullptr;
    SystemOptions = nullptr;
    RecordStoreTest::TearDown();
  }

  TSysOption options_{(dir_ / "Option.ini").string()};
  TCountingDoorlock device_;
};

TEST_F(DoorlockTestJobsTest, ACopyCardWhoseStartCannotBeLookedUpIsNotWritten) {
  const TDoorlockTestJobs::TWrite copy = {.BuildingCode = "00",
                                          .FloorCode = "01",
                                          .RoomNo = "01",
                                          .CheckInText = "2024-03-05 09:20:30",
                                          .CheckOutText = "2024-03-07 10:20:30",
                                          .IsCopy = true};
  // The file locked by another program.
  TDoorlockRecordManager file(dbFile_, &log_);
  file.Open();
  DoorlockRecordManager = &file;
  TRawDb other(dbFile_);
  ASSERT_EQ(other.Exec("begin exclusive"), SQLITE_OK);
  EXPECT_EQ(TDoorlockTestJobs().WriteCard(copy), 0);
  ASSERT_EQ(other.Exec("commit"), SQLITE_OK);
  EXPECT_EQ(device_.Writes, 0);
  EXPECT_EQ(other.Count("select count(*) from T_Room"), 0);
  EXPECT_EQ(other.Count("select count(*) from T_IssueCardRecord"), 0);
  EXPECT_EQ(Log(), TTexts{"database is locked"});

  // A shared store: another desk stored the room first and the look-up of
  // its time failed.
  auto memory = std::make_unique<TMemoryRecordStore>();
  TMemoryRecordStore& shared = *memory;
  shared.UniqueKeys = true;
  shared.FailLookUpsFrom = 1;
  shared.BeforeInsertRoom = [&shared] { shared.Rooms["000101"] = 45000.5; };
  TDoorlockRecordManager desk(std::move(memory), &log_);
  DoorlockRecordManager = &desk;
  EXPECT_EQ(TDoorlockTestJobs().WriteCard(copy), 0);
  EXPECT_EQ(device_.Writes, 0);
  EXPECT_TRUE(shared.RecordRooms.empty());
  EXPECT_EQ(Log(), (TTexts{"database is locked", "database is locked"}));

  // With the file released the same copy card is written.
  DoorlockRecordManager = &file;
  EXPECT_EQ(TDoorlockTestJobs().WriteCard(copy), kCardNo);
  EXPECT_EQ(device_.Writes, 1);
  EXPECT_EQ(other.Count("select count(*) from T_IssueCardRecord"), 1);
  EXPECT_EQ(Log(), (TTexts{"database is locked", "database is locked", "新建房间000101"}));
}

}  // namespace

// The room map: what reads, what refuses the whole map, and the look-ups.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/TempDirUnit.h"
#include "fiaslink/RoomMapUnit.h"

namespace {

// Checks that room-map text comes back character for character, that one bad line empties the map,
// and that a lock number may belong to several rooms. Most tests hand text straight to Parse; the
// last one goes through Load and a file on disk.
const std::string kHeader = "PmsRoom,LockNo,BuildingCode,FloorCode\r\n";

TEST(RoomMapTest, RowsReadExactlyAsWritten) {
  TRoomMap map;
  ASSERT_TRUE(map.Parse("\xEF\xBB\xBF" + kHeader +
                        "101,0101,01,01\r\n"
                        "\r\n"
                        " 102,00000102,A,\n"
                        "\"1,3\",\"a\"\"b\",,\n"
                        "套房201,0201,楼二,2")
                  .IsOk());
  EXPECT_EQ(map.Size(), 4u);
  ASSERT_NE(map.Find("101"), nullptr);
  EXPECT_EQ(*map.Find("101"), (TRoomMapEntry{"101", "0101", "01", "01"}));
  EXPECT_EQ(map.Find("102"), nullptr);  // the blank is part of the room
  ASSERT_NE(map.Find(" 102"), nullptr);
  // The trailing comma makes an empty FloorCode, which is allowed: only PmsRoom and LockNo must be
  // filled.
  EXPECT_EQ(*map.Find(" 102"), (TRoomMapEntry{" 102", "00000102", "A", ""}));
  ASSERT_NE(map.Find("1,3"), nullptr);
  EXPECT_EQ(map.Find("1,3")->LockNo, "a\"b");
  ASSERT_NE(map.Find("套房201"), nullptr);
  EXPECT_EQ(map.Find("套房201")->BuildingCode, "楼二");
  EXPECT_EQ(map.Find("0101"), nullptr);  // a lock number is no PMS room
}

TEST(RoomMapTest, AnyBadLineRefusesTheWholeMap) {
  const struct {
    std::string File;
    std::string Message;
  } cases[] = {
      {"", "文件中没有标题行 PmsRoom,LockNo,BuildingCode,FloorCode"},
      {"PmsRoom;LockNo;BuildingCode;FloorCode\r\n101;0101;;\r\n",
       "第 1 行应为 PmsRoom,LockNo,BuildingCode,FloorCode"},
      {kHeader + "101,0101,01\r\n", "第 2 行应有 4 个以逗号分隔的值"},
      {kHeader + "101,0101,01,01,x\r\n", "第 2 行应有 4 个以逗号分隔的值"},
      {kHeader + "101,0101,01,01\r\n\r\n,0102,01,01\r\n", "第 4 行的 PmsRoom 为空"},
      {kHeader + "101,,01,01\r\n", "第 2 行的 LockNo 为空"},
      {kHeader + "101,0101,01,01\r\n102,0102,01,01\r\n101,0103,01,01\r\n",
       "第 4 行的 PmsRoom 101 与第 2 行重复"},
      {kHeader + "101,05,1,23\r\n102,0102,01,01\r\n103,05,12,3\r\n",
       "第 4 行的房间键 12305（BuildingCode + FloorCode + LockNo）与第 2 行相同"},
      {kHeader + "101,0101,01,01\r\n套房101,0101,01,01\r\n",
       "第 3 行的房间键 01010101（BuildingCode + FloorCode + LockNo）与第 2 行相同"},
      {kHeader + "\"101,0101,01,01\r\n", "第 2 行的引号没有结束"},
      {kHeader + "101,01\t01,01,01\r\n", "第 2 行含有控制字符"},
      {kHeader + "101,0101,\xB7\xBF,01\r\n", "第 2 行不是 UTF-8 文本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    TRoomMap map;
    // Room 999 is loaded first, so that a refused Parse has something to clear.
    ASSERT_TRUE(map.Parse(kHeader + "999,0999,01,01\r\n").IsOk());
    const TStatus parsed = map.Parse(c.File);
    EXPECT_FALSE(parsed.IsOk());
    EXPECT_EQ(parsed.Message(), c.Message);
    EXPECT_EQ(map.Size(), 0u);  // nothing of a refused map is kept
    EXPECT_EQ(map.Find("999"), nullptr);
  }
}

TEST(RoomMapTest, ALockNumberMayServeSeveralRooms) {
  TRoomMap map;
  // The shared lock passes because the buildings differ: the keys are A10101 and B10101. With the
  // same building and floor the second row would be refused.
  ASSERT_TRUE(map.Parse(kHeader + "A101,0101,A,1\r\nB101,0101,B,1\r\n102,0102,A,1\r\n").IsOk());
  const std::vector<const TRoomMapEntry*> both = map.RoomsOfLock("0101");
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0]->PmsRoom, "A101");
  EXPECT_EQ(both[1]->PmsRoom, "B101");
  ASSERT_EQ(map.RoomsOfLock("0102").size(), 1u);
  // "102" is a PMS room here, and its lock is "0102"; neither the room name nor a missing zero may
  // match.
  EXPECT_TRUE(map.RoomsOfLock("102").empty());
  EXPECT_TRUE(map.RoomsOfLock("00000102").empty());  // exact text only
}

TEST(RoomMapTest, LoadReadsTheFileAndReportsOneThatCannotBeRead) {
  TTempDir dir;
  WriteFileBytes(dir / "RoomMap.csv", kHeader + "101,0101,01,01\r\n");
  TRoomMap map;
  ASSERT_TRUE(map.Load(dir / "RoomMap.csv").IsOk());
  EXPECT_NE(map.Find("101"), nullptr);
  // Reuses the map that still holds room 101, so the size check proves that a failed read empties
  // it.
  const TStatus missing = map.Load(dir / "missing.csv");
  EXPECT_FALSE(missing.IsOk());
  EXPECT_EQ(map.Size(), 0u);
}

}  // namespace

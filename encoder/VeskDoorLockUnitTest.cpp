/*
 * Tests TVeskDoorLock against a fake of the encoder library, with an option file and a log file in
 * a temporary directory and a clock that stands still. A test queues result codes or a read-back
 * in the fake, calls the door lock, then compares what the fake recorded, the bytes of the two
 * files and the caller's output variables. The fake, the process clock and the device lock are
 * shared by the whole process, so the fixture puts the first two in order around each of its
 * tests. The closing tests deal with locking, and the last one checks that the fake can notice
 * overlapping calls at all.
 */
#include <algorithm>
#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/ClockUnit.h"
#include "common/TextCodecUnit.h"
#include "common/VeskErrorUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "encoder/OptionUnit.h"
#include "encoder/VeskDoorLockUnit.h"
#include "settings/LogFileUnit.h"
#include "veskcom32/Veskcom32.h"
#include "veskcom32/testing/FakeVeskcom32Unit.h"

namespace {

using vesk_testing::At;

// Tries the lock without blocking, so a lock left held shows up as false instead of a hang. The
// calling thread must not own the mutex itself: trying to lock a std::mutex again from the same
// thread is undefined. A lock gained here is released on return.
bool DeviceLockIsFree() {
  std::unique_lock<std::mutex> lock(DeviceLock(), std::try_to_lock);
  return lock.owns_lock();
}

// Members are built in the order they are declared, so dir_ must precede the paths made from it,
// and option_ and log_ must precede door_. The door lock works on these very objects: a test may
// change or reload option_ later and door_ sees the new values.
class VeskDoorLockTest : public testing::Test {
 protected:
  void SetUp() override {
    FakeEncoder().Reset();
    SetProcessClock(&clock_);
    // No option file exists at this point, so each test of this fixture starts from the defaults:
    // COM1, issue number 1, hour 01. A test that needs other values writes the file and calls Load
    // again.
    option_.Load();
    // A card that reads back as 00000101 / 24010113..., card number 1104410640659.
    FakeEncoder().SetReadBack("00000101", "240101130111001");
  }
  void TearDown() override {
    // clock_ is destroyed with the fixture, so the process must stop using it first.
    SetProcessClock(nullptr);
    FakeEncoder().Reset();
  }

  // Passes the start and the end twice each and keeps the other guest data fixed. cardNo goes
  // straight through, which lets a test check that a failure leaves it as it was.
  bool Write(const std::string& room, TDateTime start, TDateTime end, bool isCopy,
             int64_t& cardNo) {
    return door_.WriteCard("REG1", "B1", "F2", room, "Guest", start, start, end, end, isCopy,
                           cardNo);
  }
  // WriteCard does not hand out the issue number, so it is taken from the last write the fake
  // recorded. Each call uses up one number.
  int32_t WriteAndGetSerial(TDateTime start) {
    int64_t cardNo = 0;
    EXPECT_TRUE(Write("101", start, start + 1, false, cardNo));
    return FakeEncoder().Writes().back().SerialInHour;
  }
  // The log as GBK bytes, each line stamped with the fixed clock.
  std::string Logged(const std::vector<std::string>& lines) const {
    std::string text;
    // The stamp repeats the time of clock_ and has to change with it. Comparing the whole text
    // also catches a missing line, a surplus one or a wrong line ending.
    for (const std::string& line : lines) text += "2024-05-01 09:30:00 " + line + "\r\n";
    return Utf8ToGbk(text);
  }
  std::string LogBytes() const { return ReadFileBytes(log_.FileName); }

  TTempDir dir_;
  std::string iniFile_ = (dir_ / "Option.ini").string();
  TFixedClock clock_{At(2024, 5, 1, 9, 30)};
  TLogFile log_{dir_ / "20240501.LOG", nullptr};
  TOption option_{iniFile_};
  TVeskDoorLock door_{option_, log_};
};

// The time text is the start as two digits each of year, month, day and hour, with the minutes
// dropped: 23:59 on 2 January 2024 gives 24010223. The length is the number of whole days plus
// one, so 22 hours give 1, 26 hours give 2 and ten full days give 11; an end before the start
// still gives 1. The flag is 0 for a copy and 1 otherwise.
TEST_F(VeskDoorLockTest, AGuestCardCarriesTheRoomTheStartHourTheDaysAndTheCopyFlag) {
  const struct {
    const char* name;
    std::string room;
    TDateTime start;
    TDateTime end;
    bool isCopy;
    const char* timeText;
    int timeLength;
    int lostFlag;
  } cases[] = {
      {"less than a day", "101", At(2024, 5, 1, 14, 0), At(2024, 5, 2, 12, 0), false, "24050114", 1,
       1},
      {"a day and two hours", "101", At(2024, 5, 1, 10, 0), At(2024, 5, 2, 12, 0), true, "24050110",
       2, 0},
      {"end before start", "8808", At(2024, 12, 31, 0, 5), At(2024, 12, 30, 23, 0), false,
       "24123100", 1, 1},
      {"ten whole days", "房间A", At(2024, 1, 2, 23, 59), At(2024, 1, 12, 23, 59), true, "24010223",
       11, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The fake collects calls, so it is emptied for each case to keep the counts below exact.
    FakeEncoder().Reset();
    FakeEncoder().SetReadBack("00000101", "24010113");
    int64_t cardNo = 0;
    ASSERT_TRUE(Write(c.room, c.start, c.end, c.isCopy, cardNo));
    ASSERT_EQ(FakeEncoder().Writes().size(), 1u);
    const TFakeWrite w = FakeEncoder().Writes()[0];
    EXPECT_EQ(w.LockNo, Utf8ToGbk(c.room));
    EXPECT_EQ(w.TimeText, c.timeText);
    EXPECT_EQ(w.TimeUnit, 1);
    EXPECT_EQ(w.TimeLength, c.timeLength);
    EXPECT_EQ(w.LostFlag, c.lostFlag);
    // The card number comes from a single read made after the write: 0101 and 24010113 joined as
    // hexadecimal digits.
    EXPECT_EQ(FakeEncoder().ReadCalls(), 1);
    EXPECT_EQ(cardNo, 1104410640659);
  }
}

// The stored hour is compared with the start's hour: the same hour adds one, another hour begins
// again at 1. So 14:30 on 9 May follows 14:59 on 1 May as number 3, and 01:00 after that gives 1,
// although hour 01 had reached 3 before.
TEST_F(VeskDoorLockTest, TheIssueNumberCountsWithinTheHourOfDay) {
  // A fresh installation stands at number 1 of hour 01.
  const struct {
    TDateTime start;
    int32_t serial;
  } cards[] = {
      {At(2024, 5, 1, 1, 10), 2},  {At(2024, 5, 1, 1, 50), 3},  {At(2024, 5, 1, 14, 0), 1},
      {At(2024, 5, 1, 14, 59), 2}, {At(2024, 5, 9, 14, 30), 3},  // same hour, another day
      {At(2024, 5, 9, 1, 0), 1},
  };
  for (const auto& c : cards) {
    SCOPED_TRACE(FormatDateTime("yyyy-mm-dd hh:nn", c.start));
    EXPECT_EQ(WriteAndGetSerial(c.start), c.serial);
  }
  EXPECT_EQ(ReadFileBytes(iniFile_),
            "[DoorlockOption]\r\nPortName=COM1\r\nCurrentXH=1\r\nCurrenthour=01\r\n");
}

// Numbers run from 0 to 62, so the 1 that begins a new hour is not the lowest number a card can
// carry.
TEST_F(VeskDoorLockTest, AfterSixtyTwoComeZeroAndOne) {
  // The section is spelled DoorLockOption here but DoorlockOption in a saved file. The values must
  // be found all the same, so the lookup has to ignore case.
  WriteFileBytes(iniFile_, "[DoorLockOption]\r\nCurrentXH=61\r\nCurrenthour=13\r\n");
  option_.Load();
  std::vector<int32_t> serials;
  for (int i = 0; i < 4; ++i) serials.push_back(WriteAndGetSerial(At(2024, 5, 1, 13, i)));
  EXPECT_EQ(serials, (std::vector<int32_t>{62, 0, 1, 2}));
}

TEST_F(VeskDoorLockTest, AWriteTellsTheIssueNumberHandedToTheLibrary) {
  WriteFileBytes(iniFile_, "[DoorLockOption]\r\nCurrentXH=61\r\nCurrenthour=13\r\n");
  option_.Load();
  const TDateTime start = At(2024, 5, 1, 13, 0);
  // Copies use up numbers just as a first card does: from the stored 61 the three writes get 62, 0
  // and 1.
  for (const bool isCopy : {false, true, true}) {
    int64_t cardNo = 0;
    std::optional<int32_t> issueNumber;
    ASSERT_TRUE(door_.WriteCardWithIssueNumber("REG1", "B1", "F2", "101", "Guest", start, start,
                                               start + 1, start + 1, isCopy, cardNo, issueNumber));
    ASSERT_TRUE(issueNumber.has_value());
    EXPECT_EQ(*issueNumber, FakeEncoder().Writes().back().SerialInHour);
  }
  EXPECT_EQ(FakeEncoder().Writes().size(), 3u);
  EXPECT_EQ(FakeEncoder().Writes().back().SerialInHour, 1);  // 62, then 0 and 1

  // A refused write tells nothing.
  FakeEncoder().QueueResult(TFakeFunction::kWrite, 5);
  int64_t cardNo = 0;
  std::optional<int32_t> issueNumber = 40;
  EXPECT_FALSE(door_.WriteCardWithIssueNumber("REG1", "B1", "F2", "101", "Guest", start, start,
                                              start + 1, start + 1, false, cardNo, issueNumber));
  // The variable is set only by a write that succeeds. After a failure it holds whatever it held
  // before, so a caller must look at the return value first.
  EXPECT_EQ(issueNumber, 40);
}

// A negative counter is replaced by 1 before the usual step, hence 2 in each case. Adding one to
// the stored value would give 0 for -1 and a number below zero for -62.
TEST_F(VeskDoorLockTest, AStoredCounterBelowZeroStartsFromOne) {
  for (const char* stored : {"-1", "-62", "-63", "-64", "-2147483648", "0x80000000"}) {
    SCOPED_TRACE(stored);
    WriteFileBytes(iniFile_, std::string("[DoorLockOption]\r\nCurrentXH=") + stored +
                                 "\r\nCurrenthour=13\r\n");
    option_.Load();
    EXPECT_EQ(WriteAndGetSerial(At(2024, 5, 1, 13, 5)), 2);
  }
}

// The three saved keys are written with CRLF while the lines around them keep their bare LF, so
// the expected file has mixed line endings. The second write moves from hour 13 to 14 and takes
// the number from 6 back to 1.
TEST_F(VeskDoorLockTest, TheCounterIsSavedInOptionIniWithOtherLinesUntouched) {
  const std::string before =
      "[SysOption]\nDoorlockPortNo=9000\n[DoorlockOption]\nDelayMinutes=30\nPortName=COM2\n"
      "CurrentXH=5\nCurrenthour=13\n";
  WriteFileBytes(iniFile_, before);
  option_.Load();
  EXPECT_EQ(WriteAndGetSerial(At(2024, 5, 1, 13, 40)), 6);
  EXPECT_EQ(ReadFileBytes(iniFile_),
            "[SysOption]\nDoorlockPortNo=9000\n[DoorlockOption]\nDelayMinutes=30\n"
            "PortName=COM2\r\nCurrentXH=6\r\nCurrenthour=13\r\n");
  EXPECT_EQ(WriteAndGetSerial(At(2024, 5, 1, 14, 5)), 1);
  EXPECT_EQ(ReadFileBytes(iniFile_),
            "[SysOption]\nDoorlockPortNo=9000\n[DoorlockOption]\nDelayMinutes=30\n"
            "PortName=COM2\r\nCurrentXH=1\r\nCurrenthour=14\r\n");
}

TEST_F(VeskDoorLockTest, EveryOperationLogsItsLinesExactly) {
  int64_t cardNo = 0;
  EXPECT_TRUE(door_.OpenPort());
  // A queued code is used up by the next call of that library function, so it is queued right
  // before the operation that should fail.
  FakeEncoder().QueueResult(TFakeFunction::kSelecom, 3);
  EXPECT_FALSE(door_.OpenPort());
  EXPECT_TRUE(Write("101", At(2024, 5, 1, 14, 0), At(2024, 5, 2, 12, 0), false, cardNo));
  FakeEncoder().QueueResult(TFakeFunction::kWrite, 7);
  EXPECT_FALSE(Write("101", At(2024, 5, 1, 14, 0), At(2024, 5, 2, 12, 0), false, cardNo));
  EXPECT_TRUE(door_.ReadCard(cardNo));
  FakeEncoder().QueueResult(TFakeFunction::kRead, 9);
  EXPECT_FALSE(door_.ReadCard(cardNo));
  EXPECT_TRUE(door_.EraseCard());
  // Erasing goes through the library's write function, so a code queued for kWrite makes it fail
  // too.
  FakeEncoder().QueueResult(TFakeFunction::kWrite, -2);
  EXPECT_FALSE(door_.EraseCard());
  EXPECT_TRUE(door_.ClosePort());
  door_.Beep();
  // A write gives two lines, one before the library call and one with the outcome. ClosePort and
  // Beep give none.
  EXPECT_EQ(LogBytes(), Logged({
                            "串口打开成功:COM1",
                            "串口打开失败:COM1",
                            "开始写卡",
                            "写卡成功，CardNo=1104410640659",
                            "开始写卡",
                            "写卡失败，返回: r=7",
                            "读卡成功 CardNo=1104410640659",
                            "读卡失败，返回：r=9",
                            "注销成功",
                            "注销失败，返回: r=-2",
                        }));
}

// The counter is advanced and saved before the library is called, so a refused card still costs
// its number: the first attempt in hour 14 takes 1 and the next card gets 2. No read follows a
// refused write.
TEST_F(VeskDoorLockTest, ARefusedWriteLeavesCardNoButTheCounterHasMoved) {
  FakeEncoder().QueueResult(TFakeFunction::kWrite, 12);
  int64_t cardNo = 424242;
  EXPECT_FALSE(Write("101", At(2024, 5, 1, 14, 0), At(2024, 5, 2, 12, 0), false, cardNo));
  EXPECT_EQ(cardNo, 424242);
  EXPECT_EQ(FakeEncoder().ReadCalls(), 0);
  EXPECT_EQ(ReadFileBytes(iniFile_),
            "[DoorlockOption]\r\nPortName=COM1\r\nCurrentXH=1\r\nCurrenthour=14\r\n");
  EXPECT_EQ(WriteAndGetSerial(At(2024, 5, 1, 14, 1)), 2);
}

// Characters 5 to 8 of the lock number and the first 8 of the card data are joined and read as one
// hexadecimal number: 0000A1b2 and 2401011 give A1B22401011. Shorter text only means fewer digits,
// so 000001 and 2401 give 012401. With no digits at all, or with a character that is not
// hexadecimal, the read fails.
TEST_F(VeskDoorLockTest, TheCardNumberIsReadFromBothBuffersAsHexadecimal) {
  const struct {
    const char* name;
    std::string lockNo;  // bytes the library puts in the buffers
    std::string cardData;
    std::optional<int64_t> cardNo;
  } cases[] = {
      {"a card for room 0101 from 2024-01-01 13:00", "00000101", "24010113000", 1104410640659},
      {"hex letters in either case", "0000A1b2", "2401011", 0xA1B22401011},
      {"no NUL: at most 8 bytes of the lock number", "0000010199", "24010113", 1104410640659},
      {"no NUL: at most 41 bytes of card data", "00000101", std::string(45, '9'), 0x010199999999},
      {"characters 1 to 4 are not used", "xyz-0101", "24010113", 1104410640659},
      {"a lock number of four characters", "0101", "24010113", 0x24010113},
      {"a lock number cut by a NUL",
       std::string("000001\0"
                   "99",
                   9),
       "2401", 0x012401},
      {"no card data", "00000101", "", 0x0101},
      {"no digits at all", "", "", std::nullopt},
      {"a letter that is not hex", "0000G101", "24010113", std::nullopt},
      {"a blank in the card data", "00000101", "2401 113", std::nullopt},
      {"GBK text", "00000101", Utf8ToGbk("房间"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoder().SetReadBack(c.lockNo, c.cardData);
    // The value -7 shows whether a failed read leaves the caller's variable alone.
    int64_t cardNo = -7;
    EXPECT_EQ(door_.ReadCard(cardNo), c.cardNo.has_value());
    EXPECT_EQ(cardNo, c.cardNo.value_or(-7));
  }
}

// The read that also gives the lock number takes it from the same read-back
// as the card number: up to its first NUL, at most 8 bytes, GBK made UTF-8.
TEST_F(VeskDoorLockTest, AReadWithTheLockNumberGivesTheTextTheEncoderRead) {
  const struct {
    const char* name;
    std::string lockNo;  // bytes the library puts in the buffers
    std::string cardData;
    int code;  // what tem_readmsdata1 returns
    std::optional<int64_t> cardNo;
    // This is the whole lock number, not only the part that enters the card number. For 0101 cut
    // by a NUL the text is given in full, yet it has no fifth character and adds nothing to the
    // number, which is then 0x24010113, or 604045587.
    std::string lockText;  // given only when the card was read
    std::string line;      // the log line, the same as a plain read's
  } cases[] = {
      {"a guest card", "00000101", "24010113000", 0, 1104410640659, "00000101",
       "读卡成功 CardNo=1104410640659"},
      {"no NUL: at most 8 bytes", "0000010199", "24010113", 0, 1104410640659, "00000101",
       "读卡成功 CardNo=1104410640659"},
      {"cut by a NUL",
       std::string("0101\0"
                   "99",
                   7),
       "24010113", 0, 0x24010113, "0101", "读卡成功 CardNo=604045587"},
      {"hex letters kept as read", "0000a1B2", "2401011", 0, 0xA1B22401011, "0000a1B2",
       "读卡成功 CardNo=11111655018513"},
      {"refused by the encoder", "00000101", "24010113", 2, std::nullopt, "",
       "读卡失败，返回：r=2"},
      {"no number in the read-back", Utf8ToGbk("0000房间"), "24010113", 0, std::nullopt, "",
       "卡号转换失败，读回: LockNo=0000房间 CardData=24010113"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the log before each case lets the comparison below cover the line of this case
    // alone.
    std::filesystem::remove(log_.FileName);
    FakeEncoder().SetReadBack(c.lockNo, c.cardData);
    FakeEncoder().QueueResult(TFakeFunction::kRead, c.code);
    int64_t cardNo = -7;
    std::optional<std::string> lockNo = "before";
    EXPECT_EQ(door_.ReadCardWithLockNo(cardNo, lockNo), c.cardNo.has_value());
    EXPECT_EQ(cardNo, c.cardNo.value_or(-7));
    EXPECT_EQ(lockNo, c.cardNo ? std::optional<std::string>(c.lockText) : "before");
    EXPECT_EQ(LogBytes(), Logged({c.line}));
    EXPECT_TRUE(DeviceLockIsFree());
  }
  // The fake is not reset inside the loop, so the count covers all six cases, including the read
  // that the encoder refused.
  EXPECT_EQ(FakeEncoder().ReadCalls(), 6);
}

// The read-back is judged only after the card has been written and numbered, so a false result
// does not mean that the card was left as it was. The output keeps its 55 and the lock is
// released, which lets the later read succeed.
TEST_F(VeskDoorLockTest, AReadBackThatIsNoNumberFailsTheWriteAndTheNextCallWorks) {
  FakeEncoder().SetReadBack("0000G101", Utf8ToGbk("2401房"));
  int64_t cardNo = 55;
  EXPECT_FALSE(Write("101", At(2024, 5, 1, 14, 0), At(2024, 5, 2, 12, 0), false, cardNo));
  EXPECT_EQ(cardNo, 55);
  EXPECT_TRUE(DeviceLockIsFree());
  EXPECT_EQ(FakeEncoder().Writes().size(), 1u);  // the card was written
  EXPECT_EQ(option_.CurrentXH, 1);               // and numbered
  EXPECT_FALSE(door_.ReadCard(cardNo));
  EXPECT_EQ(cardNo, 55);

  FakeEncoder().SetReadBack("00000101", "24010113");
  EXPECT_TRUE(door_.ReadCard(cardNo));
  EXPECT_EQ(cardNo, 1104410640659);
  EXPECT_EQ(LogBytes(), Logged({
                            "开始写卡",
                            "卡号转换失败，读回: LockNo=0000G101 CardData=2401房",
                            "卡号转换失败，读回: LockNo=0000G101 CardData=2401房",
                            "读卡成功 CardNo=1104410640659",
                        }));
}

// The limit counts GBK bytes, not characters or UTF-8 bytes: 96 Chinese characters make 192 and
// pass, 97 make 194 and are refused. The check comes after the start line is logged but before a
// number is taken.
TEST_F(VeskDoorLockTest, ARoomNumberLongerThan192GbkBytesIsRefusedBeforeTheCounterMoves) {
  auto chinese = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "房";  // 2 bytes in GBK, 3 in UTF-8
    return s;
  };
  const struct {
    const char* name;
    std::string room;
    bool written;
  } cases[] = {
      {"192 ASCII bytes", std::string(192, '7'), true},
      {"193 ASCII bytes", std::string(193, '7'), false},
      {"96 Chinese characters", chinese(96), true},
      {"97 Chinese characters", chinese(97), false},
      {"a long text", std::string(5000, 'x'), false},
  };
  int32_t issued = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEncoder().Reset();
    FakeEncoder().SetReadBack("00000101", "24010113");
    int64_t cardNo = 9;
    EXPECT_EQ(Write(c.room, At(2024, 5, 1, 1, 0), At(2024, 5, 2, 1, 0), false, cardNo), c.written);
    if (c.written) {
      ++issued;
      ASSERT_EQ(FakeEncoder().Writes().size(), 1u);
      EXPECT_EQ(FakeEncoder().Writes()[0].LockNo, Utf8ToGbk(c.room));
    } else {
      EXPECT_TRUE(FakeEncoder().Writes().empty());
      EXPECT_EQ(cardNo, 9);
    }
    // Resetting the fake does not touch option_, so the numbers run on through the cases: 2 after
    // the first, still 2 after the refusal, 3 after the third.
    EXPECT_EQ(option_.CurrentXH, 1 + issued);  // hour 01 continues from the default 1
  }
  const std::string log = GbkToUtf8(LogBytes());
  EXPECT_NE(
      log.find("2024-05-01 09:30:00 开始写卡\r\n2024-05-01 09:30:00 写卡失败，房号超过192字节\r\n"),
      std::string::npos);
}

// The name must match exactly, capitals included, and the library gets the port number less one,
// so COM12 is opened as 11. The speed is 9600 for each port.
TEST_F(VeskDoorLockTest, OpenPortOpensTheNamedPortAndRefusesUnknownNames) {
  const struct {
    const char* port;
    int index;  // -1: refused without a library call
  } cases[] = {{"COM1", 0},   {"COM10", 9}, {"COM12", 11}, {"com1", -1},
               {"COM13", -1}, {"", -1},     {"COM0", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    FakeEncoder().Reset();
    option_.PortName = c.port;
    EXPECT_EQ(door_.OpenPort(), c.index >= 0);
    if (c.index >= 0) {
      EXPECT_EQ(FakeEncoder().Selecoms(), (std::vector<std::pair<int, int>>{{c.index, 9600}}));
    } else {
      EXPECT_TRUE(FakeEncoder().Selecoms().empty());
    }
    const std::string line = std::string(c.index >= 0 ? "串口打开成功:" : "串口打开失败:") + c.port;
    // The log grows from case to case, so only its end is compared.
    EXPECT_TRUE(LogBytes().ends_with(Logged({line})));
  }
}

// Each attempt to open sets the state by its own outcome. A failed one therefore marks the port as
// closed even if the open before it had worked, whether the library or the name check refused it.
TEST_F(VeskDoorLockTest, ThePortCountsAsOpenFromAnOpenThatWorkedUntilTheNextOpenOrClose) {
  EXPECT_FALSE(door_.IsPortOpen());  // nothing opened yet
  option_.PortName = "COM1";
  EXPECT_TRUE(door_.OpenPort());
  EXPECT_TRUE(door_.IsPortOpen());
  EXPECT_TRUE(door_.ClosePort());
  EXPECT_FALSE(door_.IsPortOpen());

  EXPECT_TRUE(door_.OpenPort());
  FakeEncoder().QueueResult(TFakeFunction::kSelecom, 1);  // the library refuses the next open
  EXPECT_FALSE(door_.OpenPort());
  EXPECT_FALSE(door_.IsPortOpen());
  EXPECT_TRUE(door_.OpenPort());
  option_.PortName = "COM13";  // refused without a library call
  EXPECT_FALSE(door_.OpenPort());
  EXPECT_FALSE(door_.IsPortOpen());

  // A refused write says nothing about the port.
  option_.PortName = "COM1";
  EXPECT_TRUE(door_.OpenPort());
  FakeEncoder().QueueResult(TFakeFunction::kWrite, 1);
  int64_t cardNo = 0;
  EXPECT_FALSE(Write("101", At(2024, 5, 1, 14), At(2024, 5, 2, 12), false, cardNo));
  EXPECT_TRUE(door_.IsPortOpen());
}

TEST_F(VeskDoorLockTest, ClosePortIsTrueWhateverTheLibrarySaysAndBeepCallsNothing) {
  FakeEncoder().QueueResult(TFakeFunction::kClosecom, 5);
  EXPECT_TRUE(door_.ClosePort());
  EXPECT_EQ(FakeEncoder().CloseCalls(), 1);
  door_.Beep();
  EXPECT_EQ(FakeEncoder().CloseCalls(), 1);
  EXPECT_TRUE(FakeEncoder().Selecoms().empty());
  EXPECT_TRUE(FakeEncoder().Writes().empty());
  EXPECT_EQ(FakeEncoder().ReadCalls(), 0);
  // The log file comes into being with its first line, so its absence shows that neither ClosePort
  // nor Beep logged anything, not even the code 5.
  EXPECT_FALSE(std::filesystem::exists(log_.FileName));
}

// The erase record is fixed and does not depend on the card on the encoder. Nothing is read before
// or after it, so the different read-backs make no difference.
TEST_F(VeskDoorLockTest, EraseAlwaysWritesTheSameDeadCard) {
  for (const char* cardData : {"24010113", "", "99999999"}) {
    FakeEncoder().SetReadBack("00000101", cardData);
    EXPECT_TRUE(door_.EraseCard());
  }
  const TFakeWrite dead{"A0729011", "1990010100", 1, 1, 0, 0};
  EXPECT_EQ(FakeEncoder().Writes(), (std::vector<TFakeWrite>{dead, dead, dead}));
  EXPECT_EQ(FakeEncoder().ReadCalls(), 0);
  EXPECT_FALSE(std::filesystem::exists(iniFile_));  // the counter is not used
}

// The steps of a write are to log the start, to advance and save the counter, and then to call the
// encoder. An exception from the save thus leaves one log line, no card and an unchanged cardNo,
// and the lock is released on the way out.
TEST_F(VeskDoorLockTest, ASaveFailurePassesToTheCallerBeforeTheEncoderIsTouched) {
  WriteFileBytes(iniFile_, "[DoorlockOption]\r\nCurrentXH=4\r\nCurrenthour=14\r\n");
  option_.Load();
  ASSERT_EQ(chmod(iniFile_.c_str(), 0444), 0);
  int64_t cardNo = 31;
  try {
    Write("101", At(2024, 5, 1, 14, 0), At(2024, 5, 2, 12, 0), false, cardNo);
    ADD_FAILURE() << "WriteCard did not throw";
  } catch (const TVeskError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to write to " + iniFile_);
  }
  EXPECT_TRUE(DeviceLockIsFree());
  EXPECT_EQ(cardNo, 31);
  EXPECT_TRUE(FakeEncoder().Writes().empty());
  EXPECT_EQ(LogBytes(), Logged({"开始写卡"}));

  ASSERT_EQ(chmod(iniFile_.c_str(), 0644), 0);
  // The options are not reloaded here, so the numbering goes on from the counter in memory, not
  // from the one in the file.
  EXPECT_TRUE(Write("101", At(2024, 5, 1, 14, 0), At(2024, 5, 2, 12, 0), false, cardNo));
  EXPECT_EQ(FakeEncoder().Writes().back().SerialInHour, 6);  // the failed save had moved to 5
}

TEST_F(VeskDoorLockTest, EveryLibraryCallRunsUnderTheDeviceLock) {
  std::atomic<int> calls{0};
  std::atomic<int> unguarded{0};
  // Runs inside each call of the fake library. The probe needs a thread of its own, because the
  // calling thread should already own the mutex and may not try it again. Joining it here keeps
  // the library call in progress until the probe is done.
  FakeEncoder().SetDuringCall([&] {
    ++calls;
    std::thread other([&] {
      if (DeviceLock().try_lock()) {
        DeviceLock().unlock();
        ++unguarded;
      }
    });
    other.join();
  });
  int64_t cardNo = 0;
  EXPECT_TRUE(door_.OpenPort());
  EXPECT_TRUE(Write("101", At(2024, 5, 1, 14, 0), At(2024, 5, 2, 12, 0), false, cardNo));
  EXPECT_TRUE(door_.ReadCard(cardNo));
  EXPECT_TRUE(door_.EraseCard());
  EXPECT_TRUE(door_.ClosePort());
  EXPECT_EQ(calls, 6);  // open, write and its read-back, read, erase, close
  EXPECT_EQ(unguarded, 0);
  EXPECT_TRUE(DeviceLockIsFree());
}

TEST_F(VeskDoorLockTest, ConcurrentCallersNeverMeetInsideTheLibrary) {
  // The delay keeps each call inside the library long enough for unguarded threads to meet there.
  FakeEncoder().SetCallDelay(std::chrono::milliseconds(1));
  constexpr int kThreads = 4;
  // Threads times rounds must stay at 62 or below, or the numbers would wrap to 0 and the expected
  // list of 1 to 32 would no longer hold.
  constexpr int kRounds = 8;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kRounds; ++i) {
        int64_t cardNo = 0;
        EXPECT_TRUE(Write("101", At(2024, 5, 1, 20, 0), At(2024, 5, 2, 12, 0), false, cardNo));
        EXPECT_TRUE(door_.ReadCard(cardNo));
        EXPECT_TRUE(door_.EraseCard());
        EXPECT_TRUE(door_.OpenPort());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(FakeEncoder().Overlaps(), 0);
  // Each guest card got its own number: the counter is advanced under the lock too.
  std::vector<int> serials;
  // The erase records lie among the guest cards in the fake's list and carry another lock number,
  // so filtering by room leaves the 32 numbered cards.
  for (const TFakeWrite& w : FakeEncoder().Writes()) {
    if (w.LockNo == "101") serials.push_back(w.SerialInHour);
  }
  std::sort(serials.begin(), serials.end());
  std::vector<int> expected(kThreads * kRounds);
  for (size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<int>(i) + 1;
  EXPECT_EQ(serials, expected);
  EXPECT_NE(ReadFileBytes(iniFile_).find("CurrentXH=32\r\n"), std::string::npos);
}

// Backs up the test above: a count of zero overlaps means something only if the fake does count
// them. The library function is called directly, without the device lock; under that lock the
// second call could never arrive and the latch would wait forever.
TEST(FakeEncoderTest, SeesTwoCallsInsideTheLibraryAtOnce) {
  FakeEncoder().Reset();
  // Each call waits here until both are inside. A latch counts down only once, so exactly two
  // calls may run this hook.
  std::latch bothInside(2);
  FakeEncoder().SetDuringCall([&] { bothInside.arrive_and_wait(); });
  std::thread other([] { static_cast<void>(mif_closecom()); });
  static_cast<void>(mif_closecom());
  other.join();
  EXPECT_EQ(FakeEncoder().Overlaps(), 1);
  // The hook refers to the local latch, so the fake is reset before the latch goes out of scope.
  FakeEncoder().Reset();
}

}  // namespace

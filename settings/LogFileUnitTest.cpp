/*
 * Writes log entries to real files in a temporary folder and compares the bytes left there. The
 * fixture installs a fixed clock as the process clock, which WriteLine reads for each stamp, so
 * the expected output is exact to the second. Tests move that clock or change the file's mode
 * between calls, and the next entry follows, because the log reopens its file each time.
 */
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/ClockUnit.h"
#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "settings/LogFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

using vesk_testing::At;

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    SetProcessClock(&clock_);
    options_.WriteLog = true;
  }
  // Runs before the members are destroyed, so the process clock never points at a dead clock_.
  void TearDown() override { SetProcessClock(nullptr); }

  TTempDir dir_;
  TFixedClock clock_{At(2008, 5, 7, 14, 3, 9)};
  // Must stay declared after dir_, whose path its initializer uses.
  TSysOption options_{(dir_ / "Option.ini").string()};
};

TEST_F(LogFileTest, NamesTheFileAfterTheStartDay) {
  EXPECT_EQ(DailyLogFileName(dir_.Path(), clock_.Now()), dir_ / "20080507.LOG");
}

TEST_F(LogFileTest, EntriesAreStampedGbkLinesWithCrLf) {
  TLogFile log(dir_ / "20080507.LOG", &options_);
  log.WriteLine("执行操作->");
  clock_.Set(At(2008, 5, 7, 14, 3, 10));
  // A line break inside the text is written as it stands, so one entry can span two lines.
  log.WriteLine("收到消息: \r\n<Req/>");
  log.WriteLine("");
  EXPECT_EQ(ReadFileBytes(log.FileName),
            "2008-05-07 14:03:09 \xD6\xB4\xD0\xD0\xB2\xD9\xD7\xF7->\r\n"
            "2008-05-07 14:03:10 \xCA\xD5\xB5\xBD\xCF\xFB\xCF\xA2: \r\n<Req/>\r\n"
            "2008-05-07 14:03:10 \r\n");
}

TEST_F(LogFileTest, ARunPastMidnightKeepsWritingTheStartDaysFile) {
  clock_.Set(At(2008, 5, 7, 23, 59, 0));
  TLogFile log(DailyLogFileName(dir_.Path(), clock_.Now()), &options_);
  // FileName was fixed at construction; only the stamp follows the clock.
  clock_.Set(At(2008, 5, 8, 0, 1, 0));
  log.WriteLine("x");
  EXPECT_EQ(ReadFileBytes(dir_ / "20080507.LOG"), "2008-05-08 00:01:00 x\r\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "20080508.LOG"));
}

TEST_F(LogFileTest, WriteLogOffCreatesNoFile) {
  options_.WriteLog = false;
  TLogFile log(dir_ / "a.LOG", &options_);
  log.WriteLine("x");
  EXPECT_FALSE(std::filesystem::exists(log.FileName));
}

TEST_F(LogFileTest, FailuresLoseTheEntryQuietly) {
  TLogFile readOnly(dir_ / "ro.LOG", &options_);
  WriteFileBytes(readOnly.FileName, "old\r\n");
  // Root can still open a 0444 file, so there the entry is dropped by WriteLine's own check of the
  // write bits.
  chmod(readOnly.FileName.c_str(), 0444);
  readOnly.WriteLine("lost");
  EXPECT_EQ(ReadFileBytes(readOnly.FileName), "old\r\n");

  // O_CREAT makes the file but not its folder, so the open fails.
  TLogFile noFolder(dir_ / "missing" / "x.LOG", &options_);
  noFolder.WriteLine("lost");  // must not throw or crash
  EXPECT_FALSE(std::filesystem::exists(noFolder.FileName));

  chmod(readOnly.FileName.c_str(), 0644);
  readOnly.WriteLine("back");  // the next call tries again
  EXPECT_EQ(ReadFileBytes(readOnly.FileName), "old\r\n2008-05-07 14:03:09 back\r\n");
}

TEST_F(LogFileTest, ManyThreadsWriteWholeEntries) {
  TLogFile log(dir_ / "t.LOG", &options_);
  constexpr int kThreads = 8;
  constexpr int kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&log, t] {
      const std::string text = "房间(" + std::to_string(t) + ")" + std::string(200, 'a' + t);
      for (int i = 0; i < kLines; ++i) log.WriteLine(text);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(ReadFileBytes(log.FileName));
  // One captured letter plus 199 repeats makes the 200 written; getline strips only the LF, so the
  // CR remains.
  const std::regex entry("2008-05-07 14:03:09 \xB7\xBF\xBC\xE4\\(([0-7])\\)([a-h])\\2{199}\r");
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, entry)) << line;
    // Digit and letter must come from the same thread: 3 goes with 'd'.
    EXPECT_EQ(m[2].str()[0], 'a' + (m[1].str()[0] - '0'));
    ++count;
  }
  // 8 * 300 = 2400 entries; a lost one shows only here.
  EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace

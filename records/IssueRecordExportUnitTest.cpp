// How a record reads in the window, the CSV export and vesk-records: the
// cells of one record and the CSV field rules.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/DateTimeTestUnit.h"
#include "records/IssueRecordExportUnit.h"

namespace {

using vesk_testing::At;

// Covers the two rules of a field alone and together.
TEST(IssueRecordExportTest, CsvFieldsAreQuotedAsRfc4180AndNeverRunAsFormulas) {
  struct TCase {
    std::string Text;
    std::string Field;
  };
  // The HYPERLINK text needs both rules: the apostrophe is added first, then the whole is quoted
  // with its inner quotes doubled. The last two stay as they are, because only the very first
  // character counts: "a=b" has its sign inside and " =1" begins with a blank.
  const std::vector<TCase> cases = {
      {"", ""},
      {"01020305", "01020305"},
      {"张三", "张三"},
      {"O'Neil", "O'Neil"},
      {"Smith, John", "\"Smith, John\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\r\nlines", "\"two\r\nlines\""},
      {"line\nfeed", "\"line\nfeed\""},
      {"=1+2", "'=1+2"},
      {"+86 10 1234", "'+86 10 1234"},
      {"-5", "'-5"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"=HYPERLINK(\"http://x\",\"y\")", "\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\""},
      {"a=b", "a=b"},
      {" =1", " =1"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(CsvField(c.Text), c.Field);
  }
}

TEST(IssueRecordExportTest, CellsShowTimesAsTextAndNoTimeAsNothing) {
  TIssueCardRow row;
  row.RegisterId = "R1";
  row.CardNo = "3320614027540";
  row.RoomNo = "01020305";
  row.CheckInTime = At(2024, 5, 1, 14, 0, 0);
  row.CheckOutTime = At(2024, 5, 3, 12, 0, 0);
  row.LastCheckInTime = 0;
  row.GuestName = "张三";
  // The 600 milliseconds are cut off, not rounded up: the text ends in :03.
  row.OpratingTime = At(2024, 5, 1, 14, 2, 3, 600);
  EXPECT_EQ(IssueRecordCells(row),
            (TIssueRecordCells{"2024-05-01 14:02:03", "01020305", "3320614027540", "新卡", "张三",
                               "R1", "2024-05-01 14:00:00", "2024-05-03 12:00:00", ""}));
  row.IsCopy = true;
  // Index 3 is the fourth column, new card or copy.
  EXPECT_EQ(IssueRecordCells(row)[3], "复制");
  // The empty last cell still has its comma, so the line ends with a comma before CR LF.
  EXPECT_EQ(CsvLine(IssueRecordCells(row)),
            "2024-05-01 14:02:03,01020305,3320614027540,复制,张三,R1,2024-05-01 14:00:00,"
            "2024-05-03 12:00:00,\r\n");
}

}  // namespace

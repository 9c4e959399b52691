// The Excel export read back as a spreadsheet sees it: which cells are text,
// which are date-times, what they hold, the header, the frozen pane and the
// autofilter, and that a failed workbook writes nothing.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "records/IssueRecordWorkbookUnit.h"
#include "records/testing/XlsxSheetUnit.h"

namespace {

using namespace vesk_testing;

TIssueCardRow Row(std::string registerId, std::string cardNo, std::string roomNo,
                  std::string guestName, TDateTime operatingTime) {
  TIssueCardRow row;
  row.RegisterId = std::move(registerId);
  row.CardNo = std::move(cardNo);
  row.RoomNo = std::move(roomNo);
  row.GuestName = std::move(guestName);
  row.OpratingTime = operatingTime;
  return row;
}

TEST(IssueRecordWorkbookTest, TextsStayTextAndTimesAreDateTimeCells) {
  const TTempDir dir;
  const std::filesystem::path file = dir / "发卡记录.xlsx";
  std::vector<TIssueCardRow> rows;
  rows.push_back(Row("007", "3320614027540", "01020305", "=HYPERLINK(\"http://x\"),O'Neil \"Bob\"",
                     At(2024, 3, 5, 14, 2, 3, 600)));
  rows.back().CheckInTime = At(2024, 3, 5, 14, 0, 0);
  rows.back().CheckOutTime = At(2024, 3, 7, 12, 0, 0);
  rows.back().LastCheckInTime = 0;
  rows.push_back(Row("+86 10", "0042", "-0305", "@SUM(A1)\r\n张三", At(2024, 3, 5, 9, 0, 0)));
  rows.back().IsCopy = true;

  TIssueRecordWorkbook workbook;
  ASSERT_TRUE(workbook.Open(file).IsOk());
  ASSERT_TRUE(workbook.AddRows(rows).IsOk());
  EXPECT_EQ(workbook.RowCount(), 2);
  ASSERT_TRUE(workbook.Close().IsOk());

  TXlsxSheet sheet;
  std::string error;
  ASSERT_TRUE(ReadXlsxSheet(file, &sheet, &error)) << error;
  EXPECT_EQ(sheet.Name, "发卡记录");
  EXPECT_EQ(sheet.FrozenAt, "A2");  // the header row stays in view
  EXPECT_EQ(sheet.AutoFilter, "A1:I3");

  const std::string kDateTime = "yyyy-mm-dd hh:mm:ss";
  struct TCase {
    std::string Ref;
    std::string Text;    // for a text cell
    TDateTime Time = 0;  // for a date-time cell
  };
  const std::vector<TCase> cases = {
      {"A1", "操作时间"},
      {"B1", "房间"},
      {"C1", "卡号"},
      {"D1", "新卡/复制"},
      {"E1", "客人姓名"},
      {"F1", "登记号"},
      {"G1", "入住时间"},
      {"H1", "离店时间"},
      {"I1", "卡起始时间"},
      // to the whole second, as the CSV shows it, not rounded up
      {"A2", "", At(2024, 3, 5, 14, 2, 3)},
      {"B2", "01020305"},
      {"C2", "3320614027540"},
      {"D2", "新卡"},
      {"E2", "=HYPERLINK(\"http://x\"),O'Neil \"Bob\""},
      {"F2", "007"},
      {"G2", "", At(2024, 3, 5, 14, 0, 0)},
      {"H2", "", At(2024, 3, 7, 12, 0, 0)},
      {"A3", "", At(2024, 3, 5, 9, 0, 0)},
      {"B3", "-0305"},
      {"C3", "0042"},
      {"D3", "复制"},
      {"E3", "@SUM(A1)\r\n张三"},
      {"F3", "+86 10"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Ref);
    const auto found = sheet.Cells.find(c.Ref);
    ASSERT_NE(found, sheet.Cells.end());
    const TXlsxCell& cell = found->second;
    EXPECT_FALSE(cell.HasFormula);
    if (c.Time != 0) {
      EXPECT_EQ(cell.Type, "");  // a number
      EXPECT_EQ(cell.NumberFormat, kDateTime);
      EXPECT_DOUBLE_EQ(std::stod(cell.Value), c.Time);
    } else {
      EXPECT_TRUE(cell.Type == "inlineStr" || cell.Type == "s") << cell.Type;
      EXPECT_EQ(cell.Value, c.Text);
    }
  }
  // No time stored is an empty cell, as the CSV leaves it empty.
  for (const char* empty : {"I2", "G3", "H3", "I3"}) {
    EXPECT_EQ(sheet.Cells.count(empty), 0U) << empty;
  }
  EXPECT_EQ(sheet.Cells.size(), cases.size());
}

TEST(IssueRecordWorkbookTest, AWorkbookNotClosedWritesNothing) {
  const TTempDir dir;
  const std::filesystem::path file = dir / "x.xlsx";
  {
    TIssueRecordWorkbook workbook;
    ASSERT_TRUE(workbook.Open(file).IsOk());
    ASSERT_TRUE(workbook.AddRows({Row("R1", "1", "0101", "", At(2024, 3, 5))}).IsOk());
  }
  EXPECT_FALSE(std::filesystem::exists(file));
  TIssueRecordWorkbook workbook;
  ASSERT_TRUE(workbook.Open(dir / "gone" / "x.xlsx").IsOk());
  EXPECT_FALSE(workbook.Close().IsOk());
  EXPECT_FALSE(std::filesystem::exists(dir / "gone"));
}

}  // namespace

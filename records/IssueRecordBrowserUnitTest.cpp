// The records window's logic without a display: its filter and default days,
// paging through a store, what a failed read leaves, the CSV and Excel exports. That
// reading never waits for a door-lock job is checked with the card jobs.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/IssueRecordBrowserUnit.h"
#include "records/testing/RecordStoreFixtureUnit.h"
#include "records/testing/XlsxSheetUnit.h"

namespace {

using namespace vesk_testing;

// A filter's range is half open: To is midnight after the last day, so 1 March becomes 2 March
// 00:00 and a record at 23:59 on 1 March still matches.
TEST(IssueRecordBrowserFilterTest, DaysAreWholeAndTheDefaultIsTheLastSevenDays) {
  TIssueRecordFilter filter;
  // The prefix has spaces, a tab, CR and LF around it, and just the four digits may remain. The
  // range spans 29 February 2024, so day arithmetic has to know leap years.
  ASSERT_TRUE(
      TIssueRecordBrowser::MakeFilter(" \t0305 \r\n", {2024, 2, 28}, {2024, 3, 1}, &filter));
  EXPECT_EQ(filter.RoomPrefix, "0305");
  EXPECT_EQ(filter.From, At(2024, 2, 28));
  EXPECT_EQ(filter.To, At(2024, 3, 2));  // up to the end of 1 March
  // One day as both ends is a valid range of 24 hours, and an empty prefix stays empty.
  ASSERT_TRUE(TIssueRecordBrowser::MakeFilter("", {2024, 3, 5}, {2024, 3, 5}, &filter));
  EXPECT_EQ(filter.RoomPrefix, "");
  EXPECT_EQ(filter.To, At(2024, 3, 6));
  // 2023 has no 29 February and no year has a month 13; a wrong day at either end is enough to
  // refuse the filter.
  EXPECT_FALSE(TIssueRecordBrowser::MakeFilter("", {2023, 2, 29}, {2024, 3, 5}, &filter));
  EXPECT_FALSE(TIssueRecordBrowser::MakeFilter("", {2024, 3, 5}, {2024, 13, 1}, &filter));

  struct TCase {
    TDateTime Now;
    TIssueRecordDay From, To;
  };
  // Each case counts today as the seventh day. From 5 March 2024 that gives 28 and 29 February and
  // 1 to 5 March. The others start at the first instant of a day and end at the last millisecond
  // of one, and cross a leap February and a year's end.
  const std::vector<TCase> cases = {
      {At(2024, 3, 5, 10, 20, 30), {2024, 2, 28}, {2024, 3, 5}},
      {At(2024, 3, 1, 0, 0, 0), {2024, 2, 24}, {2024, 3, 1}},
      {At(2024, 1, 3, 23, 59, 59, 999), {2023, 12, 28}, {2024, 1, 3}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(DateTimeToText(c.Now));
    TIssueRecordDay from;
    TIssueRecordDay to;
    TIssueRecordBrowser::LastSevenDays(c.Now, &from, &to);
    EXPECT_EQ(from, c.From);
    EXPECT_EQ(to, c.To);
  }
}

// Gives each test a real store on its own database file. AddRecords writes to that file over a
// second, raw connection, so the tables must exist first, which is why SetUp opens the store.
class IssueRecordBrowserTest : public RecordStoreTest {
 protected:
  // `n` records, one a minute back from 5 March 10:00; record k (0 the
  // newest) of room "01" + k, RegisterId "R<k>".
  void AddRecords(int n) {
    TRawDb db(dbFile_);
    // One transaction for the whole batch spares SQLite a commit per insert, which matters for the
    // tests that add thousands of records.
    ASSERT_EQ(db.Exec("begin"), SQLITE_OK);
    // Counts down so that the oldest record goes in first and insertion order agrees with time
    // order, as in a store filled day by day.
    for (int k = n - 1; k >= 0; --k) {
      const TDateTime t = IncMinute(At(2024, 3, 5, 10, 0, 0), -k);
      // A TDateTime counts in days, so t + 1 is the same time on the next day.
      const std::string values = "'R" + std::to_string(k) + "','" + std::to_string(1000 + k) +
                                 "','01" + std::to_string(k) + "',1," + Real(t) + "," + Real(t) +
                                 "," + Real(t + 1) + ",0,'G'," + Real(t);
      ASSERT_EQ(db.Exec("insert into T_IssueCardRecord values(" + values + ")"), SQLITE_OK)
          << db.Error();
    }
    ASSERT_EQ(db.Exec("commit"), SQLITE_OK);
  }

  static std::string Real(TDateTime t) {
    // 17 significant digits bring a double back exactly from its text. The export test with
    // records at one shared time needs this, as its times must compare equal to the ones written
    // here.
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", t);
    return text;
  }

  static std::string Ids(const std::vector<TIssueCardRow>& rows) {
    std::string ids;
    for (const TIssueCardRow& row : rows) ids += (ids.empty() ? "" : " ") + row.RegisterId;
    return ids;
  }

  TIssueRecordFilter March() const {
    TIssueRecordFilter filter;
    // EXPECT, not ASSERT, because a fatal assertion returns without a value and so compiles only
    // in a void function.
    EXPECT_TRUE(TIssueRecordBrowser::MakeFilter("", {2024, 3, 1}, {2024, 3, 31}, &filter));
    return filter;
  }

  void SetUp() override {
    RecordStoreTest::SetUp();
    store_.Open();  // makes the tables
  }

  // Uses the inherited dbFile_ and log_, which C++ constructs before this member and destroys
  // after it.
  TDoorlockRecordManager store_{dbFile_, &log_};
};

// Ten records at four a page make pages of 4, 4 and 2, enough to show a first, a middle and a
// short last page.
TEST_F(IssueRecordBrowserTest, PagesForwardAndBackNewestFirstWithTheCount) {
  AddRecords(10);
  TIssueRecordBrowser browser(&store_, 4);
  EXPECT_EQ(browser.PageNumber(), 0);
  ASSERT_TRUE(browser.Query(March()).IsOk());
  EXPECT_EQ(browser.Count(), 10);
  EXPECT_EQ(Ids(browser.Rows()), "R0 R1 R2 R3");
  EXPECT_EQ(browser.Summary(), "共 10 条记录，第 1/3 页");
  EXPECT_FALSE(browser.HasPreviousPage());
  EXPECT_TRUE(browser.HasNextPage());

  ASSERT_TRUE(browser.NextPage().IsOk());
  EXPECT_EQ(Ids(browser.Rows()), "R4 R5 R6 R7");
  EXPECT_EQ(browser.Summary(), "共 10 条记录，第 2/3 页");
  ASSERT_TRUE(browser.NextPage().IsOk());
  EXPECT_EQ(Ids(browser.Rows()), "R8 R9");
  EXPECT_EQ(browser.Summary(), "共 10 条记录，第 3/3 页");
  EXPECT_FALSE(browser.HasNextPage());
  ASSERT_TRUE(browser.NextPage().IsOk());  // there is none: nothing changes
  EXPECT_EQ(browser.PageNumber(), 3);

  ASSERT_TRUE(browser.PreviousPage().IsOk());
  EXPECT_EQ(Ids(browser.Rows()), "R4 R5 R6 R7");
  ASSERT_TRUE(browser.PreviousPage().IsOk());
  EXPECT_EQ(Ids(browser.Rows()), "R0 R1 R2 R3");
  // Already on the first page here: the call succeeds and the page number stays 1.
  ASSERT_TRUE(browser.PreviousPage().IsOk());
  EXPECT_EQ(browser.PageNumber(), 1);

  // Records that fill whole pages leave no empty page after them.
  TIssueRecordBrowser fives(&store_, 5);
  // Ten records at five a page: the second page is full, yet it must be known as the last one.
  ASSERT_TRUE(fives.Query(March()).IsOk());
  ASSERT_TRUE(fives.NextPage().IsOk());
  EXPECT_EQ(Ids(fives.Rows()), "R5 R6 R7 R8 R9");
  EXPECT_FALSE(fives.HasNextPage());
  EXPECT_EQ(fives.Summary(), "共 10 条记录，第 2/2 页");

  TIssueRecordFilter filter;
  // AddRecords gives every room a number that starts with "01", so the prefix "9" matches nothing.
  // The summary then leaves out its page part.
  ASSERT_TRUE(TIssueRecordBrowser::MakeFilter("9", {2024, 3, 1}, {2024, 3, 31}, &filter));
  ASSERT_TRUE(browser.Query(filter).IsOk());
  EXPECT_EQ(browser.Count(), 0);
  EXPECT_TRUE(browser.Rows().empty());
  EXPECT_EQ(browser.Summary(), "共 0 条记录");
  EXPECT_FALSE(browser.HasNextPage());
}

// The two failures differ on purpose: a failed page turn leaves a page that is still true to its
// filter, while a failed query has no result of its own to show and must not leave the old one
// under the new filter.
TEST_F(IssueRecordBrowserTest, AFailedPageKeepsThePageShownAndAFailedQueryShowsNothing) {
  AddRecords(6);
  TIssueRecordBrowser browser(&store_, 4);
  ASSERT_TRUE(browser.Query(March()).IsOk());
  // Six records at four a page leave a second page to read. Dropping the table behind the store's
  // back makes that read fail.
  ASSERT_TRUE(TRawDb(dbFile_).Run("drop table T_IssueCardRecord"));
  const TStatus next = browser.NextPage();
  EXPECT_EQ(next.Message(), "no such table: T_IssueCardRecord");
  EXPECT_EQ(Ids(browser.Rows()), "R0 R1 R2 R3");
  EXPECT_EQ(browser.PageNumber(), 1);
  // Still true, so the page turn can be tried again.
  EXPECT_TRUE(browser.HasNextPage());

  // A new query finds the table made again, empty (the store heals).
  ASSERT_TRUE(browser.Query(March()).IsOk());
  EXPECT_EQ(browser.Count(), 0);
  // A closed store makes the query fail outright, where the dropped table was made again.
  store_.Close();
  EXPECT_FALSE(browser.Query(March()).IsOk());
  EXPECT_EQ(browser.Count(), 0);
  EXPECT_TRUE(browser.Rows().empty());
  EXPECT_EQ(browser.PageNumber(), 0);
  EXPECT_FALSE(browser.HasNextPage());
}

TEST_F(IssueRecordBrowserTest, TheExportHoldsEveryMatchingRecordAsCsvWithAByteOrderMark) {
  const TDateTime t = At(2024, 3, 5, 14, 2, 3);
  store_.AddIssueCardRecord("R1", "3320614027540", "01020305", 1, At(2024, 3, 5, 14, 0, 0),
                            At(2024, 3, 5, 14, 0, 0), At(2024, 3, 7, 12, 0, 0), false,
                            "O'Neil, \"Bob\"", t);
  // This record is a minute newer than R1, so it comes first in the export. Its guest name needs
  // both CSV rules: the leading apostrophe for '@' and the quotes for the line break.
  store_.AddIssueCardRecord("=1+2", "0", "-0305", 1, 0, At(2024, 3, 5, 14, 0, 0),
                            At(2024, 3, 7, 12, 0, 0), true, "@SUM(A1)\r\n张三", IncMinute(t, 1));
  // 29 February lies before the filter's first day, so this record must be missing from the
  // export.
  store_.AddIssueCardRecord("R3", "1", "0999", 1, 0, 0, 0, false, "", At(2024, 2, 29, 23, 0, 0));
  TIssueRecordBrowser browser(&store_, 1);
  TIssueRecordFilter filter;
  ASSERT_TRUE(TIssueRecordBrowser::MakeFilter("", {2024, 3, 1}, {2024, 3, 5}, &filter));
  ASSERT_TRUE(browser.Query(filter).IsOk());
  std::string bytes;
  int64_t rows = 0;
  ASSERT_TRUE(browser.ExportCsv(&bytes, &rows).IsOk());
  EXPECT_EQ(rows, 2);  // both matching records, not the one page on screen
  EXPECT_EQ(bytes,
            "\xEF\xBB\xBF"
            "操作时间,房间,卡号,新卡/复制,客人姓名,登记号,入住时间,离店时间,卡起始时间\r\n"
            "2024-03-05 14:03:03,'-0305,0,复制,\"'@SUM(A1)\r\n张三\",'=1+2,"
            "2024-03-05 14:00:00,2024-03-07 12:00:00,\r\n"
            "2024-03-05 14:02:03,01020305,3320614027540,新卡,\"O'Neil, \"\"Bob\"\"\",R1,"
            "2024-03-05 14:00:00,2024-03-07 12:00:00,2024-03-05 14:00:00\r\n");

  // Written whole to a file, replacing what was there.
  const fs::path file = dir_ / "发卡记录.csv";
  WriteFileBytes(file, "old content that is longer than nothing");
  ASSERT_TRUE(browser.ExportCsvFile(file, &rows).IsOk());
  EXPECT_EQ(ReadFileBytes(file), bytes);
  // A folder that is not there: an error, and no file.
  const TStatus failed = browser.ExportCsvFile(dir_ / "gone" / "x.csv", &rows);
  EXPECT_FALSE(failed.IsOk());
  EXPECT_EQ(rows, 0);
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

TEST_F(IssueRecordBrowserTest, TheExcelExportHasTheCsvsRowsAndReplacesTheFileWholeOrNotAtAll) {
  // 1002 records take a read of 1000 and a read of 2.
  AddRecords(TIssueRecordBrowser::kExportPageSize + 2);  // more than one read
  store_.AddIssueCardRecord("R-old", "1", "0999", 1, 0, 0, 0, false, "", At(2024, 2, 29, 23, 0, 0));
  TIssueRecordBrowser browser(&store_, 1);
  TIssueRecordFilter filter;
  ASSERT_TRUE(TIssueRecordBrowser::MakeFilter("01", {2024, 3, 1}, {2024, 3, 5}, &filter));
  ASSERT_TRUE(browser.Query(filter).IsOk());
  std::string csv;
  int64_t csvRows = 0;
  ASSERT_TRUE(browser.ExportCsv(&csv, &csvRows).IsOk());
  ASSERT_EQ(csvRows, TIssueRecordBrowser::kExportPageSize + 2);

  const fs::path file = dir_ / "发卡记录.xlsx";
  WriteFileBytes(file, "old content");
  int64_t rows = 0;
  // Starts as true so that the check below proves a successful export clears it.
  bool readFailed = true;
  ASSERT_TRUE(browser.ExportXlsxFile(file, &rows, &readFailed).IsOk());
  EXPECT_EQ(rows, csvRows);
  EXPECT_FALSE(readFailed);
  TXlsxSheet sheet;
  std::string error;
  ASSERT_TRUE(ReadXlsxSheet(file, &sheet, &error)) << error;
  // Nine columns end at I, and the header adds a row: 1002 records give A1:I1003.
  EXPECT_EQ(sheet.AutoFilter, "A1:I" + std::to_string(rows + 1));
  // Column F of each row is the record's RegisterId, in the CSV's order.
  std::string csvIds;
  // Skips the byte-order mark and the header. Plain searches for commas and line ends are enough,
  // as no value here holds either.
  size_t at = csv.find("\r\n") + 2;
  while (at < csv.size()) {
    size_t field = at;
    for (int i = 0; i < 5; ++i) field = csv.find(',', field) + 1;
    csvIds += csv.substr(field, csv.find(',', field) - field) + " ";
    at = csv.find("\r\n", at) + 2;
  }
  std::string sheetIds;
  // Sheet rows count from 1 and the header is row 1, so the records fill rows 2 to rows + 1.
  for (int64_t r = 2; r <= rows + 1; ++r)
    sheetIds += sheet.Cells["F" + std::to_string(r)].Value + " ";
  EXPECT_EQ(sheetIds, csvIds);

  // A store that fails mid-export: the old file stays whole, no temporary
  // file is left, and the failure is told as a read.
  const std::string before = ReadFileBytes(file);
  ASSERT_TRUE(TRawDb(dbFile_).Run("drop table T_IssueCardRecord"));
  const TStatus failed = browser.ExportXlsxFile(file, &rows, &readFailed);
  EXPECT_FALSE(failed.IsOk());
  EXPECT_TRUE(readFailed);
  EXPECT_EQ(rows, 0);
  EXPECT_EQ(ReadFileBytes(file), before);
  // Looks for any other name that contains "xlsx", which a leftover temporary file would show up
  // as.
  for (const auto& entry : fs::directory_iterator(dir_.Path())) {
    const std::string name = entry.path().filename();
    EXPECT_TRUE(name.find("xlsx") == std::string::npos || name == "发卡记录.xlsx") << name;
  }
  // A folder that is not there: a write failure, and no file.
  EXPECT_FALSE(browser.ExportXlsxFile(dir_ / "gone" / "x.xlsx", &rows, &readFailed).IsOk());
  // Was true after the failed read above, so each call has to set it anew.
  EXPECT_FALSE(readFailed);
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
}

// 2005 records and three more make 2008, read as 1000, 1000 and 8.
TEST_F(IssueRecordBrowserTest, AnExportLongerThanItsReadsHasEachRecordOnce) {
  constexpr int kRecords = TIssueRecordBrowser::kExportPageSize * 2 + 5;
  AddRecords(kRecords);
  // Three more at the very time of the last record of the first read.
  const TDateTime boundary =
      IncMinute(At(2024, 3, 5, 10, 0, 0), -(TIssueRecordBrowser::kExportPageSize - 1));
  for (int i = 0; i < 3; ++i) {
    store_.AddIssueCardRecord("T" + std::to_string(i), "1", "02", 1, 0, 0, 0, false, "", boundary);
  }
  TIssueRecordBrowser browser(&store_);
  ASSERT_TRUE(browser.Query(March()).IsOk());
  std::string bytes;
  int64_t rows = 0;
  ASSERT_TRUE(browser.ExportCsv(&bytes, &rows).IsOk());
  EXPECT_EQ(rows, kRecords + 3);
  // The sixth field of each line is the record's RegisterId (no value here
  // holds a comma).
  std::vector<std::string> ids;
  size_t at = bytes.find("\r\n") + 2;  // after the header
  while (at < bytes.size()) {
    const size_t end = bytes.find("\r\n", at);
    size_t field = at;
    for (int i = 0; i < 5; ++i) field = bytes.find(',', field) + 1;
    ids.push_back(bytes.substr(field, bytes.find(',', field) - field));
    at = end + 2;
  }
  ASSERT_EQ(ids.size(), static_cast<size_t>(kRecords + 3));
  // Sorting puts equal ids side by side, where unique finds them. Together with the count above,
  // this shows that no record is lost and none comes twice.
  std::vector<std::string> sorted = ids;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
}

}  // namespace

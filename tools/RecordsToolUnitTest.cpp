// vesk-records in-process: its command line and its days, its table and
// exports, and what it does with a store that is there, empty, missing or not
// one.
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/DateTimeTestUnit.h"
#include "common/testing/TempDirUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/testing/XlsxSheetUnit.h"
#include "tools/RecordsToolUnit.h"

namespace {

namespace fs = std::filesystem;
using vesk_testing::At;

// The refusal tests compare standard error with the tool's message plus exactly this text, so a
// change to an option or to the line break has to be made here too.
constexpr const char* kUsage =
    "usage: vesk-records [--room PREFIX] [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--csv FILE]\n"
    "                    [--xlsx FILE]\n";

// One `parsed` serves all the calls, so the checks for empty fields also show that a good parse
// clears what the one before it left: CsvFile is "out.csv" after the first call and "" after the
// second.
TEST(RecordsArgumentsTest, GoodAndBadCommandLines) {
  TRecordsArguments parsed;
  std::string error;
  // 29 February is taken here because 2024 is a leap year; the table of bad lines holds its
  // counterpart, 2023-02-29.
  ASSERT_TRUE(ParseRecordsArguments(
      {"--room", "0102", "--from", "2024-02-29", "--to", "2024-03-05", "--csv", "out.csv"}, &parsed,
      &error));
  EXPECT_EQ(parsed.RoomPrefix, "0102");
  EXPECT_EQ(parsed.From, (TIssueRecordDay{2024, 2, 29}));
  EXPECT_EQ(parsed.To, (TIssueRecordDay{2024, 3, 5}));
  EXPECT_EQ(parsed.CsvFile, "out.csv");
  EXPECT_EQ(parsed.XlsxFile, "");
  ASSERT_TRUE(ParseRecordsArguments({"--xlsx", "out.xlsx"}, &parsed, &error));
  EXPECT_EQ(parsed.XlsxFile, "out.xlsx");
  EXPECT_EQ(parsed.CsvFile, "");
  ASSERT_TRUE(ParseRecordsArguments({}, &parsed, &error));
  EXPECT_EQ(parsed.From, std::nullopt);
  EXPECT_EQ(parsed.CsvFile, "");

  struct TCase {
    std::vector<std::string> Args;
    const char* Error;
  };
  // The bad days fail in three ways: 2024-3-5 lacks the zero padding, 2023-02-29 has the right
  // form but is not in the calendar, and 2024-03-05x has a character too many. An option at the
  // end of the line "needs a value", whereas an empty string after --csv or --xlsx is a value that
  // "needs a file name".
  const std::vector<TCase> bad = {
      {{"--bogus"}, "unknown argument: --bogus"},
      {{"0102"}, "unknown argument: 0102"},
      {{"--room"}, "--room needs a value"},
      {{"--room", "1", "--room", "2"}, "--room given twice"},
      {{"--from", "2024-3-5"}, "--from needs a day as YYYY-MM-DD: 2024-3-5"},
      {{"--to", "2023-02-29"}, "--to needs a day as YYYY-MM-DD: 2023-02-29"},
      {{"--to", "2024-03-05x"}, "--to needs a day as YYYY-MM-DD: 2024-03-05x"},
      {{"--from", "2024-03-01", "--from", "2024-03-02"}, "--from given twice"},
      {{"--csv", ""}, "--csv needs a file name"},
      {{"--xlsx", ""}, "--xlsx needs a file name"},
      {{"--xlsx"}, "--xlsx needs a value"},
      {{"--xlsx", "a.xlsx", "--xlsx", "b.xlsx"}, "--xlsx given twice"},
  };
  for (const TCase& c : bad) {
    // Names the failing case in the test's output, since the loop's line number is the same for
    // each.
    SCOPED_TRACE(c.Error);
    EXPECT_FALSE(ParseRecordsArguments(c.Args, &parsed, &error));
    EXPECT_EQ(error, c.Error);
  }
}

// The widths count terminal columns, not bytes or characters: four wide characters and a slash
// make 4 * 2 + 1 = 9.
TEST(RecordsTableTest, ColumnsAlignByDisplayWidthAndControlCharactersStayOut) {
  EXPECT_EQ(DisplayWidth(""), 0);
  EXPECT_EQ(DisplayWidth("0305"), 4);
  EXPECT_EQ(DisplayWidth("张三"), 4);
  EXPECT_EQ(DisplayWidth("新卡/复制"), 9);
  EXPECT_EQ(DisplayWidth("Ａ１"), 4);  // full-width forms
  EXPECT_EQ(DisplayWidth("é"), 1);
  // 0xFF can never occur in UTF-8, and 0xE5 opens a three-byte sequence that breaks off here; each
  // counts one column, which gives 2.
  EXPECT_EQ(DisplayWidth("\xFF\xE5"), 2);  // bytes that are not UTF-8: one column each

  TIssueCardRow a;
  a.RegisterId = "R1";
  a.CardNo = "3320614027540";
  a.RoomNo = "01020305";
  a.GuestName = "张三";
  a.CheckInTime = At(2024, 3, 5, 14, 0, 0);
  a.CheckOutTime = At(2024, 3, 7, 12, 0, 0);
  a.LastCheckInTime = At(2024, 3, 5, 13, 30, 0);
  a.OpratingTime = At(2024, 3, 5, 14, 2, 3);
  // This record leaves RegisterId and the three stay and card start times unset, so its line must
  // end right after the guest's name, without padding for the empty cells.
  TIssueCardRow b;
  b.CardNo = "0";
  b.RoomNo = "0101";
  b.IsCopy = true;
  // Escape, CR and LF each turn into one blank, so the name shows as "Bob [2J  Smith", 14 columns.
  // That is wider than its caption (8), so it sets the column: the caption gets 8 blanks after it,
  // 6 to fill up and 2 as the gap.
  b.GuestName = "Bob\x1b[2J\r\nSmith";
  b.OpratingTime = At(2024, 3, 5, 9, 0, 0);
  EXPECT_EQ(FormatRecordTable({a, b}),
            "操作时间             房间      卡号           新卡/复制  客人姓名        登记号  "
            "入住时间             离店时间             卡起始时间\n"
            "2024-03-05 14:02:03  01020305  3320614027540  新卡       张三            R1      "
            "2024-03-05 14:00:00  2024-03-07 12:00:00  2024-03-05 13:30:00\n"
            "2024-03-05 09:00:00  0101      0              复制       Bob [2J  Smith\n");
}

// Runs the tool in-process with a fresh temporary folder as its application folder and the clock
// fixed at 5 March 2024, 10:20:30. The default week is therefore 28 February to 5 March, with 29
// February in it, and the dates in the tests below are chosen around those edges.
class RecordsToolTest : public testing::Test {
 protected:
  // Both texts are replaced by each run, so out_ and err_ tell only of the latest one.
  int Run(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    const int status = RunRecordsTool(args, dir_.Path(), At(2024, 3, 5, 10, 20, 30), out, err);
    out_ = out.str();
    err_ = err.str();
    return status;
  }

  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_.Path())) {
      names.push_back(e.path().filename().string());
    }
    // A directory iterator gives no particular order; sorting lets the tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  TTempDir dir_;
  std::string out_;
  std::string err_;
};

TEST_F(RecordsToolTest, AFolderWithoutAStoreEndsWithStatus3AndCreatesNothing) {
  EXPECT_EQ(Run({}), 3);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "vesk-records: 无法读取记录库 " + (dir_ / "Client.db").string() +
                      "：unable to open database file\n");
  EXPECT_TRUE(Files().empty());
  // The folder staying empty shows that no export file is left behind when the store cannot be
  // read.
  EXPECT_EQ(Run({"--csv", (dir_ / "out.csv").string()}), 3);
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(Run({"--xlsx", (dir_ / "out.xlsx").string()}), 3);
  EXPECT_EQ(err_, "vesk-records: 无法读取记录库 " + (dir_ / "Client.db").string() +
                      "：unable to open database file\n");
  EXPECT_TRUE(Files().empty());

  // Not a database, and a database without the records' table: the same.
  WriteFileBytes(dir_ / "Client.db", "not a database at all, just text of some length\n");
  EXPECT_EQ(Run({}), 3);
  EXPECT_EQ(err_, "vesk-records: 无法读取记录库 " + (dir_ / "Client.db").string() +
                      "：file is not a database\n");
  fs::remove(dir_ / "Client.db");
  // SQLite takes an empty file for an empty database, so opening it works and the failure comes
  // only from the query, with a different reason than for the text file above.
  WriteFileBytes(dir_ / "Client.db", "");
  EXPECT_EQ(Run({}), 3);
  EXPECT_EQ(err_, "vesk-records: 无法读取记录库 " + (dir_ / "Client.db").string() +
                      "：no such table: T_IssueCardRecord\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"Client.db"});
  // Still zero bytes: the tool did not set up the missing table.
  EXPECT_EQ(fs::file_size(dir_ / "Client.db"), 0u);
}

TEST_F(RecordsToolTest, ABadCommandLineEndsWithStatus2AndTheUsage) {
  EXPECT_EQ(Run({"--bogus"}), 2);
  EXPECT_EQ(err_, std::string("vesk-records: unknown argument: --bogus\n") + kUsage);
  // Each day is valid by itself; only their order is refused.
  EXPECT_EQ(Run({"--from", "2024-03-06", "--to", "2024-03-05"}), 2);
  EXPECT_EQ(err_, std::string("vesk-records: --from is after --to\n") + kUsage);
  EXPECT_EQ(out_, "");
  // Help that was asked for is a success and goes to standard output, unlike the usage after an
  // error.
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_TRUE(out_.starts_with(kUsage));
  // There is no store in this folder, yet the runs ended with 2 and 0 and not 3: the command line
  // is judged before the store is opened.
  EXPECT_TRUE(Files().empty());
}

TEST_F(RecordsToolTest, ListsTheLastSevenDaysOrTheDaysAskedAndExportsThem) {
  {
    // The block ends the writing manager's life before the tool opens the same file.
    TDoorlockRecordManager store(dir_ / "Client.db", nullptr);
    store.AddIssueCardRecord("R1", "11", "0101", 1, 0, 0, 0, false, "张三",
                             At(2024, 3, 5, 9, 0, 0));
    // R2 lies on the first second of the default week and R3 one second before it, so an error of
    // a second at the boundary would show.
    store.AddIssueCardRecord("R2", "12", "0202", 1, 0, 0, 0, true, "李四",
                             At(2024, 2, 28, 0, 0, 0));
    store.AddIssueCardRecord("R3", "13", "0101", 1, 0, 0, 0, false, "王五",
                             At(2024, 2, 27, 23, 59, 59));
  }
  // Finds an id as a whole cell: after the two-blank gap and before either another gap or the
  // line's end. These records have no stay times, so the id is the last text on its line. The
  // result is always in the order R1, R2, R3 and says nothing about the order of the rows.
  const auto ids = [this] {
    std::string found;
    for (const char* id : {"R1", "R2", "R3"}) {
      if (out_.find(std::string("  ") + id + "\n") != std::string::npos ||
          out_.find(std::string("  ") + id + "  ") != std::string::npos) {
        found += id;
      }
    }
    return found;
  };
  ASSERT_EQ(Run({}), 0) << err_;
  EXPECT_EQ(ids(), "R1R2");
  EXPECT_TRUE(out_.ends_with("共 2 条记录\n")) << out_;
  ASSERT_EQ(Run({"--from", "2024-02-01"}), 0);
  EXPECT_EQ(ids(), "R1R2R3");
  // The first day becomes 21 February; R3 at 23:59:59 shows that the last day counts to its end.
  ASSERT_EQ(Run({"--to", "2024-02-27"}), 0);  // the week ending that day
  EXPECT_EQ(ids(), "R3");
  ASSERT_EQ(Run({"--room", "0101", "--from", "2024-02-01"}), 0);
  EXPECT_EQ(ids(), "R1R3");
  ASSERT_EQ(Run({"--room", "9"}), 0);  // none: still done
  // Without records even the captions are left out; the count is the whole output.
  EXPECT_EQ(out_, "共 0 条记录\n");

  const fs::path csv = dir_ / "week.csv";
  ASSERT_EQ(Run({"--csv", csv.string()}), 0);
  EXPECT_EQ(out_, "已导出 2 条记录到 " + csv.string() + "\n");
  // The file begins with the UTF-8 byte order mark and ends its lines with CRLF. Unset times are
  // empty fields, hence the three commas after the id, and the newer record comes first.
  EXPECT_EQ(ReadFileBytes(csv),
            "\xEF\xBB\xBF"
            "操作时间,房间,卡号,新卡/复制,客人姓名,登记号,入住时间,离店时间,卡起始时间\r\n"
            "2024-03-05 09:00:00,0101,11,新卡,张三,R1,,,\r\n"
            "2024-02-28 00:00:00,0202,12,复制,李四,R2,,,\r\n");
  // A file that cannot be written: status 1, the reason said.
  EXPECT_EQ(Run({"--csv", (dir_ / "gone" / "x.csv").string()}), 1);
  // Only the beginning is compared; the reason that follows the path is left open.
  EXPECT_TRUE(err_.starts_with("vesk-records: create " + (dir_ / "gone" / "x.csv").string()))
      << err_;
}

TEST_F(RecordsToolTest, FromWithoutToHasNoLastDayAndOnlyAnEarlierToIsRefused) {
  {
    TDoorlockRecordManager store(dir_ / "Client.db", nullptr);
    store.AddIssueCardRecord("R1", "11", "0101", 1, 0, 0, 0, false, "", At(2024, 3, 5, 9, 0, 0));
    store.AddIssueCardRecord("R2", "12", "0101", 1, 0, 0, 0, false, "", At(2024, 3, 4, 9, 0, 0));
    // Written by a desk whose clock ran ahead (today is 5 March 2024).
    store.AddIssueCardRecord("F1", "13", "0101", 1, 0, 0, 0, false, "", At(2024, 3, 7, 0, 0, 0));
    store.AddIssueCardRecord("F2", "14", "0101", 1, 0, 0, 0, false, "", At(2031, 1, 1, 23, 59, 59));
  }
  // The RegisterIds of the export, in its order (no value holds a comma).
  const fs::path csv = dir_ / "out.csv";
  // Steps over the header, then in each line over five commas to the sixth field, the register id.
  // In "2024-03-05 09:00:00,0101,11,新卡,,R1,,," the empty guest name still counts as a field. A
  // file with only the header yields "" because the loop never starts.
  const auto ids = [&csv] {
    const std::string bytes = ReadFileBytes(csv);
    std::string found;
    size_t at = bytes.find("\r\n") + 2;  // after the header
    while (at < bytes.size()) {
      size_t field = at;
      for (int i = 0; i < 5; ++i) field = bytes.find(',', field) + 1;
      found += (found.empty() ? "" : " ") + bytes.substr(field, bytes.find(',', field) - field);
      at = bytes.find("\r\n", at) + 2;
    }
    return found;
  };
  struct TCase {
    std::vector<std::string> Args;
    std::string Ids;
  };
  // Together the cases fix both ends: without --from the last day is today, so F1 and F2 stay out,
  // while --from alone reaches even 2031. F1 at midnight and F2 at 23:59:59 sit on the edges of
  // their days, and the ids come newest first.
  const std::vector<TCase> cases = {
      {{}, "R1 R2"},
      {{"--from", "2024-03-06"}, "F2 F1"},
      {{"--from", "2024-03-05"}, "F2 F1 R1"},
      {{"--from", "2031-01-01"}, "F2"},
      {{"--from", "2031-01-02"}, ""},
      {{"--from", "2024-03-06", "--to", "2024-03-07"}, "F1"},
      {{"--from", "2024-03-05", "--to", "2024-03-05"}, "R1"},
      {{"--to", "2024-03-07"}, "F1 R1 R2"},  // the week ending that day
  };
  for (const TCase& c : cases) {
    std::vector<std::string> args = c.Args;
    args.insert(args.end(), {"--csv", csv.string()});
    SCOPED_TRACE(::testing::PrintToString(args));
    // Every case writes the same file, so a failed run has to stop the test here; otherwise ids()
    // would read the previous case's export.
    ASSERT_EQ(Run(args), 0) << err_;
    EXPECT_EQ(ids(), c.Ids);
  }
  EXPECT_EQ(Run({"--from", "2024-03-08", "--to", "2024-03-07"}), 2);
  EXPECT_EQ(err_, std::string("vesk-records: --from is after --to\n") + kUsage);
}

TEST_F(RecordsToolTest, ExportsAWorkbookAndTellsAFileItCannotWrite) {
  {
    TDoorlockRecordManager store(dir_ / "Client.db", nullptr);
    // Values a spreadsheet could spoil: as numbers, the ids and the room would lose their leading
    // zeros, and the name would be taken for a formula.
    store.AddIssueCardRecord("007", "0042", "01020305", 1, 0, 0, 0, false, "=1+2, \"Bob\"",
                             At(2024, 3, 5, 9, 0, 0));
  }
  const fs::path xlsx = dir_ / "week.xlsx";
  const fs::path csv = dir_ / "week.csv";
  ASSERT_EQ(Run({"--xlsx", xlsx.string()}), 0) << err_;
  EXPECT_EQ(out_, "已导出 1 条记录到 " + xlsx.string() + "\n");
  vesk_testing::TXlsxSheet sheet;
  std::string error;
  ASSERT_TRUE(vesk_testing::ReadXlsxSheet(xlsx, &sheet, &error)) << error;
  // Row 1 holds the captions, so the record is in row 2, with the columns in the table's order: B
  // room, C card, E guest, F register id.
  for (const auto& [ref, text] : std::vector<std::pair<std::string, std::string>>{
           {"B2", "01020305"}, {"C2", "0042"}, {"E2", "=1+2, \"Bob\""}, {"F2", "007"}}) {
    SCOPED_TRACE(ref);
    EXPECT_EQ(sheet.Cells[ref].Value, text);
    // Inline and shared strings are the two ways a workbook stores plain text; either will do, a
    // number or a formula will not.
    EXPECT_TRUE(sheet.Cells[ref].Type == "inlineStr" || sheet.Cells[ref].Type == "s");
  }
  // The operating time is the exception: it carries a date format.
  EXPECT_EQ(sheet.Cells["A2"].NumberFormat, "yyyy-mm-dd hh:mm:ss");

  // Both exports in one run, the CSV first.
  ASSERT_EQ(Run({"--xlsx", xlsx.string(), "--csv", csv.string()}), 0) << err_;
  EXPECT_EQ(out_,
            "已导出 1 条记录到 " + csv.string() + "\n已导出 1 条记录到 " + xlsx.string() + "\n");
  // A file that cannot be written: status 1, the reason said, nothing made.
  EXPECT_EQ(Run({"--xlsx", (dir_ / "gone" / "x.xlsx").string()}), 1);
  EXPECT_TRUE(err_.starts_with("vesk-records: ")) << err_;
  EXPECT_FALSE(fs::exists(dir_ / "gone"));
  // The full listing also shows that the failed export left no partial file here.
  EXPECT_EQ(Files(), (std::vector<std::string>{"Client.db", "week.csv", "week.xlsx"}));
}

}  // namespace

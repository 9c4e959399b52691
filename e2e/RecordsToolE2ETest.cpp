// End to end: cards issued over the PMS link to the built VeskDoorLock, then
// listed and exported (CSV and Excel) by the built vesk-records from the same
// folder, while the server runs, on Client.db and on a PostgreSQL store; and
// vesk-records in a folder without a store.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/testing/CommandUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "records/testing/PostgresClusterUnit.h"
#include "records/testing/XlsxSheetUnit.h"

namespace {

using namespace vesk_testing;

// Each parameterised run starts the server on a fresh application folder, issues three cards
// through a PMS client and keeps the card numbers it answers with. The tool's printed table is
// checked against those cards, and its parsed cells then serve as the expected values for the CSV
// file and the workbook, so the outputs are also held against one another. The server must be up
// before a card is issued, and it is stopped before the indexes are read. A second test runs the
// tool alone, with neither server nor fixture.
const std::string kNul(1, '\0');

// GuestXml is the name as it stands escaped in the request, and Guest is the same name as the tool
// must print it: &quot; in the first is a plain quote in the second.
struct TCard {
  std::string RegisterId, Room, GuestXml, Guest;
  bool IsCopy;
};

// The fields are joined in without escaping, so they must already be valid XML text. Building 01
// and floor 02 are fixed, which makes room 0305 appear as 01020305 in the records.
std::string IssueRequest(const TCard& card) {
  return "<DoorRequest type=\"IssueCard\"><F0/><RegisterId>" + card.RegisterId +
         "</RegisterId><BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>" +
         card.Room + "</RoomNo><GuestName>" + card.GuestXml +
         "</GuestName><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
         "<OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>" +
         (card.IsCopy ? "1" : "0") + "</IsCopy></DoorRequest>";
}

// The value between <name> and </name>.
std::string Element(const std::string& xml, const std::string& name) {
  // The 2 stands for the angle brackets of the opening tag. In <CardNo>12</CardNo> from is 0 and
  // to is 10, so the value starts at 8 and is 10 - 0 - 6 - 2 = 2 characters long. A missing tag
  // gives an empty string.
  const size_t from = xml.find("<" + name + ">");
  const size_t to = xml.find("</" + name + ">");
  if (from == std::string::npos || to == std::string::npos) return "";
  return xml.substr(from + name.size() + 2, to - from - name.size() - 2);
}

// A table line's cells: runs of two blanks or more part them.
std::vector<std::string> Cells(const std::string& line) {
  // Index -1 makes the iterator return the text between the matches. A single blank does not part
  // cells, so "2024-05-01 14:00:00" stays whole.
  static const std::regex kGap(" {2,}");
  std::vector<std::string> cells;
  std::sregex_token_iterator it(line.begin(), line.end(), kGap, -1);
  for (; it != std::sregex_token_iterator(); ++it) cells.push_back(*it);
  return cells;
}

std::vector<std::string> Lines(const std::string& text, const std::string& end) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t stop = text.find(end, at);
    // Text after the last terminator still counts as a line, while a terminator at the very end
    // adds no empty one: "a\nb\n" gives two lines.
    if (stop == std::string::npos) stop = text.size();
    lines.push_back(text.substr(at, stop - at));
    at = stop + end.size();
  }
  return lines;
}

struct TStoreKind {
  const char* Name;
  bool Postgres;
};

class RecordsToolE2ETest : public testing::TestWithParam<TStoreKind> {
 protected:
  void SetUp() override {
    InstallPrograms(app_.Path());
    fs::copy_file(BinDir() / "vesk-records", app_ / "vesk-records");
    std::string recordStore;
    if (GetParam().Postgres) {
      VESK_NEED_POSTGRES(cluster);
      connection_ = cluster.NewDatabase();
      recordStore = "RecordStore=" + connection_ + "\r\n";
    }
    port_ = FreePort();
    // recordStore comes last so that it falls under [DoorlockOption]; for SQLite it is empty and
    // the key is absent. The file must be written before the start, with the same port that Start
    // is given.
    WriteFileBytes(app_ / "Option.ini",
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                       "\r\n[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n" +
                       recordStore);
    // A fatal failure here keeps the test body from running, but TearDown still runs.
    ASSERT_TRUE(server_.Start(app_.Path(), port_)) << "the server did not start";
  }

  void TearDown() override { server_.Kill(); }

  // Each card gets its own connection, and a NUL ends the request. The checks are EXPECT because
  // ASSERT cannot be used in a function that returns a value; an answer without a CardNo gives an
  // empty string.
  std::string Issue(const TCard& card) {
    TPmsClient client(port_);
    EXPECT_TRUE(client.Connected());
    client.Send(IssueRequest(card) + kNul);
    const std::string answer = client.Receive();
    EXPECT_NE(answer.find("<ResultCode>200</ResultCode>"), std::string::npos) << answer;
    return Element(answer, "CardNo");
  }

  // Standard error goes to a file outside the application folder, so Output holds standard output
  // alone. Each run overwrites that file.
  TCommandResult Records(const std::string& args) {
    return RunCommand((app_ / "vesk-records").string() + " " + args + " 2>" +
                      (errDir_ / "stderr").string());
  }

  std::vector<std::string> Indexes() {
    std::vector<std::string> names;
    if (GetParam().Postgres) {
      // PostgreSQL folds unquoted names to lower case, hence the lower-case table name here and
      // the lower-case index names expected by the test.
      for (const auto& row : PgQuery(connection_,
                                     "select indexname from pg_indexes where tablename ="
                                     " 't_issuecardrecord' order by 1")) {
        names.push_back(row[0].value_or(""));
      }
      return names;
    }
    sqlite3* db = nullptr;
    // Read-only and without the create flag, so this check cannot itself bring a missing Client.db
    // into being.
    sqlite3_open_v2((app_ / "Client.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db,
                       "select name from sqlite_master where type='index' and"
                       " tbl_name='T_IssueCardRecord' order by 1",
                       -1, &stmt, nullptr);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      // The text is copied at once, since SQLite's pointer is valid only until the next step or
      // the finalize.
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return names;
  }

  TTempDir app_;
  TTempDir errDir_;
  std::string connection_;
  uint16_t port_ = 0;
  // Declared last and so destroyed first, before the folder the server runs in.
  TServerProcess server_;
};

INSTANTIATE_TEST_SUITE_P(BothStores, RecordsToolE2ETest,
                         testing::Values(TStoreKind{"SQLite", false},
                                         TStoreKind{"PostgreSQL", true}),
                         [](const testing::TestParamInfo<TStoreKind>& p) {
                           return std::string(p.param.Name);
                         });

TEST_P(RecordsToolE2ETest, CardsIssuedOverThePmsLinkAreListedAndExportedExactly) {
  // The copy follows the new card it belongs to, for the same room. The third name holds a comma
  // and quotes to exercise the CSV quoting.
  const std::vector<TCard> cards = {
      {"R1", "0305", "张三", "张三", false},
      {"R1", "0305", "张三", "张三", true},
      {"R2", "0306", "O'Neil, &quot;Bob&quot;", "O'Neil, \"Bob\"", false},
  };
  std::vector<std::string> cardNos;
  for (const TCard& card : cards) cardNos.push_back(Issue(card));

  // While the server runs.
  const TCommandResult table = Records("");
  ASSERT_EQ(table.Status, 0) << ReadFileBytes(errDir_ / "stderr");
  const std::vector<std::string> lines = Lines(table.Output, "\n");
  // A heading, three cards and the total line.
  ASSERT_EQ(lines.size(), 5u) << table.Output;
  EXPECT_EQ(Cells(lines[0]),
            (std::vector<std::string>{"操作时间", "房间", "卡号", "新卡/复制", "客人姓名", "登记号",
                                      "入住时间", "离店时间", "卡起始时间"}));
  EXPECT_EQ(lines[4], "共 3 条记录");
  const std::regex dateTime("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d");
  std::vector<std::vector<std::string>> rows;
  for (size_t i = 1; i <= 3; ++i) {
    // Newest first: the last card issued on the first line.
    const TCard& card = cards[3 - i];
    const std::vector<std::string> cells = Cells(lines[i]);
    // Fatal, because the checks below index up to cell 8.
    ASSERT_EQ(cells.size(), 9u) << lines[i];
    EXPECT_TRUE(std::regex_match(cells[0], dateTime)) << cells[0];
    EXPECT_EQ(cells[1], "0102" + card.Room);
    EXPECT_EQ(cells[2], cardNos[3 - i]);
    EXPECT_EQ(cells[3], card.IsCopy ? "复制" : "新卡");
    EXPECT_EQ(cells[4], card.Guest);
    EXPECT_EQ(cells[5], card.RegisterId);
    EXPECT_EQ(cells[6], "2024-05-01 14:00:00");
    EXPECT_EQ(cells[7], "2024-05-03 12:00:00");
    EXPECT_TRUE(std::regex_match(cells[8], dateTime)) << cells[8];
    rows.push_back(cells);
  }
  EXPECT_EQ(rows[1][8], rows[2][8]);  // the copy card carries its new card's start
  // Times are printed to the second, so cards issued within one second may tie. In this format
  // text order is time order.
  EXPECT_GE(rows[0][0], rows[1][0]);
  EXPECT_GE(rows[1][0], rows[2][0]);

  const TCommandResult room = Records("--room 01020306");
  ASSERT_EQ(room.Status, 0);
  // A heading, the one card of room 0306 and the total line.
  EXPECT_EQ(Lines(room.Output, "\n").size(), 3u) << room.Output;
  EXPECT_NE(room.Output.find(cardNos[2]), std::string::npos);

  const fs::path csv = errDir_ / "records.csv";
  const TCommandResult exported = Records("--csv " + csv.string());
  ASSERT_EQ(exported.Status, 0) << ReadFileBytes(errDir_ / "stderr");
  EXPECT_EQ(exported.Output, "已导出 3 条记录到 " + csv.string() + "\n");
  const std::string bytes = ReadFileBytes(csv);
  ASSERT_TRUE(bytes.starts_with("\xEF\xBB\xBF"));
  // The three bytes of the UTF-8 byte order mark are cut off, or the heading would not compare
  // equal. The file has no total line, hence four lines and not five.
  const std::vector<std::string> csvLines = Lines(bytes.substr(3), "\r\n");
  ASSERT_EQ(csvLines.size(), 4u) << bytes;
  EXPECT_EQ(csvLines[0],
            "操作时间,房间,卡号,新卡/复制,客人姓名,登记号,入住时间,离店时间,卡起始时间");
  // A field with a comma or quotes is wrapped in quotes and its inner quotes are doubled, so
  // O'Neil, "Bob" becomes "O'Neil, ""Bob""".
  EXPECT_EQ(csvLines[1], rows[0][0] + ",01020306," + cardNos[2] +
                             ",新卡,\"O'Neil, \"\"Bob\"\"\",R2,2024-05-01 14:00:00,"
                             "2024-05-03 12:00:00," +
                             rows[0][8]);
  EXPECT_EQ(csvLines[2], rows[1][0] + ",01020305," + cardNos[1] +
                             ",复制,张三,R1,2024-05-01 14:00:00,2024-05-03 12:00:00," + rows[1][8]);
  EXPECT_EQ(csvLines[3], rows[2][0] + ",01020305," + cardNos[0] +
                             ",新卡,张三,R1,2024-05-01 14:00:00,2024-05-03 12:00:00," + rows[2][8]);

  // The same rows as an Excel workbook: texts as texts, times as date-times.
  const fs::path xlsx = errDir_ / "records.xlsx";
  const TCommandResult workbook = Records("--xlsx " + xlsx.string());
  ASSERT_EQ(workbook.Status, 0) << ReadFileBytes(errDir_ / "stderr");
  EXPECT_EQ(workbook.Output, "已导出 3 条记录到 " + xlsx.string() + "\n");
  TXlsxSheet sheet;
  std::string error;
  ASSERT_TRUE(ReadXlsxSheet(xlsx, &sheet, &error)) << error;
  // Nine columns, A to I, over the heading and three cards.
  EXPECT_EQ(sheet.AutoFilter, "A1:I4");
  for (size_t i = 1; i <= 3; ++i) {
    // Sheet row 1 is the heading, so the first card, rows[0], is in row 2.
    const std::string r = std::to_string(i + 1);
    SCOPED_TRACE(r);
    EXPECT_EQ(sheet.Cells["B" + r].Value, rows[i - 1][1]);
    EXPECT_EQ(sheet.Cells["C" + r].Value, rows[i - 1][2]);
    EXPECT_EQ(sheet.Cells["E" + r].Value, rows[i - 1][4]);
    // As text the card number keeps any leading zeros. The time in column A has no type, which
    // means a number, and its number format shows it as a date-time.
    EXPECT_EQ(sheet.Cells["C" + r].Type, "inlineStr");
    EXPECT_EQ(sheet.Cells["A" + r].Type, "");
    EXPECT_EQ(sheet.Cells["A" + r].NumberFormat, "yyyy-mm-dd hh:mm:ss");
  }

  // The server made the history's indexes at start-up; the tool made nothing.
  const auto status = server_.Signal(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  // The whole list is compared, so an extra index fails as well as a missing one.
  EXPECT_EQ(Indexes(), (std::vector<std::string>{
                           GetParam().Postgres ? "ix_t_issuecardrecord_opratingtime"
                                               : "IX_T_IssueCardRecord_OpratingTime",
                           GetParam().Postgres ? "ix_t_issuecardrecord_roomno_opratingtime"
                                               : "IX_T_IssueCardRecord_RoomNo_OpratingTime"}));
}

TEST(RecordsToolWithoutStoreE2ETest, AFolderWithoutClientDbEndsWithStatus3AndStaysAsItWas) {
  TTempDir app;
  fs::copy_file(BinDir() / "vesk-records", app / "vesk-records");
  WriteFileBytes(app / "Option.ini", "[SysOption]\r\nDoorlockPortNo=8886\r\n");
  // The error output goes to a folder of its own, or it would turn up in the listing of the
  // application folder below.
  TTempDir out;
  const TCommandResult result =
      RunCommand((app / "vesk-records").string() + " 2>" + (out / "stderr").string());
  EXPECT_EQ(result.Status, 3);
  EXPECT_EQ(result.Output, "");
  EXPECT_EQ(ReadFileBytes(out / "stderr"), "vesk-records: 无法读取记录库 " +
                                               (app / "Client.db").string() +
                                               "：unable to open database file\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(app.Path())) {
    names.push_back(e.path().filename().string());
  }
  // Directory iteration has no defined order.
  std::sort(names.begin(), names.end());
  // Client.db is not in the list, so the failed read did not create an empty store.
  EXPECT_EQ(names, (std::vector<std::string>{"Option.ini", "vesk-records"}));
  // A bad command line: status 2 and the usage, before any store is looked at.
  EXPECT_EQ(RunCommand((app / "vesk-records").string() + " --from 2024-13-01 2>/dev/null").Status,
            2);
}

}  // namespace

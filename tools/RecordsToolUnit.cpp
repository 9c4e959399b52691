/*
 * Reads the issued-card records of one store and writes them as an aligned text table, a CSV file
 * or an Excel workbook. RunRecordsTool takes the steps in order: ReadCommandLine builds the
 * filter, OpenStore picks the back end, and a first Query readies the browser that ExportRecords
 * or ListRecords then works with. The first two steps return an optional exit status, and a value
 * there ends the run. Column widths are counted by DisplayWidth in terminal columns rather than
 * bytes, so that Chinese text lines up.
 */
#include "tools/RecordsToolUnit.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/DigitsUnit.h"
#include "common/FileUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/IssueRecordExportUnit.h"
#include "records/PostgresRecordStoreUnit.h"
#include "records/SqliteRecordStoreUnit.h"

namespace {

// Printed alone after a command-line error and ahead of kHelp for --help. A new option has to be
// added here, in kHelp and in ParseRecordsArguments.
constexpr const char* kUsage =
    "usage: vesk-records [--room PREFIX] [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--csv FILE]\n"
    "                    [--xlsx FILE]\n";
constexpr const char* kHelp =
    "Lists the issued cards of the record store that the Option.ini beside this\n"
    "program names (Client.db beside it, or the PostgreSQL server of RecordStore),\n"
    "newest first. The store is only read: nothing is created or changed.\n"
    "  --room PREFIX      only rooms whose key begins with PREFIX\n"
    "  --from YYYY-MM-DD  from this day on (default: six days before --to); without\n"
    "                     --to, every later day too, days after today included\n"
    "  --to YYYY-MM-DD    up to the end of this day (default: today, or no end when\n"
    "                     --from is given)\n"
    "  --csv FILE         write the records to FILE as CSV (UTF-8 with a byte-order\n"
    "                     mark, as the records window exports them), for scripts,\n"
    "                     instead of a table on standard output\n"
    "  --xlsx FILE        write the records to FILE as an Excel workbook, for people\n"
    "                     and spreadsheets: texts stay texts (leading zeros kept),\n"
    "                     times are date-time cells\n"
    "Exit status: 0 done (with records or none), 1 FILE could not be written,\n"
    "2 bad command line, 3 the record store could not be opened or read.\n";

constexpr int64_t kMinutesPerDay = 24 * 60;

// Exactly `count` decimal digits at `from`.
bool ReadDigits(std::string_view text, size_t from, size_t count, int* value) {
  // Equal minimum and maximum refuse a field that substr cut short. `from` must not lie beyond the
  // end of the text, or substr throws; ParseDay checks the length first.
  const std::optional<uint64_t> read =
      ParseDigits(text.substr(from, count), {.MinDigits = count, .MaxDigits = count});
  if (!read) return false;
  *value = static_cast<int>(*read);
  return true;
}

// "YYYY-MM-DD", a real calendar day.
bool ParseDay(std::string_view text, TIssueRecordDay* day) {
  // The fixed length also bars trailing text. "2024-02-30" has the right shape and digits but
  // fails IsValidDate, and *day is written only when every test has passed.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  TIssueRecordDay read;
  if (!ReadDigits(text, 0, 4, &read.Year) || !ReadDigits(text, 5, 2, &read.Month) ||
      !ReadDigits(text, 8, 2, &read.Day) || !IsValidDate(read.Year, read.Month, read.Day)) {
    return false;
  }
  *day = read;
  return true;
}

// Gives a day the form in which ReadCommandLine can compare two days with < and hand one to
// LastSevenDays in place of the current time.
TDateTime DayStart(const TIssueRecordDay& day) {
  TDateTimeFields fields;
  fields.Year = day.Year;
  fields.Month = day.Month;
  fields.Day = day.Day;
  TDateTime t = 0;
  (void)TryEncodeDateTime(fields, &t);  // the day was checked when it was read
  return t;
}

// East Asian wide and full-width ranges (Unicode's EastAsianWidth W and F).
bool IsWide(char32_t c) {
  return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0x303E) ||
         (c >= 0x3041 && c <= 0x33FF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xA000 && c <= 0xA4CF) ||
         (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
         (c >= 0xFFE0 && c <= 0xFFE6) || (c >= 0x1F300 && c <= 0x1F64F) ||
         (c >= 0x20000 && c <= 0x3FFFD);
}

// A value on one table line: every control character becomes a blank.
std::string TableCell(std::string text) {
  for (char& c : text) {
    const auto b = static_cast<unsigned char>(c);
    // The bytes of a multi-byte UTF-8 character are all 0x80 or above, so replacing single bytes
    // here cannot split one. A line break left in a value would tear its row apart.
    if (b < 0x20 || b == 0x7F) c = ' ';
  }
  return text;
}

// Names the store for error messages. The PostgreSQL connection string stays out of this text, as
// such strings can carry a password.
std::string Where(const std::filesystem::path& applicationDir, const std::string& connection) {
  if (connection.empty()) return (applicationDir / "Client.db").string();
  return "PostgreSQL（RecordStore）";
}

}  // namespace

bool ParseRecordsArguments(const std::vector<std::string>& args, TRecordsArguments* parsed,
                           std::string* error) {
  // Filled apart and moved into *parsed at the very end, so a failed parse leaves the caller's
  // arguments untouched.
  TRecordsArguments result;
  bool seenRoom = false;
  bool seenCsv = false;
  bool seenXlsx = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      // Help does not end the loop: a bad argument after it still makes the run a usage error.
      result.Help = true;
      continue;
    }
    if (arg != "--room" && arg != "--from" && arg != "--to" && arg != "--csv" && arg != "--xlsx") {
      *error = "unknown argument: " + arg;
      return false;
    }
    if (i + 1 >= args.size()) {
      *error = arg + " needs a value";
      return false;
    }
    // Takes the value along with its option: in "--room 12 --csv a.csv" i goes from 0 to 1 here,
    // and the loop's own step moves it on to 2.
    const std::string& value = args[++i];
    // --from and --to need no flag, as their optionals stay empty until a day is stored. --room
    // does need one: its value may be empty, so RoomPrefix alone cannot show that the option was
    // given.
    const bool repeated = (arg == "--room" && seenRoom) || (arg == "--csv" && seenCsv) ||
                          (arg == "--xlsx" && seenXlsx) || (arg == "--from" && result.From) ||
                          (arg == "--to" && result.To);
    if (repeated) {
      *error = arg + " given twice";
      return false;
    }
    if (arg == "--room") {
      result.RoomPrefix = value;
      seenRoom = true;
    } else if (arg == "--csv" || arg == "--xlsx") {
      if (value.empty()) {
        *error = arg + " needs a file name";
        return false;
      }
      (arg == "--csv" ? result.CsvFile : result.XlsxFile) = value;
      (arg == "--csv" ? seenCsv : seenXlsx) = true;
    } else {
      TIssueRecordDay day;
      if (!ParseDay(value, &day)) {
        *error = arg + " needs a day as YYYY-MM-DD: " + value;
        return false;
      }
      (arg == "--from" ? result.From : result.To) = day;
    }
  }
  *parsed = std::move(result);
  return true;
}

// Decodes the UTF-8 text character by character and adds one or two columns for each. In "A房" the
// byte 0x41 counts 1; the bytes E6 88 BF build up 0x6, 0x188 and 0x623F, which IsWide finds wide,
// so the total is 3.
int DisplayWidth(std::string_view utf8) {
  int width = 0;
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    // The top bits of the lead byte give the length: 0 for one byte, 110 for two, 1110 for three,
    // 11110 for four. Continuation bytes and anything from 0xF8 up get 0, which marks them
    // invalid.
    size_t length = lead < 0x80           ? 1
                    : (lead >> 5) == 0x6  ? 2
                    : (lead >> 4) == 0xE  ? 3
                    : (lead >> 3) == 0x1E ? 4
                                          : 0;
    char32_t c = length == 1   ? lead
                 : length == 2 ? lead & 0x1F
                 : length == 3 ? lead & 0x0F
                               : lead & 0x07;
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    bool valid = length != 0 && i + length <= utf8.size();
    for (size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xC0) == 0x80;
      c = (c << 6) | (next & 0x3F);
    }
    if (!valid) {
      width += 1;  // a stray byte, shown as one replacement character
      // Only one byte is passed over, so the next character is still found: E6 followed by "A"
      // counts 1 for the stray byte and 1 for the letter.
      i += 1;
      continue;
    }
    width += IsWide(c) ? 2 : 1;
    i += length;
  }
  return width;
}

// The starting widths are those of the column titles, so the header fits even where every value is
// shorter.
TRecordTableWidths RecordTableWidths() {
  TRecordTableWidths widths{};
  for (size_t c = 0; c < widths.size(); ++c) widths[c] = DisplayWidth(IssueRecordColumns()[c]);
  return widths;
}

// Widths only grow, so ListRecords can pass page after page with the same widths.
void WidenRecordTable(const std::vector<TIssueCardRow>& rows, TRecordTableWidths* widths) {
  for (const TIssueCardRow& row : rows) {
    // Cells are measured after TableCell, in the form RecordTableLine prints.
    const TIssueRecordCells cells = IssueRecordCells(row);
    for (size_t c = 0; c < cells.size(); ++c) {
      (*widths)[c] = std::max((*widths)[c], DisplayWidth(TableCell(cells[c])));
    }
  }
}

// With widths 4 and 3, the cells "ab" and "c" give "ab", two blanks of padding, two of separation,
// then "c". Blanks at the end of the line are dropped, so the last column leaves none behind.
std::string RecordTableLine(const TIssueRecordCells& cells, const TRecordTableWidths& widths) {
  std::string line;
  for (size_t c = 0; c < cells.size(); ++c) {
    if (c > 0) line += "  ";
    const std::string cell = TableCell(cells[c]);
    line += cell;
    // A cell wider than its column gets no padding; without the max, its negative difference would
    // turn into a huge count as a size_t.
    line.append(static_cast<size_t>(std::max(widths[c] - DisplayWidth(cell), 0)), ' ');
  }
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line + '\n';
}

std::string RecordTableHeader(const TRecordTableWidths& widths) {
  TIssueRecordCells header;
  // The copy checks no bounds: IssueRecordColumns must not have more entries than
  // TIssueRecordCells.
  std::copy(IssueRecordColumns().begin(), IssueRecordColumns().end(), header.begin());
  return RecordTableLine(header, widths);
}

// Needs all rows at once, since the widths must be final before the first line is built.
// ListRecords produces the same layout page by page.
std::string FormatRecordTable(const std::vector<TIssueCardRow>& rows) {
  TRecordTableWidths widths = RecordTableWidths();
  WidenRecordTable(rows, &widths);
  std::string table = RecordTableHeader(widths);
  for (const TIssueCardRow& row : rows) table += RecordTableLine(IssueRecordCells(row), widths);
  return table;
}

namespace {

// A step's end of the run: nothing while the run goes on, else its exit status.
using TRunEnd = std::optional<int>;

// The command line read and turned into the filter, or the run's end: the
// help, or a bad command line with the usage.
TRunEnd ReadCommandLine(const std::vector<std::string>& args, TDateTime now,
                        TRecordsArguments* parsed, TIssueRecordFilter* filter, std::ostream& out,
                        std::ostream& err) {
  std::string problem;
  if (!ParseRecordsArguments(args, parsed, &problem)) {
    err << "vesk-records: " << problem << "\n" << kUsage;
    return kRecordsExitUsage;
  }
  if (parsed->Help) {
    out << kUsage << kHelp;
    return kRecordsExitOk;
  }
  // Equal days pass and make a range of one day.
  if (parsed->From && parsed->To && DayStart(*parsed->To) < DayStart(*parsed->From)) {
    err << "vesk-records: --from is after --to\n" << kUsage;
    return kRecordsExitUsage;
  }
  bool made = false;
  if (parsed->From && !parsed->To) {
    // No last day: from that day on, days after today included.
    made = TIssueRecordBrowser::MakeFilterFrom(parsed->RoomPrefix, *parsed->From, filter);
  } else {
    TIssueRecordDay from;
    TIssueRecordDay to;
    // The week that ends on --to (today unless given).
    TIssueRecordBrowser::LastSevenDays(parsed->To ? DayStart(*parsed->To) : now, &from, &to);
    // With --to 2024-03-07 alone the range starts on 2024-03-01; a given --from replaces only that
    // first day.
    if (parsed->From) from = *parsed->From;
    made = TIssueRecordBrowser::MakeFilter(parsed->RoomPrefix, from, to, filter);
  }
  if (!made) {
    err << "vesk-records: not a real day\n" << kUsage;
    return kRecordsExitUsage;
  }
  return std::nullopt;
}

// The store that Option.ini names, opened for reading only, or the run's end.
TRunEnd OpenStore(const std::filesystem::path& applicationDir, std::string* connection,
                  std::unique_ptr<TDoorlockRecordManager>* store, std::ostream& err) {
  // A problem with the configuration arrives as an exception and is turned into an exit status
  // here, so it does not end the program unhandled.
  try {
    *connection = ConfiguredRecordStore(applicationDir);
  } catch (const std::exception& e) {
    err << "vesk-records: Option.ini: " << e.what() << "\n";
    return kRecordsExitNoStore;
  }
  std::unique_ptr<TRecordStore> backEnd;
  // An empty connection stands for the local Client.db; Where makes the same distinction for its
  // text.
  if (connection->empty()) {
    backEnd =
        std::make_unique<TSqliteRecordStore>(applicationDir / "Client.db", TStoreAccess::kReadOnly);
  } else {
    backEnd = std::make_unique<TPostgresRecordStore>(*connection, TStoreAccess::kReadOnly);
  }
  *store = std::make_unique<TDoorlockRecordManager>(std::move(backEnd), nullptr);
  return std::nullopt;
}

// The answers a run ends with.
class TRecordsAnswer {
 public:
  TRecordsAnswer(std::string where, std::ostream& out, std::ostream& err)
      : where_(std::move(where)), out_(out), err_(err) {}

  // Prints the message and yields the exit status in one call, so callers can return it directly.
  int CannotRead(const TStatus& status) const {
    err_ << "vesk-records: 无法读取记录库 " << where_ << "：" << status.Message() << "\n";
    return kRecordsExitNoStore;
  }
  int CannotWrite(const TStatus& status) const {
    err_ << "vesk-records: " << status.Message() << "\n";
    return kRecordsExitFailed;
  }
  void Exported(int64_t rows, const std::string& file) const {
    out_ << "已导出 " << rows << " 条记录到 " << file << "\n";
  }

 private:
  const std::string where_;
  // Both streams are references and must outlive this object.
  std::ostream& out_;
  std::ostream& err_;
};

// Every matching record to the CSV file and to the Excel file that were asked
// for, CSV first.
int ExportRecords(const TIssueRecordBrowser& browser, const TRecordsArguments& parsed,
                  const TRecordsAnswer& answer) {
  // The CSV file is written and reported before the Excel export starts, so a failure there leaves
  // it in place.
  if (!parsed.CsvFile.empty()) {
    std::string bytes;
    int64_t rows = 0;
    // All the CSV bytes are gathered before the file is replaced, so a failed reading leaves an
    // existing file as it was.
    if (TStatus status = browser.ExportCsv(&bytes, &rows); !status.IsOk()) {
      return answer.CannotRead(status);
    }
    if (TStatus status = ReplaceFileDurably(parsed.CsvFile, bytes); !status.IsOk()) {
      return answer.CannotWrite(status);
    }
    answer.Exported(rows, parsed.CsvFile);
  }
  if (!parsed.XlsxFile.empty()) {
    int64_t rows = 0;
    // ExportXlsxFile reads and writes in one call, and its status alone does not tell which half
    // failed. This flag decides between exit status 3 and 1.
    bool readFailed = false;
    if (TStatus status = browser.ExportXlsxFile(parsed.XlsxFile, &rows, &readFailed);
        !status.IsOk()) {
      return readFailed ? answer.CannotRead(status) : answer.CannotWrite(status);
    }
    answer.Exported(rows, parsed.XlsxFile);
  }
  return kRecordsExitOk;
}

// Every matching record as a table on `out`. Two readings, so that the table
// is aligned without holding every record: the first finds the columns'
// widths, the second prints. Records added in between are newer than the
// first reading's newest and are left out.
int ListRecords(TIssueRecordBrowser* browser, const TIssueRecordFilter& filter,
                const TRecordsAnswer& answer, std::ostream& out) {
  // The first reading starts from the page that the Query in RunRecordsTool loaded, so the browser
  // must not have been moved on before this call.
  TRecordTableWidths widths = RecordTableWidths();
  std::optional<TIssueRecordPosition> newest;
  for (;;) {
    // Rows come newest first, so the front of the first filled page is the newest record of this
    // reading.
    if (!newest && !browser->Rows().empty()) newest = browser->Rows().front().Position;
    WidenRecordTable(browser->Rows(), &widths);
    if (!browser->HasNextPage()) break;
    if (TStatus status = browser->NextPage(); !status.IsOk()) return answer.CannotRead(status);
  }
  if (!newest) {
    out << "共 0 条记录\n";
    return kRecordsExitOk;
  }
  // Compares by time, then by Tie: if the newest is at 10:00 with Tie 7, a row at 10:00 with Tie 8
  // is left out, while the one with Tie 7 is printed.
  const auto newer = [&newest](const TIssueRecordPosition& p) {
    return p.OpratingTime > newest->OpratingTime ||
           (p.OpratingTime == newest->OpratingTime && p.Tie > newest->Tie);
  };
  // The same filter again takes the browser back to the first page for the second reading.
  if (TStatus status = browser->Query(filter); !status.IsOk()) return answer.CannotRead(status);
  out << RecordTableHeader(widths);
  int64_t printed = 0;
  for (;;) {
    for (const TIssueCardRow& row : browser->Rows()) {
      // Rows left out are not counted either, so the total matches the lines printed.
      if (newer(row.Position)) continue;
      out << RecordTableLine(IssueRecordCells(row), widths);
      ++printed;
    }
    if (!browser->HasNextPage()) break;
    if (TStatus status = browser->NextPage(); !status.IsOk()) return answer.CannotRead(status);
  }
  // Reached only after the last page, so a listing that a failed reading cut short has no total
  // line.
  out << "共 " << printed << " 条记录\n";
  return kRecordsExitOk;
}

}  // namespace

int RunRecordsTool(const std::vector<std::string>& args,
                   const std::filesystem::path& applicationDir, TDateTime now, std::ostream& out,
                   std::ostream& err) {
  TRecordsArguments parsed;
  TIssueRecordFilter filter;
  if (const TRunEnd end = ReadCommandLine(args, now, &parsed, &filter, out, err)) return *end;
  std::string connection;
  // Declared before the browser, which is given a raw pointer to it: locals are destroyed in
  // reverse order, so the store outlives the browser.
  std::unique_ptr<TDoorlockRecordManager> store;
  if (const TRunEnd end = OpenStore(applicationDir, &connection, &store, err)) return *end;
  const TRecordsAnswer answer(Where(applicationDir, connection), out, err);
  TIssueRecordBrowser browser(store.get(), TIssueRecordBrowser::kExportPageSize);
  // Querying before the choice of output means that a store that cannot be read ends the run
  // before any export file is touched.
  if (TStatus status = browser.Query(filter); !status.IsOk()) return answer.CannotRead(status);
  if (!parsed.CsvFile.empty() || !parsed.XlsxFile.empty()) {
    return ExportRecords(browser, parsed, answer);
  }
  return ListRecords(&browser, filter, answer, out);
}

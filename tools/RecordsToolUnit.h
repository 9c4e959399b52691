#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeUnit.h"
#include "records/IssueRecordBrowserUnit.h"
#include "records/IssueRecordExportUnit.h"
#include "records/RecordStoreUnit.h"

// vesk-records: the issued-card history without a display, for a headless
// server and for scripts. It reads the store that the Option.ini beside it
// names, for reading only: Client.db there is opened read-only and never
// created, a PostgreSQL store in a read-only session; nothing is created or
// changed in either.
//
//   vesk-records [--room PREFIX] [--from YYYY-MM-DD] [--to YYYY-MM-DD] [--csv FILE]
//                [--xlsx FILE]
//
// Records whose room key begins with PREFIX and whose operating time lies on a
// day from --from to --to (both whole days; --from defaults to six days before
// --to, --to to today when --from is not given: the last 7 days; --from alone
// has no last day, days after today included), newest first: as a table on
// standard output, or as the records window exports them, with --csv to a CSV
// file and with --xlsx to an Excel workbook (both when both are given).

inline constexpr int kRecordsExitOk = 0;       // rows or none
inline constexpr int kRecordsExitFailed = 1;   // an export file could not be written
inline constexpr int kRecordsExitUsage = 2;    // a bad command line
inline constexpr int kRecordsExitNoStore = 3;  // the store could not be opened or read

struct TRecordsArguments {
  std::string RoomPrefix;
  std::optional<TIssueRecordDay> From;
  std::optional<TIssueRecordDay> To;
  std::string CsvFile;   // empty: no CSV
  std::string XlsxFile;  // empty: no workbook; neither: the table on standard output
  bool Help = false;
};

// Reads the command line (without the program's name). False with *error
// saying what is wrong for an unknown or repeated option, a missing value, a
// day that is not YYYY-MM-DD or not a real day, or an empty FILE.
[[nodiscard]] bool ParseRecordsArguments(const std::vector<std::string>& args,
                                         TRecordsArguments* parsed, std::string* error);

// Columns a text takes in a terminal: 2 for East Asian wide and full-width
// characters, 1 for every other character (and for each byte that is not
// UTF-8).
int DisplayWidth(std::string_view utf8);

// The records as a table: the column captions, then one line per record,
// columns aligned by display width and two blanks apart, no blank at a line's
// end; control characters in a value show as a blank, so a value cannot
// break the table or reach the terminal as a command. Lines end with LF.
std::string FormatRecordTable(const std::vector<TIssueCardRow>& rows);

// The same a part at a time: the widths of the captions, widened by each
// batch of records, then the header and each record's line.
using TRecordTableWidths = std::array<int, kIssueRecordColumnCount>;
TRecordTableWidths RecordTableWidths();
void WidenRecordTable(const std::vector<TIssueCardRow>& rows, TRecordTableWidths* widths);
std::string RecordTableHeader(const TRecordTableWidths& widths);
std::string RecordTableLine(const TIssueRecordCells& cells, const TRecordTableWidths& widths);

// Runs the tool for `args` with the application folder `applicationDir` and
// the time `now`: prints to `out` and `err` and returns the exit status.
int RunRecordsTool(const std::vector<std::string>& args,
                   const std::filesystem::path& applicationDir, TDateTime now, std::ostream& out,
                   std::ostream& err);

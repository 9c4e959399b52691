#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/StatusUnit.h"

// The CSV files an installer writes beside the program (RoomMap.csv,
// KeyCoders.csv), read with one set of rules: UTF-8 (a byte-order mark is
// skipped), CR LF or LF, blank lines skipped, fields separated by commas and
// quoted as spreadsheets quote them ("1,2" holds a comma, "" inside quotes is
// one quote), the first line exactly the table's header, every row with as
// many fields as the header, no control character in any field. Values are
// taken exactly as written: nothing is trimmed or padded.
//
// Plain functions; thread-safe (no state).

// One row after the header: the file line it came from (counted from 1,
// blank lines included) and its fields, as many as the header has.
struct TCsvRow {
  size_t Line = 0;
  std::vector<std::string> Fields;
};

// Reads the rows of `bytes` under the rules above. On failure *rows is empty
// and the message names the line and what is wrong with it (Chinese, for the
// log), or says that the header is missing.
[[nodiscard]] TStatus ParseCsvTable(std::string_view bytes, std::string_view header,
                                    std::vector<TCsvRow>* rows);

// The failure of a row that reads as CSV but whose values a table refuses:
// "第 <line> 行" followed by `reason` (which starts with a blank).
TStatus CsvLineError(size_t line, std::string_view reason);

#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "records/RecordStoreUnit.h"

// How an issued-card record reads for a person: the records window's table,
// the CSV export and vesk-records' table show the same columns with the same
// texts. Pure functions; thread-safe.

inline constexpr size_t kIssueRecordColumnCount = 9;
using TIssueRecordCells = std::array<std::string, kIssueRecordColumnCount>;

// The column captions, in order.
const std::array<std::string_view, kIssueRecordColumnCount>& IssueRecordColumns();

// The row's texts in column order: date-times as "yyyy-mm-dd hh:nn:ss" (empty
// for 0, which stands for no time), the card as "新卡" or "复制", the other
// values as stored.
TIssueRecordCells IssueRecordCells(const TIssueCardRow& row);

// The byte-order mark that starts a CSV export, so that a spreadsheet reads
// the file as UTF-8.
inline constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

// One CSV field (RFC 4180): quoted, with quotes doubled, when it holds a
// comma, a quote, CR or LF. A text that begins with '=', '+', '-' or '@' gets
// a leading "'" first, so that a spreadsheet shows it and never runs it as a
// formula.
std::string CsvField(std::string_view text);

// One CSV line of the cells, ended by CR LF.
std::string CsvLine(const TIssueRecordCells& cells);

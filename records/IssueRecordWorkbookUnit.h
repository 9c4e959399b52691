#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/StatusUnit.h"
#include "records/RecordStoreUnit.h"

struct lxw_format;  // declared only: no xlsxwriter.h in this header
struct lxw_workbook;
struct lxw_worksheet;

// The issued-card history as an Excel workbook for people and spreadsheets:
// one sheet "发卡记录" with the columns of IssueRecordColumns() as a header
// row, frozen and filtered, and one row per record. Every text (room key,
// card number, RegisterId, guest name, 新卡/复制) is a text cell, so leading
// zeros stay and nothing is ever read as a formula; a date-time is a real
// date-time cell shown "yyyy-mm-dd hh:mm:ss", to the whole second as the CSV
// shows it; no time (0) is an empty cell. Rows go to a temporary file as they
// are added, so memory does not grow with the rows. Not thread-safe: one
// export owns it. Failures come back as TStatus with the library's text.
class TIssueRecordWorkbook {
 public:
  // The most records one sheet takes (Excel's rows less the header).
  static constexpr int64_t kMaxRows = 1048576 - 1;

  TIssueRecordWorkbook() = default;
  // Drops a workbook that was not closed; nothing is written then.
  ~TIssueRecordWorkbook();
  TIssueRecordWorkbook(const TIssueRecordWorkbook&) = delete;
  TIssueRecordWorkbook& operator=(const TIssueRecordWorkbook&) = delete;

  // Starts the workbook that Close() writes to `file`, with its header row.
  [[nodiscard]] TStatus Open(const std::filesystem::path& file);
  // Adds the records as the next rows, in order. Needs Open().
  [[nodiscard]] TStatus AddRows(const std::vector<TIssueCardRow>& rows);
  // Writes the file and ends the workbook, also on a failure.
  [[nodiscard]] TStatus Close();

  int64_t RowCount() const { return rows_; }

 private:
  [[nodiscard]] TStatus AddDateTime(int64_t row, int column, TDateTime t);
  [[nodiscard]] TStatus AddText(int64_t row, int column, const std::string& text,
                                lxw_format* format);

  std::string file_;
  lxw_workbook* workbook_ = nullptr;  // Owned; freed by Close() or ~.
  lxw_worksheet* sheet_ = nullptr;    // Owned by workbook_.
  lxw_format* headerFormat_ = nullptr;
  lxw_format* dateTimeFormat_ = nullptr;
  int64_t rows_ = 0;
};

#include "records/IssueRecordWorkbookUnit.h"

#include <array>
#include <string_view>
#include <xlsxwriter.h>

#include "common/DateTimeUnit.h"
#include "records/IssueRecordExportUnit.h"

namespace {

constexpr const char* kSheetName = "发卡记录";
// Excel's number format for the date-time cells.
constexpr const char* kDateTimeNumberFormat = "yyyy-mm-dd hh:mm:ss";
// Excel counts days as OLE dates do from 1 March 1900 on (serial 61); before
// that its 1900 leap-day bug shifts them by one, so such a time goes as text.
constexpr TDateTime kFirstSharedSerial = 61;

// Column widths in characters, in the order of IssueRecordColumns().
constexpr std::array<double, kIssueRecordColumnCount> kColumnWidths = {20, 12, 16, 10, 16,
                                                                       14, 20, 20, 20};

enum TColumn : int {
  kOpratingTimeColumn,
  kRoomColumn,
  kCardColumn,
  kCopyColumn,
  kGuestColumn,
  kRegisterColumn,
  kCheckInColumn,
  kCheckOutColumn,
  kLastCheckInColumn,
};

TStatus WorkbookError(const std::string& what, lxw_error error) {
  return TStatus::Error(static_cast<int>(error), what + ": " + lxw_strerror(error));
}

// The time to the whole second, as the CSV shows it (Excel would round).
TDateTime WholeSecond(TDateTime t) {
  TDateTimeFields fields = DecodeDateTime(t);
  fields.Millisecond = 0;
  TDateTime whole = t;
  (void)TryEncodeDateTime(fields, &whole);  // decoded fields are in range
  return whole;
}

}  // namespace

TIssueRecordWorkbook::~TIssueRecordWorkbook() {
  if (workbook_ != nullptr) lxw_workbook_free(workbook_);
}

TStatus TIssueRecordWorkbook::Open(const std::filesystem::path& file) {
  if (workbook_ != nullptr) lxw_workbook_free(workbook_);
  workbook_ = nullptr;
  sheet_ = nullptr;
  rows_ = 0;
  file_ = file.string();
  // constant_memory: each row goes to a temporary file once the next begins,
  // and texts are written inline in their cells (never as formulas).
  lxw_workbook_options options = {};
  options.constant_memory = LXW_TRUE;
  options.use_zip64 = LXW_TRUE;
  workbook_ = workbook_new_opt(file_.c_str(), &options);
  if (workbook_ == nullptr)
    return WorkbookError("workbook " + file_, LXW_ERROR_MEMORY_MALLOC_FAILED);
  sheet_ = workbook_add_worksheet(workbook_, kSheetName);
  if (sheet_ == nullptr) return WorkbookError("worksheet " + file_, LXW_ERROR_CREATING_TMPFILE);
  headerFormat_ = workbook_add_format(workbook_);
  dateTimeFormat_ = workbook_add_format(workbook_);
  if (headerFormat_ == nullptr || dateTimeFormat_ == nullptr) {
    return WorkbookError("format " + file_, LXW_ERROR_MEMORY_MALLOC_FAILED);
  }
  format_set_bold(headerFormat_);
  format_set_num_format(dateTimeFormat_, kDateTimeNumberFormat);

  for (int c = 0; c < static_cast<int>(kIssueRecordColumnCount); ++c) {
    const auto column = static_cast<lxw_col_t>(c);
    if (const lxw_error e = worksheet_set_column(sheet_, column, column,
                                                 kColumnWidths[static_cast<size_t>(c)], nullptr);
        e != LXW_NO_ERROR) {
      return WorkbookError("column " + file_, e);
    }
    const std::string caption(IssueRecordColumns()[static_cast<size_t>(c)]);
    if (TStatus status = AddText(0, c, caption, headerFormat_); !status.IsOk()) return status;
  }
  worksheet_freeze_panes(sheet_, 1, 0);
  return TStatus::Ok();
}

TStatus TIssueRecordWorkbook::AddDateTime(int64_t row, int column, TDateTime t) {
  if (t == 0) return TStatus::Ok();  // no time: the cell stays empty
  if (t < kFirstSharedSerial) return AddText(row, column, DateTimeToText(t), nullptr);
  const lxw_error e =
      worksheet_write_number(sheet_, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(column),
                             WholeSecond(t), dateTimeFormat_);
  if (e != LXW_NO_ERROR) return WorkbookError("row " + std::to_string(row) + " " + file_, e);
  return TStatus::Ok();
}

TStatus TIssueRecordWorkbook::AddText(int64_t row, int column, const std::string& text,
                                      lxw_format* format) {
  if (text.empty()) return TStatus::Ok();  // an empty text is an empty cell, as in the CSV
  const lxw_error e = worksheet_write_string(sheet_, static_cast<lxw_row_t>(row),
                                             static_cast<lxw_col_t>(column), text.c_str(), format);
  if (e != LXW_NO_ERROR) return WorkbookError("row " + std::to_string(row) + " " + file_, e);
  return TStatus::Ok();
}

TStatus TIssueRecordWorkbook::AddRows(const std::vector<TIssueCardRow>& rows) {
  if (sheet_ == nullptr) return TStatus::Error(-1, "workbook not open");
  for (const TIssueCardRow& record : rows) {
    if (rows_ >= kMaxRows) {
      return WorkbookError("row " + std::to_string(rows_ + 1) + " " + file_,
                           LXW_ERROR_WORKSHEET_INDEX_OUT_OF_RANGE);
    }
    const int64_t row = rows_ + 1;  // after the header
    const TIssueRecordCells cells = IssueRecordCells(record);
    TStatus status = AddDateTime(row, kOpratingTimeColumn, record.OpratingTime);
    for (const int column :
         {kRoomColumn, kCardColumn, kCopyColumn, kGuestColumn, kRegisterColumn}) {
      if (status.IsOk()) status = AddText(row, column, cells[static_cast<size_t>(column)], nullptr);
    }
    if (status.IsOk()) status = AddDateTime(row, kCheckInColumn, record.CheckInTime);
    if (status.IsOk()) status = AddDateTime(row, kCheckOutColumn, record.CheckOutTime);
    if (status.IsOk()) status = AddDateTime(row, kLastCheckInColumn, record.LastCheckInTime);
    if (!status.IsOk()) return status;
    ++rows_;
  }
  return TStatus::Ok();
}

TStatus TIssueRecordWorkbook::Close() {
  if (workbook_ == nullptr) return TStatus::Error(-1, "workbook not open");
  const auto lastColumn = static_cast<lxw_col_t>(kIssueRecordColumnCount - 1);
  const lxw_error filtered =
      worksheet_autofilter(sheet_, 0, 0, static_cast<lxw_row_t>(rows_), lastColumn);
  lxw_workbook* workbook = workbook_;
  workbook_ = nullptr;
  sheet_ = nullptr;
  if (filtered != LXW_NO_ERROR) {
    lxw_workbook_free(workbook);
    return WorkbookError("autofilter " + file_, filtered);
  }
  // workbook_close frees the workbook whatever it returns.
  if (const lxw_error e = workbook_close(workbook); e != LXW_NO_ERROR) {
    return WorkbookError("write " + file_, e);
  }
  return TStatus::Ok();
}

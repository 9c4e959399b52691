/*
 * Turns one issued-card record into nine texts and those into a CSV line, where CsvLine passes
 * each cell through CsvField and ends the line with CR LF.
 */
#include "records/IssueRecordExportUnit.h"

#include "common/DateTimeUnit.h"

namespace {

std::string DateTimeCell(TDateTime t) { return t == 0 ? std::string() : DateTimeToText(t); }

}  // namespace

const std::array<std::string_view, kIssueRecordColumnCount>& IssueRecordColumns() {
  static constexpr std::array<std::string_view, kIssueRecordColumnCount> kColumns = {
      "操作时间", "房间",     "卡号",     "新卡/复制", "客人姓名",
      "登记号",   "入住时间", "离店时间", "卡起始时间"};
  return kColumns;
}

TIssueRecordCells IssueRecordCells(const TIssueCardRow& row) {
  // The order must match kColumns, since captions and cells are paired by index alone.
  return {DateTimeCell(row.OpratingTime),
          row.RoomNo,
          row.CardNo,
          row.IsCopy ? "复制" : "新卡",
          row.GuestName,
          row.RegisterId,
          DateTimeCell(row.CheckInTime),
          DateTimeCell(row.CheckOutTime),
          DateTimeCell(row.LastCheckInTime)};
}

std::string CsvField(std::string_view text) {
  std::string field;
  // Goes before the quoting check, so the apostrophe lands inside the quotes: =A,B becomes
  // "'=A,B".
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
    field += '\'';
  }
  field += text;
  if (field.find_first_of(",\"\r\n") == std::string::npos) return field;
  std::string quoted = "\"";
  for (const char c : field) {
    // Doubles a quote within the text: say "hi" becomes "say ""hi""".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string CsvLine(const TIssueRecordCells& cells) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += ',';
    line += CsvField(cells[i]);
  }
  line += "\r\n";
  return line;
}

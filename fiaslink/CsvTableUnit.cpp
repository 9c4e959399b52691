/*
 * Turns the bytes of a CSV file into rows of fields. ParseCsvTable cuts the text into lines,
 * compares the first line that is not blank with the header, and passes each later one through
 * SplitFields and the checks on count and control characters. The first failure ends the read, and
 * since rows gather in a local list until the end, the caller never gets part of a table.
 */
#include "fiaslink/CsvTableUnit.h"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/TextCodecUnit.h"

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Reasons, for the log line that names the file.
constexpr std::string_view kLinePrefix = "第 ";      // + line number + a reason
constexpr std::string_view kBadHeader = " 行应为 ";  // + header
constexpr std::string_view kNotUtf8 = " 行不是 UTF-8 文本";
constexpr std::string_view kFieldCountPrefix = " 行应有 ";  // + count + suffix
constexpr std::string_view kFieldCountSuffix = " 个以逗号分隔的值";
constexpr std::string_view kOpenQuote = " 行的引号没有结束";
constexpr std::string_view kControl = " 行含有控制字符";
constexpr std::string_view kEmpty = "文件中没有标题行 ";  // + header

bool HasControl(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    // Without the cast, the UTF-8 bytes of Chinese text would be negative where char is signed and
    // would count as control characters.
    if (b < 0x20 || b == 0x7F) return true;
  }
  return false;
}

// Splits one line into fields, with quoting as spreadsheets write it. False
// when a quote is left open.
bool SplitFields(std::string_view line, std::vector<std::string>* fields) {
  // Starting with one empty field makes "a,,b" three fields and "a," two, the last one empty.
  fields->assign(1, std::string());
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    std::string& field = fields->back();
    if (quoted) {
      if (c != '"') {
        field += c;
      } else if (i + 1 < line.size() && line[i + 1] == '"') {
        field += '"';
        ++i;
      } else {
        quoted = false;
      }
    } else if (c == ',') {
      fields->emplace_back();
    } else if (c == '"') {
      // A quote may also open inside a field: ab"c,d" reads as the single field abc,d.
      quoted = true;
    } else {
      field += c;
    }
  }
  return !quoted;
}

}  // namespace

TStatus CsvLineError(size_t line, std::string_view reason) {
  std::string message(kLinePrefix);
  message += std::to_string(line);
  message += reason;
  return TStatus::Error(EINVAL, std::move(message));
}

TStatus ParseCsvTable(std::string_view bytes, std::string_view header, std::vector<TCsvRow>* rows) {
  rows->clear();
  if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
  const size_t fieldCount = static_cast<size_t>(std::count(header.begin(), header.end(), ',')) + 1;

  std::vector<TCsvRow> read;
  bool headerSeen = false;
  size_t lineNumber = 0;
  while (!bytes.empty()) {
    ++lineNumber;
    const size_t end = bytes.find('\n');
    std::string_view line = bytes.substr(0, end);
    // The last line may lack an LF. Adding 1 to npos would wrap to 0, remove nothing and loop for
    // ever.
    bytes.remove_prefix(end == std::string_view::npos ? bytes.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    if (!IsWellFormedUtf8(line)) return CsvLineError(lineNumber, kNotUtf8);
    if (!headerSeen) {
      if (line != header) return CsvLineError(lineNumber, std::string(kBadHeader).append(header));
      headerSeen = true;
      continue;
    }
    TCsvRow row{.Line = lineNumber, .Fields = {}};
    // Lines are cut before quotes are read, so a quoted value cannot span two lines: its first
    // line fails here.
    if (!SplitFields(line, &row.Fields)) return CsvLineError(lineNumber, kOpenQuote);
    if (row.Fields.size() != fieldCount) {
      std::string reason(kFieldCountPrefix);
      reason.append(std::to_string(fieldCount)).append(kFieldCountSuffix);
      return CsvLineError(lineNumber, reason);
    }
    for (const std::string& field : row.Fields) {
      if (HasControl(field)) return CsvLineError(lineNumber, kControl);
    }
    read.push_back(std::move(row));
  }
  if (!headerSeen) return TStatus::Error(EINVAL, std::string(kEmpty).append(header));
  *rows = std::move(read);
  return TStatus::Ok();
}

/*
 * Pages through issued-card records that match a filter, and exports all matches as CSV or as a
 * workbook. Query counts the matches and loads the first page; NextPage and PreviousPage then move
 * by remembered row positions instead of numeric offsets. starts_ works as a stack holding the
 * start of each page up to the current one, and ReadPage loads whatever its top entry points to.
 * Exports use the same filter but walk the store with their own position, so they leave the
 * displayed page alone.
 */
#include "records/IssueRecordBrowserUnit.h"

#include <algorithm>
#include <utility>

#include "common/FileUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/IssueRecordExportUnit.h"
#include "records/IssueRecordWorkbookUnit.h"

namespace {

constexpr int64_t kMinutesPerDay = 24 * 60;
// The last day a date-time can hold: a filter from a day on ends after it.
constexpr TIssueRecordDay kLastDay = {9999, 12, 31};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Returns a view into the caller's text, so that text must outlive the result.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Sets only the date fields and leaves the time of day at its defaults. Returns false when the
// date cannot be encoded.
bool DayStart(const TIssueRecordDay& day, TDateTime* start) {
  TDateTimeFields fields;
  fields.Year = day.Year;
  fields.Month = day.Month;
  fields.Day = day.Day;
  return TryEncodeDateTime(fields, start);
}

TIssueRecordDay DayOf(TDateTime t) {
  const TDateTimeFields fields = DecodeDateTime(t);
  return {fields.Year, fields.Month, fields.Day};
}

}  // namespace

// A page size below 1 is raised to 1, which also keeps the division in PageCount away from zero.
TIssueRecordBrowser::TIssueRecordBrowser(TDoorlockRecordManager* store, int pageSize)
    : store_(store), pageSize_(std::max(pageSize, 1)) {}

// Both days are checked before the filter is touched, so a false return leaves it unchanged. The
// upper bound is the start of the following day: a last day of 5 March gives 6 March 00:00.
bool TIssueRecordBrowser::MakeFilter(std::string_view roomPrefix, const TIssueRecordDay& from,
                                     const TIssueRecordDay& to, TIssueRecordFilter* filter) {
  TDateTime fromStart = 0;
  TDateTime toStart = 0;
  if (!DayStart(from, &fromStart) || !DayStart(to, &toStart)) return false;
  filter->RoomPrefix = std::string(Trimmed(roomPrefix));
  filter->From = fromStart;
  filter->To = IncMinute(toStart, kMinutesPerDay);  // the whole of the last day
  return true;
}

bool TIssueRecordBrowser::MakeFilterFrom(std::string_view roomPrefix, const TIssueRecordDay& from,
                                         TIssueRecordFilter* filter) {
  return MakeFilter(roomPrefix, from, kLastDay, filter);
}

// Goes back six days, not seven, because today counts too: on 10 March the range is 4 to 10 March.
void TIssueRecordBrowser::LastSevenDays(TDateTime now, TIssueRecordDay* from, TIssueRecordDay* to) {
  *to = DayOf(now);
  *from = DayOf(IncMinute(now, -6 * kMinutesPerDay));
}

// Drops the old result before reading, so a failure leaves no rows, a zero count and an empty
// starts_, not rows from an earlier filter.
TStatus TIssueRecordBrowser::Query(const TIssueRecordFilter& filter) {
  filter_ = filter;
  count_ = 0;
  rows_.clear();
  starts_.clear();
  hasNext_ = false;
  if (TStatus status = store_->CountIssueCardRecords(filter_, &count_); !status.IsOk()) {
    count_ = 0;
    return status;
  }
  // An empty entry stands for the first page, which has no preceding row; ReadPage turns it into a
  // null position.
  starts_.emplace_back();
  TStatus status = ReadPage();
  if (!status.IsOk()) {
    count_ = 0;
    starts_.clear();
  }
  return status;
}

// Needs at least one entry in starts_. Members change only after a successful read, so on failure
// the callers merely have to put starts_ back.
TStatus TIssueRecordBrowser::ReadPage() {
  const std::optional<TIssueRecordPosition>& start = starts_.back();
  std::vector<TIssueCardRow> rows;
  // One row more than the page tells whether another page follows.
  TStatus status =
      store_->ReadIssueCardRecords(filter_, start ? &*start : nullptr, pageSize_ + 1, &rows);
  if (!status.IsOk()) return status;
  // With a page size of 20, 21 rows are requested: getting 21 means another page exists and the
  // extra row is cut off, while 20 or fewer means this is the last page.
  hasNext_ = static_cast<int>(rows.size()) > pageSize_;
  if (hasNext_) rows.resize(static_cast<size_t>(pageSize_));
  rows_ = std::move(rows);
  return TStatus::Ok();
}

// Does nothing and reports success when there is no further page.
TStatus TIssueRecordBrowser::NextPage() {
  if (!hasNext_ || rows_.empty()) return TStatus::Ok();
  const std::vector<TIssueCardRow> shown = rows_;
  const bool shownHasNext = hasNext_;
  // The last row shown marks where the next page begins. It must be pushed before ReadPage, which
  // reads from the top entry.
  starts_.push_back(rows_.back().Position);
  TStatus status = ReadPage();
  if (!status.IsOk()) {
    starts_.pop_back();
    rows_ = shown;
    hasNext_ = shownHasNext;
  }
  return status;
}

// Reads the earlier page again from its remembered start, so its rows may differ from those seen
// before. The first entry is never popped; on failure the popped one returns, matching the rows
// still shown.
TStatus TIssueRecordBrowser::PreviousPage() {
  if (starts_.size() <= 1) return TStatus::Ok();
  const std::optional<TIssueRecordPosition> left = starts_.back();
  starts_.pop_back();
  TStatus status = ReadPage();
  if (!status.IsOk()) starts_.push_back(left);
  return status;
}

// Gives 0 when no query has succeeded, otherwise at least 1, even with no matches. The division
// rounds up: 41 records at 20 per page give (41 + 19) / 20 = 3.
int TIssueRecordBrowser::PageCount() const {
  if (starts_.empty()) return 0;
  const int64_t pages = (count_ + pageSize_ - 1) / pageSize_;
  // Records added since the count may make more pages than it promised.
  return static_cast<int>(std::max<int64_t>({pages, 1, PageNumber()}));
}

std::string TIssueRecordBrowser::Summary() const {
  std::string text = "共 " + std::to_string(count_) + " 条记录";
  if (count_ > 0) {
    text += "，第 " + std::to_string(PageNumber()) + "/" + std::to_string(PageCount()) + " 页";
  }
  return text;
}

// Feeds matches to the sink batch by batch until a batch comes back short. If the total is an
// exact multiple of kExportPageSize, the sink receives a final empty batch. readFailed is set only
// for store errors, so a caller can tell them from errors of the sink.
TStatus TIssueRecordBrowser::ReadEveryMatch(const TPageSink& sink, bool* readFailed) const {
  std::optional<TIssueRecordPosition> after;
  for (;;) {
    std::vector<TIssueCardRow> page;
    if (TStatus status = store_->ReadIssueCardRecords(filter_, after ? &*after : nullptr,
                                                      kExportPageSize, &page);
        !status.IsOk()) {
      if (readFailed != nullptr) *readFailed = true;
      return status;
    }
    if (TStatus status = sink(page); !status.IsOk()) return status;
    if (static_cast<int>(page.size()) < kExportPageSize) return TStatus::Ok();
    after = page.back().Position;
  }
}

// Builds the whole CSV in memory; bytes is assigned only on success, while rows is zeroed at the
// start.
TStatus TIssueRecordBrowser::ExportCsv(std::string* bytes, int64_t* rows) const {
  *rows = 0;
  // The byte order mark lets spreadsheet programs recognise the text as UTF-8.
  std::string csv(kUtf8Bom);
  TIssueRecordCells header;
  std::copy(IssueRecordColumns().begin(), IssueRecordColumns().end(), header.begin());
  csv += CsvLine(header);
  int64_t written = 0;
  if (TStatus status = ReadEveryMatch(
          [&](const std::vector<TIssueCardRow>& page) {
            for (const TIssueCardRow& row : page) csv += CsvLine(IssueRecordCells(row));
            written += static_cast<int64_t>(page.size());
            return TStatus::Ok();
          },
          nullptr);
      !status.IsOk()) {
    return status;
  }
  *bytes = std::move(csv);
  *rows = written;
  return TStatus::Ok();
}

TStatus TIssueRecordBrowser::ExportCsvFile(const std::filesystem::path& file, int64_t* rows) const {
  *rows = 0;
  std::string bytes;
  int64_t count = 0;
  // The file is not touched until every record has been read, so a failed read leaves an existing
  // file as it was.
  if (TStatus status = ExportCsv(&bytes, &count); !status.IsOk()) return status;
  if (TStatus status = ReplaceFileDurably(file, bytes); !status.IsOk()) return status;
  *rows = count;
  return TStatus::Ok();
}

TStatus TIssueRecordBrowser::ExportXlsxFile(const std::filesystem::path& file, int64_t* rows,
                                            bool* readFailed) const {
  *rows = 0;
  if (readFailed != nullptr) *readFailed = false;
  int64_t count = 0;
  // Rows go to the workbook at the temporary path as they are read, so the matches are never all
  // collected here. The workbook is closed inside the callback, so a failure to close also reaches
  // ReplaceFileDurablyWith as its status.
  TStatus status = ReplaceFileDurablyWith(file, [&](const std::filesystem::path& temp) {
    TIssueRecordWorkbook workbook;
    if (TStatus opened = workbook.Open(temp); !opened.IsOk()) return opened;
    if (TStatus read = ReadEveryMatch(
            [&workbook](const std::vector<TIssueCardRow>& page) { return workbook.AddRows(page); },
            readFailed);
        !read.IsOk()) {
      return read;
    }
    count = workbook.RowCount();
    return workbook.Close();
  });
  if (!status.IsOk()) return status;
  *rows = count;
  return TStatus::Ok();
}

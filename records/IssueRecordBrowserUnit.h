#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/DateTimeUnit.h"
#include "common/StatusUnit.h"
#include "records/RecordStoreUnit.h"

class TDoorlockRecordManager;

// A calendar day, as the records window and vesk-records take their range.
struct TIssueRecordDay {
  int Year = 0;
  int Month = 0;
  int Day = 0;

  bool operator==(const TIssueRecordDay&) const = default;
};

// The issued-card history as the records window pages through it: a filter,
// how many records it matches, the page on screen, and the export of every
// record it matches. Reads through the record store's history operations, a
// page at a time, so the store's lock is held for one page's statement only
// and never DoorlockJobLock. Not thread-safe: one window (or one tool) owns it.
class TIssueRecordBrowser {
 public:
  // Rows on one page of the window.
  static constexpr int kPageSize = 100;
  // Rows read per statement by an export.
  static constexpr int kExportPageSize = 1000;

  // `store` must outlive the browser; `pageSize` (at least 1) is for tests.
  explicit TIssueRecordBrowser(TDoorlockRecordManager* store, int pageSize = kPageSize);

  // The filter for a room key prefix (blanks around it dropped; empty: every
  // room) and the operating days from `from` to `to`, both whole days. False
  // when a day is not a real calendar day.
  [[nodiscard]] static bool MakeFilter(std::string_view roomPrefix, const TIssueRecordDay& from,
                                       const TIssueRecordDay& to, TIssueRecordFilter* filter);
  // The same with no last day: every operating day from `from` on, days after
  // today included (a desk whose clock was wrong has records there).
  [[nodiscard]] static bool MakeFilterFrom(std::string_view roomPrefix, const TIssueRecordDay& from,
                                           TIssueRecordFilter* filter);
  // The last 7 days at `now`: six days before today, and today.
  static void LastSevenDays(TDateTime now, TIssueRecordDay* from, TIssueRecordDay* to);

  // Takes the filter, counts what it matches and reads its first page. On a
  // failure the browser shows nothing (no rows, count 0).
  [[nodiscard]] TStatus Query(const TIssueRecordFilter& filter);
  // The page after the one shown; nothing changes on a failure or when
  // there is none.
  [[nodiscard]] TStatus NextPage();
  // The page before the one shown; nothing changes on a failure or on the first.
  [[nodiscard]] TStatus PreviousPage();

  bool HasNextPage() const { return hasNext_; }
  bool HasPreviousPage() const { return starts_.size() > 1; }
  // 1 for the first page; 0 before any query.
  int PageNumber() const { return static_cast<int>(starts_.size()); }
  // Pages of the count (at least 1 after a query).
  int PageCount() const;
  int64_t Count() const { return count_; }
  const std::vector<TIssueCardRow>& Rows() const { return rows_; }
  const TIssueRecordFilter& Filter() const { return filter_; }
  // What the window shows under the table: "共 12 条记录，第 1/1 页".
  std::string Summary() const;

  // Every record the current filter matches, newest first, as CSV: the
  // byte-order mark, the header line, one line per record. *rows gets their
  // number. Reads afresh, kExportPageSize records per statement.
  [[nodiscard]] TStatus ExportCsv(std::string* bytes, int64_t* rows) const;
  // The same, written to `file`, which is replaced whole (a temporary file
  // renamed over it) so that a failed export leaves no partial file.
  [[nodiscard]] TStatus ExportCsvFile(const std::filesystem::path& file, int64_t* rows) const;
  // The same records, in the same order, as an Excel workbook (see
  // TIssueRecordWorkbook) written to `file`, replaced whole the same way.
  // Streamed: kExportPageSize records are held at a time, never the file.
  // *readFailed (when given) tells a failed read of the store from a file
  // that could not be written.
  [[nodiscard]] TStatus ExportXlsxFile(const std::filesystem::path& file, int64_t* rows,
                                       bool* readFailed = nullptr) const;

 private:
  using TPageSink = std::function<TStatus(const std::vector<TIssueCardRow>&)>;
  // Reads every record the filter matches, newest first, kExportPageSize
  // records per statement, handing each batch to `sink`; stops at the first
  // failure of either. *readFailed (when given) is set for a failed read.
  [[nodiscard]] TStatus ReadEveryMatch(const TPageSink& sink, bool* readFailed) const;
  // Reads the page that starts after starts_.back() into rows_.
  [[nodiscard]] TStatus ReadPage();

  TDoorlockRecordManager* const store_;
  const int pageSize_;
  TIssueRecordFilter filter_;
  int64_t count_ = 0;
  // For each page from the first to the one shown, the position its reading
  // starts after (none for the first): paging back re-reads from there.
  std::vector<std::optional<TIssueRecordPosition>> starts_;
  std::vector<TIssueCardRow> rows_;
  bool hasNext_ = false;
};

// vesk-records-bench: how fast the issued-card history opens, filters, pages
// and exports on a store of 500,000 records (SQLite, and PostgreSQL when the
// server programs are installed), through the record store and the records
// window's logic exactly as the window uses them; what the history's indexes
// cost a card issue; and how long a card issue's store step waits while the
// window pages. Prints its figures; see benchmarks/README.md. Run on demand,
// never timed by a test.
//
//   vesk-records-bench [--rows=500000] [--repeat=5] [--jobs=200] [--smoke]
//
// --smoke runs every case on a small store and exits non-zero only when a
// read failed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "common/ClockUnit.h"
#include "common/DateTimeUnit.h"
#include "common/testing/TempDirUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "records/IssueRecordBrowserUnit.h"
#include "records/PostgresRecordStoreUnit.h"
#include "records/SqliteRecordStoreUnit.h"
#include "records/testing/PostgresClusterUnit.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct TOptions {
  int Rows = 500'000;
  int Repeat = 5;
  int Jobs = 200;
  bool Smoke = false;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rows=", 0) == 0) {
      o.Rows = std::atoi(a.c_str() + 7);
    } else if (a.rfind("--repeat=", 0) == 0) {
      o.Repeat = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--jobs=", 0) == 0) {
      o.Jobs = std::max(1, std::atoi(a.c_str() + 7));
    } else if (a == "--smoke") {
      o.Smoke = true;
      o.Rows = 5000;
      o.Repeat = 1;
      o.Jobs = 5;
    } else {
      std::fprintf(stderr,
                   "usage: vesk-records-bench [--rows=500000] [--repeat=5] [--jobs=200] "
                   "[--smoke]\n");
      std::exit(2);
    }
  }
  return o;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The records span three years up to now, evenly: 500,000 of them make about
// 456 a day. Record i (0 the oldest) is for the room key building, floor and
// room number (floor and room on the floor) as the PMS sends them: building
// 1 + i % 4, floor 1 + (i / 4) % 20, room 1 + (i / 80) % 30 (2,400 rooms),
// such as 01020205.
constexpr double kSpanDays = 3 * 365;

struct TFill {
  TDateTime Start = 0;
  double Step = 0;
};

TFill FillPlan(TDateTime now, int rows) { return {now - kSpanDays, kSpanDays / rows}; }

std::string RoomOf(int i) {
  char room[16];
  const int floor = 1 + (i / 4) % 20;
  std::snprintf(room, sizeof room, "%02d%02d%02d%02d", 1 + i % 4, floor, floor, 1 + (i / 80) % 30);
  return room;
}

const char* const kGuests[] = {"张三", "李四", "王芳", "赵敏", "陈晨", "Smith, John"};

bool FillSqlite(const fs::path& file, const TFill& plan, int rows) {
  sqlite3* db = nullptr;
  if (sqlite3_open(file.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "pragma synchronous=OFF; begin", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "insert into T_IssueCardRecord values(?1,?2,?3,1,?4,?4,?5,?6,?7,?8)", -1,
                     &stmt, nullptr);
  for (int i = 0; i < rows; ++i) {
    const TDateTime t = plan.Start + i * plan.Step;
    const std::string id = "R" + std::to_string(i);
    const std::string card = std::to_string(3320614000000LL + i);
    const std::string room = RoomOf(i);
    sqlite3_bind_text(stmt, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, card.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, room.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(stmt, 4, t - 0.01);
    sqlite3_bind_double(stmt, 5, t + 2);
    sqlite3_bind_int(stmt, 6, i % 5 == 0 ? 1 : 0);
    sqlite3_bind_text(stmt, 7, kGuests[i % 6], -1, SQLITE_STATIC);
    sqlite3_bind_double(stmt, 8, t);
    if (sqlite3_step(stmt) != SQLITE_DONE) return false;
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  const bool ok = sqlite3_exec(db, "commit", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close(db);
  return ok;
}

bool FillPostgres(const std::string& connection, const TFill& plan, int rows) {
  char start[40];
  char step[40];
  std::snprintf(start, sizeof start, "%.17g", plan.Start);
  std::snprintf(step, sizeof step, "%.17g", plan.Step);
  std::string error;
  vesk_testing::PgQuery(
      connection,
      std::string("insert into T_IssueCardRecord select 'R' || i, (3320614000000 + i)::text,"
                  " lpad((1 + i % 4)::text, 2, '0') || lpad((1 + (i / 4) % 20)::text, 2, '0')"
                  " || lpad((1 + (i / 4) % 20)::text, 2, '0') || lpad((1 + (i / 80) % 30)::text,"
                  " 2, '0'), 1, t - 0.01, t - 0.01, t + 2,"
                  " (i % 5 = 0)::int, (array['张三','李四','王芳','赵敏','陈晨','Smith, John'])"
                  "[1 + i % 6], t from (select i, ") +
          start + " + i * " + step + "::float8 as t from generate_series(0, " +
          std::to_string(rows - 1) + ") i) s",
      {}, &error);
  if (error.empty())
    vesk_testing::PgQuery(connection, "vacuum analyze T_IssueCardRecord", {}, &error);
  if (!error.empty()) std::fprintf(stderr, "filling PostgreSQL: %s\n", error.c_str());
  return error.empty();
}

// `days` days up to today, the window's way.
TIssueRecordFilter Filter(const std::string& prefix, TDateTime now, int days) {
  const auto dayOf = [](TDateTime t) {
    const TDateTimeFields f = DecodeDateTime(t);
    return TIssueRecordDay{f.Year, f.Month, f.Day};
  };
  TIssueRecordFilter filter;
  if (!TIssueRecordBrowser::MakeFilter(prefix, dayOf(IncMinute(now, -(days - 1) * 24 * 60)),
                                       dayOf(now), &filter)) {
    std::abort();  // the days are computed: always real
  }
  return filter;
}

struct TFigures {
  double Median = 0;
  double Max = 0;
};

TFigures Measure(int repeat, const std::function<bool()>& run, bool* ok) {
  std::vector<double> times;
  for (int r = 0; r < repeat; ++r) {
    const auto start = Clock::now();
    if (!run()) *ok = false;
    times.push_back(Ms(Clock::now() - start));
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.back()};
}

struct TCase {
  const char* Name;
  std::string Prefix;
  int Days;
};

// The window's reads: opening (count and first page), filters, a deep page.
void MeasureReads(TDoorlockRecordManager& store, TDateTime now, const TOptions& options, bool* ok) {
  const TCase cases[] = {
      {"open: every room, last 7 days", "", 7},
      {"a floor (0102), last 30 days", "0102", 30},
      {"one room (01020205), 3 years", "01020205", 3 * 366},
      {"a building (01), last 365 days", "01", 365},
      {"every room, 3 years", "", 3 * 366},
  };
  for (const TCase& c : cases) {
    const TIssueRecordFilter filter = Filter(c.Prefix, now, c.Days);
    int64_t count = 0;
    TIssueRecordBrowser browser(&store);
    const TFigures f = Measure(
        options.Repeat,
        [&] {
          const bool read = browser.Query(filter).IsOk();
          count = browser.Count();
          return read;
        },
        ok);
    std::printf("  %-34s %8lld rows  count + first page  %8.2f ms (max %8.2f)\n", c.Name,
                static_cast<long long>(count), f.Median, f.Max);
  }
  // Page 100 of every room over 3 years (by the keyset: the cost of one page).
  TIssueRecordBrowser browser(&store);
  const TIssueRecordFilter all = Filter("", now, 3 * 366);
  bool paged = browser.Query(all).IsOk();
  for (int p = 1; p < 99 && paged && browser.HasNextPage(); ++p) paged = browser.NextPage().IsOk();
  if (browser.HasNextPage()) {
    const TFigures f = Measure(
        options.Repeat, [&] { return browser.NextPage().IsOk() && browser.PreviousPage().IsOk(); },
        ok);
    std::printf("  %-34s %8d      next + previous     %8.2f ms (max %8.2f)\n",
                "every room, 3 years, page 100", browser.PageNumber() * 100, f.Median, f.Max);
  }
  if (!paged) *ok = false;
}

void MeasureExports(TDoorlockRecordManager& store, TDateTime now, const TOptions& options,
                    bool* ok) {
  for (const int days : {30, 3 * 366}) {
    TIssueRecordBrowser browser(&store);
    if (!browser.Query(Filter("", now, days)).IsOk()) *ok = false;
    std::string bytes;
    int64_t rows = 0;
    const TFigures f = Measure(
        1, [&] { return browser.ExportCsv(&bytes, &rows).IsOk(); }, ok);
    std::printf("  export, every room, %4d days     %8lld rows  %6.1f MB CSV         %8.2f ms\n",
                days, static_cast<long long>(rows), bytes.size() / 1e6, f.Median);
  }
  (void)options;
}

// A card issue's store step (room time and record in one commit), as the
// PMS job makes it under DoorlockJobLock.
struct TJobFigures {
  double P50 = 0, P99 = 0, Max = 0;
};

TJobFigures Quantiles(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) {
    return times[std::min(times.size() - 1, static_cast<size_t>(q * times.size()))];
  };
  return {at(0.5), at(0.99), times.back()};
}

void PrintJobs(const char* name, const TJobFigures& f) {
  std::printf("  %-44s p50 %7.2f ms  p99 %7.2f ms  max %7.2f ms\n", name, f.P50, f.P99, f.Max);
}

// Card issues' store steps, in turn alone and while another thread pages
// through every record as fast as it can (the window held on 下一页), so
// that both halves meet the same disk.
bool MeasureJobs(TDoorlockRecordManager& store, TDateTime now, int jobs, bool paging) {
  std::atomic<bool> stop{false};
  std::atomic<bool> read{false};
  std::atomic<int> pages{0};
  bool ok = true;
  std::thread reader([&] {
    TIssueRecordBrowser browser(&store);
    const TIssueRecordFilter filter = Filter("", now, 3 * 366);
    while (!stop) {
      if (!read) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      const TStatus status = browser.HasNextPage() ? browser.NextPage() : browser.Query(filter);
      if (!status.IsOk()) ok = false;
      ++pages;
    }
  });
  std::vector<double> alone;
  std::vector<double> whilePaging;
  for (int j = 0; j < 2 * jobs; ++j) {
    const bool withReader = paging && j % 2 == 1;
    if (withReader) {
      const int before = pages;
      read = true;
      while (pages < before + 2) std::this_thread::yield();  // the reader is under way
    }
    const std::string room = "0901" + std::to_string(1000 + j % 50);
    const TDateTime t = SystemClock().Now();
    TCardIssueOutcome outcome;
    outcome.StoreRoomTime = true;
    outcome.AddRecord = true;
    outcome.Record = {.RegisterId = "BENCH",
                      .CardNo = "3320614099999",
                      .RoomNo = room,
                      .CardType = 1,
                      .LastCheckInTime = t,
                      .CheckInTime = t,
                      .CheckOutTime = t + 2,
                      .IsCopy = false,
                      .GuestName = "张三",
                      .OpratingTime = t};
    const auto start = Clock::now();
    store.RecordCardIssue(outcome);
    (withReader ? whilePaging : alone).push_back(Ms(Clock::now() - start));
    read = false;
  }
  stop = true;
  reader.join();
  PrintJobs("card issue's store step", Quantiles(alone));
  if (paging) {
    PrintJobs("  the same, in turn, while the window pages", Quantiles(whilePaging));
    std::printf("  (%d pages read by the window meanwhile)\n", pages.load());
  }
  return ok;
}

// One store: filled, read without the history's indexes, indexed as the
// server does at start-up, read again, exported, and a card issue's store
// step measured alone and while the window pages.
bool RunStore(const char* name, TDoorlockRecordManager& store,
              const std::function<bool(const TFill&)>& fill, const TOptions& options) {
  bool ok = true;
  const TDateTime now = SystemClock().Now();
  store.Open();
  std::printf("\n%s, %d records over 3 years\n", name, options.Rows);
  auto start = Clock::now();
  if (!fill(FillPlan(now, options.Rows))) {
    std::printf("  filling the store failed\n");
    return false;
  }
  std::printf("  filled in %.1f s\n", Ms(Clock::now() - start) / 1000);

  std::printf(" without the history's indexes\n");
  MeasureReads(store, now, {options.Rows, 1, options.Jobs, options.Smoke}, &ok);
  ok = MeasureJobs(store, now, options.Jobs, false) && ok;

  start = Clock::now();
  store.CreateHistoryIndexes();
  std::printf(" indexes built at start-up in %.2f s\n", Ms(Clock::now() - start) / 1000);
  MeasureReads(store, now, options, &ok);
  MeasureExports(store, now, options, &ok);
  ok = MeasureJobs(store, now, options.Jobs, true) && ok;
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  bool ok = true;
  {
    TTempDir dir;
    const fs::path file = dir / "Client.db";
    TDoorlockRecordManager store(file, nullptr);
    ok = RunStore(
             "SQLite (Client.db)", store,
             [&](const TFill& plan) { return FillSqlite(file, plan, options.Rows); }, options) &&
         ok;
  }
  vesk_testing::TPostgresCluster cluster;
  if (!cluster.Error().empty()) {
    std::printf("\nPostgreSQL: not measured (%s)\n", cluster.Error().c_str());
  } else {
    const std::string connection = cluster.NewDatabase();
    TDoorlockRecordManager store(std::make_unique<TPostgresRecordStore>(connection), nullptr);
    ok = RunStore(
             "PostgreSQL 15 (throw-away server on 127.0.0.1, fsync off)", store,
             [&](const TFill& plan) { return FillPostgres(connection, plan, options.Rows); },
             options) &&
         ok;
  }
  std::printf("\n%s\n", ok ? "every read succeeded" : "A READ FAILED");
  return ok ? 0 : 1;
}

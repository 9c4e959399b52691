// vesk-load-bench: how fast the built VeskDoorLock serves PMS jobs over
// loopback, next to a bare echo server of the same shape (the floor no
// door-lock server can beat on this machine), what one job costs inside the
// server by parts, and what idle and half-sent connections cost. Prints its
// figures; see benchmarks/README.md. Run on demand, never timed by a test.
//
//   vesk-load-bench [--seconds=S] [--clients=1,16,256] [--idle=1000] [--smoke]
//
// --smoke runs every case briefly with few clients and exits non-zero only
// when something did not work (a job failed, the server did not stop cleanly).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "benchmarks/BenchHostUnit.h"
#include "benchmarks/EchoServerUnit.h"
#include "benchmarks/LoadDriverUnit.h"
#include "benchmarks/PartCostUnit.h"
#include "benchmarks/RoutingBenchUnit.h"
#include "common/ClockUnit.h"
#include "common/FileUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "encoder/OptionUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "net/TcpServerUnit.h"
#include "protocol/DoorlockRequestUnit.h"
#include "records/DoorlockRecordManagerUnit.h"
#include "settings/LogFileUnit.h"
#include "tools/FiasPmsUnit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The defaults of a full run. ParseOptions changes them in the order of the arguments, so --smoke
// overwrites what stands before it and is itself overwritten by what follows.
struct TOptions {
  std::chrono::milliseconds CaseTime{2000};
  std::vector<int> Clients{1, 16, 256};
  int Idle = 1000;
  bool Smoke = false;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      // Read as a fraction and cut to whole milliseconds: --seconds=0.5 gives 500 ms.
      o.CaseTime = std::chrono::milliseconds(static_cast<int>(std::atof(a.c_str() + 10) * 1000));
    } else if (a.rfind("--clients=", 0) == 0) {
      // The defaults are dropped first, so the list given replaces them: --clients=2,8 runs 2 and
      // 8 clients only.
      o.Clients.clear();
      std::stringstream list(a.substr(10));
      for (std::string n; std::getline(list, n, ',');) o.Clients.push_back(std::atoi(n.c_str()));
    } else if (a.rfind("--idle=", 0) == 0) {
      o.Idle = std::atoi(a.c_str() + 7);
    } else if (a == "--smoke") {
      o.Smoke = true;
      o.CaseTime = 200ms;
      o.Clients = {1, 4};
      o.Idle = 20;
    } else {
      std::fprintf(stderr,
                   "usage: vesk-load-bench [--seconds=S] [--clients=1,16,256] [--idle=N] "
                   "[--smoke]\n");
      std::exit(2);
    }
  }
  return o;
}

const char kNul = '\0';

// The short backlog of 15, measured beside the one in force.
constexpr int kShortBacklog = 15;

// Builds one issue job without the closing NUL, which a caller that sends it raw must add. The
// room number wraps after a hundred while the register id does not: room 103 gives B103 and 1003.
std::string IssueRequest(int room, bool keepOpen) {
  std::string r =
      "<DoorRequest type=\"IssueCard\"><Id/><RegisterId>B" + std::to_string(room) +
      "</RegisterId><BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>" +
      std::to_string(1000 + room % 100) +
      "</RoomNo><GuestName>张三</GuestName><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
      "<OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy>";
  if (keepOpen) r += "<KeepConnectionOpen>1</KeepConnectionOpen>";
  return r + "</DoorRequest>";
}
const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";
const std::string kEraseCard = "<DoorRequest type=\"EraseCard\"/>";

bool Answered200(const std::string& answer) {
  // The search comes first, so back() is not reached for an empty answer. An answer cut off before
  // its NUL counts as failed even if it holds the code.
  return answer.find("<ResultCode>200</ResultCode>") != std::string::npos && answer.back() == kNul;
}

// Waits until the server runs at least (up) or at most (down) `threads`
// threads: connection threads started or ended.
bool WaitForThreads(pid_t pid, long threads, bool up, std::chrono::milliseconds timeout) {
  // A deadline on the steady clock, so a change of the system time neither shortens nor stretches
  // the wait. The count is polled because the server is another process.
  const auto until = Clock::now() + timeout;
  while (Clock::now() < until) {
    const long now = ReadProcStatus(pid).Threads;
    if (up ? now >= threads : now <= threads) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// One line of the load table. The names are printed in columns ten characters wide that pad but do
// not cut, so a longer name would push the rest of its row to the right.
struct TRow {
  std::string Server;  // "echo" or "door-lock"
  std::string Job;
  TConnectionMode Mode;
  int Clients;
  TLoadResult Result;
};

const char* ModeName(TConnectionMode m) {
  return m == TConnectionMode::kNewPerJob ? "new-conn" : "keep-open";
}

// Raised by a case that did not work and not lowered again. Most failures only set it and let the
// run go on, so that the remaining figures are still printed; main turns it into the exit code.
bool failed = false;

// Runs one load case and judges it. With failuresExpected, failed jobs are shown in the row but do
// not fail the run; a case that finished no job at all does so either way.
TLoadResult Run(uint16_t port, const std::string& request, int clients, TConnectionMode mode,
                std::chrono::milliseconds duration,
                const std::function<bool(const std::string&)>& expected,
                bool failuresExpected = false) {
  TLoadCase c;
  c.Port = port;
  c.Request = request;
  c.Clients = clients;
  c.Mode = mode;
  c.Duration = duration;
  c.Expected = expected;
  TLoadResult r = RunLoad(c);
  if (r.Jobs == 0 || (r.Failures > 0 && !failuresExpected)) failed = true;
  return r;
}

// The widths here have to match those in PrintRow, or the headings no longer stand over their
// figures.
void PrintHeader() {
  std::printf("%-10s %-10s %-9s %5s %9s %9s %9s %9s %6s %8s\n", "server", "job", "mode", "N",
              "jobs/s", "p50 us", "p99 us", "max us", "fail", "p50/flr");
}

void PrintRow(const TRow& row, const TLoadResult* floor) {
  const TLoadResult& r = row.Result;
  std::printf("%-10s %-10s %-9s %5d %9.0f %9.0f %9.0f %9.0f %6lld", row.Server.c_str(),
              row.Job.c_str(), ModeName(row.Mode), row.Clients, r.JobsPerSecond(),
              r.PercentileUs(50), r.PercentileUs(99), r.MaxUs(),
              static_cast<long long>(r.Failures));
  // Echo floor rows pass no floor and leave the last column blank; the check on the median also
  // keeps a floor without a figure from being divided by. A job median of 300 us over a floor of
  // 120 us prints 2.50.
  if (floor != nullptr && floor->PercentileUs(50) > 0) {
    std::printf(" %8.2f", r.PercentileUs(50) / floor->PercentileUs(50));
  }
  std::printf("\n");
  // Flushed row by row, so that a long run shows its progress even when the output goes to a pipe
  // or a file.
  std::fflush(stdout);
}

void PrintPart(const TPartCost& p) {
  std::printf("  %-52s %8d runs  p50 %10.1f us  mean %10.1f us\n", p.Name.c_str(), p.Runs, p.P50Us,
              p.MeanUs);
  std::fflush(stdout);
}

// A SQLite insert commit with the store's settings but another journal mode,
// for comparison only (the store itself keeps its own settings).
TPartCost SqliteInsertCommit(const fs::path& file, const std::string& journalMode,
                             const TPartBudget& budget) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  const std::string setup = "pragma journal_mode=" + journalMode +
                            "; pragma synchronous=FULL; create table if not exists T(a TEXT, b "
                            "REAL);";
  sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "insert into T(a, b) values('R1', 45000.5)", -1, &stmt, nullptr);
  TPartCost cost = MeasurePart(
      "sqlite insert commit, journal_mode=" + journalMode,
      [&] {
        // No transaction is open, so SQLite commits each insert by itself, and the run measures
        // that commit. The reset makes the one prepared statement ready for the next run, which
        // keeps the cost of preparing it out of the figure.
        sqlite3_step(stmt);
        sqlite3_reset(stmt);
      },
      budget);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return cost;
}

using TWriteFn = int (*)(char*, char*, int, int, int, int);
using TReadFn = int (*)(char*, char*);
using TSelectFn = int (*)(int, int);

// One KR -> KA over the FIAS link and one XML IssueCard on a kept-open
// connection, `rounds` of each measured alternately.
void FiasKeyRequestAgainstXmlIssue(pid_t server, uint16_t xmlPort, uint16_t fiasPort, int rounds) {
  // Waits for the server to open its FIAS port, at most 500 times 10 ms, about 5 s. When that time
  // runs out the connect below is still tried and decides.
  for (int i = 0; i < 500 && !vesk_testing::ListensOn(server, fiasPort); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  TFiasPms pms;
  // The handshake is tried only when the connection was made, so the error printed below belongs
  // to the first step that failed.
  const bool linked =
      pms.Connect("127.0.0.1", std::to_string(fiasPort), 10s) == TFiasPms::TOutcome::kDone &&
      pms.Handshake(false, 10s) == TFiasPms::TOutcome::kDone;
  vesk_testing::TPmsClient xml(xmlPort);
  if (!linked || !xml.Connected()) {
    std::printf("  FIAS KR -> KA: the link did not come up (%s)\n", pms.Error().c_str());
    failed = true;
    return;
  }
  const std::string departure = FormatFiasDate(SystemClock().Now() + 2);
  int room = 0;
  const TPairedP50 paired = MeasurePaired(
      rounds,
      [&] {
        // The increment comes before the remainder, so the first request is for room 1001 and the
        // hundredth for 1000. The XML job reuses the counter without moving it on, which keeps
        // both sides on the same rooms.
        const std::string request = "KR|KTN|RN" + std::to_string(1000 + ++room % 100) +
                                    "|WSBENCH|GD" + departure + "|G#B|GN张三|";
        if (pms.Send(request) != TFiasPms::TOutcome::kDone) return false;
        const std::optional<std::string> answer = pms.NextOfType("KA", 20s);
        // No KA within the 20 s, or one whose status is not OK, makes this side of the pair fail.
        return answer && answer->starts_with("KA|ASOK|");
      },
      [&] {
        if (!xml.Send(IssueRequest(room, true) + kNul)) return false;
        return Answered200(xml.Receive());
      });
  std::printf(
      "  FIAS KR -> KA p50 / XML IssueCard p50 (1 PMS, connection kept open, new card, both "
      "record switches, %d pairs): %.0f / %.0f us = %.2f (target <= 1.1)\n",
      rounds, paired.FirstUs, paired.SecondUs, paired.FirstUs / paired.SecondUs);
  if (!paired.AllOk) failed = true;
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  // Has to come before the programs are installed and the server is started, since the fixtures
  // look for them through the variable it sets.
  FindBinDir();
  RaiseOpenFileLimit();
  // Writing to a connection that the other side has closed would otherwise end the whole
  // benchmark; ignored, the signal becomes an error of that one write, which can be counted as a
  // failed job.
  std::signal(SIGPIPE, SIG_IGN);

  TTempDir app;
  vesk_testing::InstallPrograms(app.Path());
  vesk_testing::TServerProcess server;
  uint16_t fiasPort = 0;
  const std::optional<uint16_t> started = server.StartOnFreePort(app.Path(), [&](uint16_t p) {
    // Both ports are for listeners of the same server, so a FIAS port equal to the door-lock port
    // is drawn again. fiasPort is captured by reference and used again for the link measurement
    // near the end.
    do {
      fiasPort = vesk_testing::FreePort();
    } while (fiasPort == p);
    WriteFileBytes(app / "Option.ini",
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                       "\r\nWriteLog=1\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                       "UseNativeDoorlockDb=1\r\nPortName=COM1\r\n[FiasLink]\r\nMode=listen\r\n"
                       "Port=" +
                       std::to_string(fiasPort) + "\r\n");
  });
  // Without a server there is nothing to measure, so this is one of the few failures that end the
  // run at once.
  if (!started) {
    std::fprintf(stderr, "VeskDoorLock did not start from %s\n", app.Path().c_str());
    return 1;
  }
  const uint16_t port = *started;
  std::printf("vesk-load-bench: %u cores, application folder %s, %lld ms per case\n",
              std::thread::hardware_concurrency(), app.Path().c_str(),
              static_cast<long long>(options.CaseTime.count()));
  std::printf("listen backlog: door-lock server and echo floor %d (compiled in)\n\n",
              TTcpServer::kListenBacklog);

  // A written card, so that reads succeed.
  if (!Answered200(ExchangeOnce(port, IssueRequest(0, false)))) {
    std::fprintf(stderr, "the first issue job failed\n");
    failed = true;
  }

  // ---- Idle and half-sent connections, first: the load cases below leave
  // thousands of loopback connections in TIME_WAIT, and a new connection that
  // meets one of them waits for a SYN to be sent again.
  std::printf("\nidle and half-sent connections (%d each):\n", options.Idle);
  const pid_t pid = server.Pid();
  std::this_thread::sleep_for(500ms);  // connection threads of earlier jobs end
  // The baseline for what follows: the thread goals and the memory differences are counted from
  // here, so threads the server keeps for itself do not distort them.
  const TProcStatus before = ReadProcStatus(pid);
  std::vector<std::unique_ptr<vesk_testing::TPmsClient>> idle;
  std::vector<std::unique_ptr<vesk_testing::TPmsClient>> half;
  int refused = 0;
  for (int i = 0; i < options.Idle; ++i) {
    // The vector keeps the clients alive and so the connections open; they must stay so until the
    // half-sent group and the timed read are done.
    idle.push_back(std::make_unique<vesk_testing::TPmsClient>(port));
    refused += idle.back()->Connected() ? 0 : 1;
  }
  // One server thread is expected per connection: from a baseline of 10 threads and 1000 idle
  // connections the wait is for 1010.
  const bool idleUp = WaitForThreads(pid, before.Threads + options.Idle, true, 60s);
  std::this_thread::sleep_for(300ms);
  const TProcStatus withIdle = ReadProcStatus(pid);
  for (int i = 0; i < options.Idle; ++i) {
    // These jobs break off inside BuildingCode and carry no NUL, so the server holds an unfinished
    // frame for each and goes on waiting for the rest.
    half.push_back(std::make_unique<vesk_testing::TPmsClient>(port));
    refused += half.back()->Connected() ? 0 : 1;
    (void)half.back()->Send("<DoorRequest type=\"IssueCard\"><Id/><RegisterId>H" +
                            std::to_string(i) + "</RegisterId><BuildingCode>01");
  }
  // The idle connections are still open, so the goal counts both groups: 10 threads at the start
  // and 1000 of each make 2010.
  const bool halfUp = WaitForThreads(pid, before.Threads + 2L * options.Idle, true, 60s);
  std::this_thread::sleep_for(300ms);
  const TProcStatus withHalf = ReadProcStatus(pid);
  const Clock::time_point served = Clock::now();
  // One whole job, connecting included, while both groups are held open: it shows whether waiting
  // connections keep a working client from being served.
  const bool servedOk = Answered200(ExchangeOnce(port, kReadCard));
  const double servedUs = std::chrono::duration<double, std::micro>(Clock::now() - served).count();
  // Each group is charged only with the growth since the reading before it, so the idle
  // connections are not counted again in the half-sent figure. A growth of 34000 KiB over 1000
  // connections gives 34.0 KiB; the lower bound of 1 keeps --idle=0 from dividing by zero.
  const double perIdle =
      static_cast<double>(withIdle.RssKiB - before.RssKiB) / std::max(options.Idle, 1);
  const double perHalf =
      static_cast<double>(withHalf.RssKiB - withIdle.RssKiB) / std::max(options.Idle, 1);
  std::printf("  server threads %ld -> %ld -> %ld (all started: %s), connections refused %d\n",
              before.Threads, withIdle.Threads, withHalf.Threads, idleUp && halfUp ? "yes" : "NO",
              refused);
  std::printf("  VmRSS %ld KiB -> %ld KiB (idle) -> %ld KiB (half-sent)\n", before.RssKiB,
              withIdle.RssKiB, withHalf.RssKiB);
  std::printf(
      "  memory per idle connection %.1f KiB, per half-sent connection %.1f KiB "
      "(target: at most 64 KiB)\n",
      perIdle, perHalf);
  std::printf("  a ReadCard client served during that load: %s in %.0f us\n",
              servedOk ? "yes" : "NO", servedUs);
  if (!idleUp || !halfUp || !servedOk || refused > 0) failed = true;
  // Closes the held connections, then waits until the server is back at its first thread count, so
  // that the load cases do not run beside a thousand leftover threads.
  idle.clear();
  half.clear();
  if (!WaitForThreads(pid, before.Threads, false, 60s)) failed = true;

  // ---- Load: echo floor and door-lock server, same clients, same run.
  TEchoServer echoClose(true, TTcpServer::kListenBacklog);
  // The floor needs one server for each connection mode, because whether a connection is closed
  // after the first answer is fixed when the server is made.
  TEchoServer echoKeep(false, TTcpServer::kListenBacklog);
  TEchoServer echoClose15(true, kShortBacklog);
  if (!echoClose.Start() || !echoKeep.Start() || !echoClose15.Start()) {
    std::fprintf(stderr, "the echo servers did not start\n");
    return 1;
  }
  const std::string echoRequest = IssueRequest(0, false);  // same bytes as an issue request
  // The echo must return the request with its closing NUL, byte for byte; a shortened or mixed-up
  // answer is a failed job.
  auto echoed = [&](const std::string& a) { return a == echoRequest + kNul; };

  // Warm-up, not reported: the first connections of a run pay for cold caches.
  for (TEchoServer* echo : {&echoClose, &echoKeep}) {
    (void)Run(echo->Port(), echoRequest, 2, TConnectionMode::kNewPerJob, 300ms,
              [](auto&) { return true; });
  }
  (void)Run(port, kReadCard, 2, TConnectionMode::kNewPerJob, 300ms, Answered200);

  // Keyed by client count and mode. The loop below fills both modes for each count before a
  // door-lock row looks its floor up, and since operator[] makes an empty entry for an unknown
  // key, a count or mode added later needs a floor run as well.
  std::map<std::pair<int, TConnectionMode>, TLoadResult> floors;
  std::vector<TRow> rows;
  PrintHeader();
  for (const int n : options.Clients) {
    for (const TConnectionMode mode : {TConnectionMode::kNewPerJob, TConnectionMode::kKeepOpen}) {
      TEchoServer& echo = mode == TConnectionMode::kNewPerJob ? echoClose : echoKeep;
      TRow row{"echo", "echo", mode, n,
               Run(echo.Port(), echoRequest, n, mode, options.CaseTime, echoed)};
      floors[{n, mode}] = row.Result;
      PrintRow(row, nullptr);
    }
  }
  for (const int n : options.Clients) {
    // With the default counts only 256 gets a row here, as 1 and 16 are under the limit; a smoke
    // run has only small counts and takes them all, so that this path is exercised too.
    if (n < 64 && !options.Smoke) continue;
    TRow row{"echo-bl15", "echo", TConnectionMode::kNewPerJob, n,
             // Clients that give up on a full queue are what this row shows.
             Run(echoClose15.Port(), echoRequest, n, TConnectionMode::kNewPerJob, options.CaseTime,
                 echoed, /*failuresExpected=*/true)};
    PrintRow(row, &floors[{n, TConnectionMode::kNewPerJob}]);
  }

  struct TJob {
    std::string Name;
    std::string Request;
    TConnectionMode Mode;
  };
  // The mode has to agree with the request: only the text built with keepOpen asks the server to
  // hold the connection, so a kept-open case needs IssueRequest(..., true).
  const std::vector<TJob> jobs = {
      {"ReadCard", kReadCard, TConnectionMode::kNewPerJob},
      {"IssueCard", IssueRequest(1, false), TConnectionMode::kNewPerJob},
      {"IssueCard", IssueRequest(2, true), TConnectionMode::kKeepOpen},
      {"EraseCard", kEraseCard, TConnectionMode::kNewPerJob},
  };
  std::map<std::string, TLoadResult> byCase;
  for (const TJob& job : jobs) {
    for (const int n : options.Clients) {
      TRow row{"door-lock", job.Name, job.Mode, n,
               Run(port, job.Request, n, job.Mode, options.CaseTime, Answered200)};
      PrintRow(row, &floors[{n, job.Mode}]);
      byCase[job.Name + ModeName(job.Mode) + std::to_string(n)] = row.Result;
    }
  }

  // ---- One job inside the server, by parts, in the server's own folder.
  std::printf("\nparts of one job, in-process, in %s:\n", app.Path().c_str());
  // For the parts that write durably or go through the record store. The short parts take
  // quickBudget, which is larger in runs because a single run of them is so brief. A smoke run
  // cuts both down, as it checks that the parts work and not how long they take.
  const TPartBudget budget =
      options.Smoke ? TPartBudget{2, 0ms} : TPartBudget{30, std::chrono::milliseconds(1000)};
  const TPartBudget quickBudget =
      options.Smoke ? TPartBudget{2, 0ms} : TPartBudget{2000, std::chrono::milliseconds(500)};
  std::map<std::string, TPartCost> parts;
  auto part = [&](const std::string& key, TPartCost cost) {
    PrintPart(cost);
    parts[key] = cost;
  };

  // Built once outside the measured call, so the figure holds the parsing and the making of a
  // fresh request object, not the putting together of the text.
  const std::string issueText = IssueRequest(3, false);
  part("parse-issue", MeasurePart(
                          "request parse (IssueCard, TDoorlockRequest::Parse)",
                          [&] {
                            TDoorlockRequest r;
                            (void)r.Parse(issueText);
                          },
                          quickBudget));
  part("parse-read", MeasurePart(
                         "request parse (ReadCard)",
                         [&] {
                           TDoorlockRequest r;
                           (void)r.Parse(kReadCard);
                         },
                         quickBudget));
  // A log of the benchmark's own, apart from the server's. The record store further down is given
  // its address, so it has to be declared before the store and outlive it.
  const TLogFile log(app / "bench.LOG", nullptr);
  part("log", MeasurePart(
                  "one log line (TLogFile::WriteLine)",
                  [&] { log.WriteLine("读卡成功，卡号为：1104410640659"); }, quickBudget));
  part("gbk", MeasurePart(
                  "UTF-8 to GBK of one log line (warm thread)",
                  [&] { (void)Utf8ToGbk("读卡成功，卡号为：1104410640659"); }, quickBudget));
  part("thread", MeasurePart(
                     "thread start+join (256 KiB stack), first GBK conversion in it",
                     [&] {
                       // A new thread for each run, so whatever the conversion sets up per thread
                       // is paid every time, unlike in the warm figure above.
                       std::thread t([] { (void)Utf8ToGbk("完成一次操作"); });
                       t.join();
                     },
                     quickBudget));
  // The same start and join without the conversion; the difference between the two figures is what
  // the first conversion in a thread adds.
  part("thread-bare",
       MeasurePart(
           "thread start+join, nothing in it", [&] { std::thread([] {}).join(); }, quickBudget));

  // The job lock with nobody else asking, as a job takes it: lock() and the
  // bounded wait of BusyWaitSeconds. One take is too short to time alone, so
  // each run takes it kLockBatch times and the figure is per take.
  constexpr int kLockBatch = 1000;
  const auto perTake = [&](const std::string& key, const char* name, const auto& take) {
    TPartCost cost = MeasurePart(
        name,
        [&] {
          for (int i = 0; i < kLockBatch; ++i) take();
        },
        quickBudget);
    // A batch of 1000 takes is timed in microseconds and printed per take in nanoseconds: a batch
    // median of 25 us is 25 * 1000 / 1000 = 25.0 ns.
    std::printf("  %-52s %8d runs  p50 %10.1f ns  mean %10.1f ns  (per take + give back)\n",
                name, cost.Runs, cost.P50Us * 1000 / kLockBatch, cost.MeanUs * 1000 / kLockBatch);
    parts[key] = cost;
  };
  perTake("job-lock", "job lock, uncontended: lock() + unlock()", [] {
    std::scoped_lock job(DoorlockJobLock());
  });
  perTake("job-lock-bounded", "job lock, uncontended: try_lock_for(5 s) + unlock()", [] {
    // The unlock depends on the take having succeeded, because giving back a mutex that this
    // thread does not hold is undefined.
    if (DoorlockJobLock().try_lock_for(std::chrono::seconds(5))) DoorlockJobLock().unlock();
  });

  // The simulated encoder in this process, on a state file of its own.
  setenv("VESKCOM_SIM_STATE", (app / "bench-sim.state").c_str(), 1);
  // The state path is set before the library is loaded and removed only after both parts have run,
  // so that the library can find it at either moment.
  void* sim = dlopen((vesk_testing::BinDir() / "libveskcom32.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  // If the library cannot be loaded, the two encoder parts are left out and the run goes on
  // without being marked as failed.
  if (sim != nullptr) {
    // dlsym returns a bare address and nothing checks the cast, so the function types above must
    // agree with the library's own signatures.
    auto selecom = reinterpret_cast<TSelectFn>(dlsym(sim, "mif_selecom"));
    auto write = reinterpret_cast<TWriteFn>(dlsym(sim, "tem_writemsdata1"));
    auto read = reinterpret_cast<TReadFn>(dlsym(sim, "tem_readmsdata1"));
    (void)selecom(0, 9600);
    // Writable arrays, not literals, because the library's functions take plain char pointers.
    char lockNo[193] = "1001";
    char timeText[193] = "24050114";
    part("sim-write", MeasurePart(
                          "simulated encoder: tem_writemsdata1",
                          [&] { (void)write(lockNo, timeText, 1, 1, 2, 1); }, quickBudget));
    part("sim-read", MeasurePart(
                         "simulated encoder: tem_readmsdata1",
                         [&] {
                           char l[16] = {};
                           char d[64] = {};
                           (void)read(l, d);
                         },
                         quickBudget));
  }
  unsetenv("VESKCOM_SIM_STATE");

  part("replace",
       MeasurePart(
           "durable file replacement (ReplaceFileDurably, 200 B)",
           [&] { (void)ReplaceFileDurably(app / "bench-replace.txt", std::string(200, 'x')); },
           budget));
  // Works on a copy of the settings, so that the repeated saves do not touch the file the running
  // server uses.
  WriteFileBytes(app / "bench-Option.ini", ReadFileBytes(app / "Option.ini"));
  TOption counter((app / "bench-Option.ini").string());
  counter.Load();
  part("counter", MeasurePart(
                      "counter save (TOption::Save)",
                      [&] {
                        // Moves the counter on each time, so the save has a changed value to
                        // write; it runs from 0 to 62 and then starts again at 0.
                        counter.CurrentXH = (counter.CurrentXH + 1) % 63;
                        counter.Save();
                      },
                      budget));
  TDoorlockRecordManager store(app / "bench-Client.db", &log);
  store.Open();
  // The room is added before the measurement, so that the part below updates a row that exists.
  store.AddRoom("01021001", 45000.5);
  double checkIn = 45000.5;
  // The time grows with each run, 45000.501, then 45000.502 and so on, so no run stores the value
  // that is already there.
  part("room", MeasurePart(
                   "record store SetLastCheckInTime (existing room, new time)",
                   [&] { store.SetLastCheckInTime("01021001", checkIn += 0.001); }, budget));
  part("record", MeasurePart(
                     "record store AddIssueCardRecord",
                     [&] {
                       store.AddIssueCardRecord("B1", "1104410640659", "01021001", 1, 45000.5,
                                                45000.5, 45002.5, false, "张三", 45000.6);
                     },
                     budget));
  store.Close();
  for (const char* mode : {"DELETE", "TRUNCATE", "PERSIST"}) {
    // Each journal mode gets a database file of its own, such as bench-DELETE.db, so no case
    // starts from the mode or the rows another one left.
    part(std::string("sqlite-") + mode,
         SqliteInsertCommit(app / (std::string("bench-") + mode + ".db"), mode, budget));
  }

  // ---- Targets, as ratios of figures of this run. Each pair is measured
  // alternately, one of each in turn, so that a change in the machine's load
  // (other builds, other disks) weighs on both sides alike.
  std::printf("\ntargets (each pair measured alternately in this run):\n");
  const int readRounds = options.Smoke ? 5 : 1000;
  // Both sides open a new connection for each job and the echo server closes after its answer, so
  // the ratio shows what the job adds to the bare exchange: 150 us against 100 us gives 1.50, just
  // within the target.
  const TPairedP50 read = MeasurePaired(
      readRounds, [&] { return Answered200(ExchangeOnce(port, kReadCard)); },
      [&] { return ExchangeOnce(echoClose.Port(), echoRequest) == echoRequest + kNul; });
  std::printf(
      "  ReadCard p50 / echo p50 (1 client, new connection per job, %d pairs): %.0f / %.0f "
      "us = %.2f (target <= 1.5)\n",
      readRounds, read.FirstUs, read.SecondUs, read.FirstUs / read.SecondUs);
  const int issueRounds = options.Smoke ? 2 : 60;
  // Compared with one durable replacement instead of the echo, as an issue job with both record
  // switches on is bound by the disk rather than the network.
  const TPairedP50 issue = MeasurePaired(
      issueRounds, [&] { return Answered200(ExchangeOnce(port, IssueRequest(4, false))); },
      [&] { return ReplaceFileDurably(app / "bench-replace.txt", std::string(200, 'x')).IsOk(); });
  std::printf(
      "  IssueCard p50 (1 client, SaveDoorlockRecord=1, UseNativeDoorlockDb=1) / durable "
      "replacement p50 (%d pairs): %.0f / %.0f us = %.2f (target <= 4)\n",
      issueRounds, issue.FirstUs, issue.SecondUs, issue.FirstUs / issue.SecondUs);
  // A missed target is only printed; what fails the run is a pair in which a job or a replacement
  // did not work.
  if (!read.AllOk || !issue.AllOk) failed = true;

  // The FIAS link's KR -> KA against the XML issue, both on a connection kept
  // open by one PMS, both the same card job (new card, both record switches).
  FiasKeyRequestAgainstXmlIssue(server.Pid(), port, fiasPort, options.Smoke ? 5 : 60);
  // The routing desk's figures, on desks of their own.
  if (!MeasureRouting(options.Smoke)) failed = true;

  const std::optional<int> status = server.Signal(SIGTERM);
  // The exit code has a meaning only if the process ended by itself, so WIFEXITED is asked first;
  // no status at all, or an end by a signal, counts as not clean.
  const bool cleanExit = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  std::printf("\nserver stopped with SIGTERM: %s\n", cleanExit ? "exit 0" : "NOT exit 0");
  if (!cleanExit) failed = true;
  if (failed) std::printf("SOMETHING FAILED (see fail column and lines above)\n");
  // 1 stands for a case that did not work, while a wrong argument has already ended the program
  // with 2.
  return failed ? 1 : 0;
}

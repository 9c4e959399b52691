// vesk-access-bench: what the access controls cost, and whether the listener
// keeps up with refusals. In-process, the cost of one admission decision; then
// against the built VeskDoorLock over loopback (distinct source addresses
// 127.0.0.1 to 127.0.0.4), the ReadCard latency of an allowed peer alone and
// while another peer storms the port (refused, over its cap, or admitted), with
// the storm's rate and the server's threads. Prints its figures; see
// benchmarks/README.md. Run on demand, never timed by a test.
//
//   vesk-access-bench [--seconds=S] [--storm-threads=N] [--smoke]
//
// --smoke runs every case briefly and exits non-zero only when something did
// not work (a ReadCard unanswered, the server not stopping cleanly).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "access/AccessPolicyUnit.h"
#include "benchmarks/BenchHostUnit.h"
#include "benchmarks/PartCostUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/PeerClientUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "settings/ProfileFileUnit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesk_testing::TPeerClient;

struct TOptions {
  std::chrono::milliseconds CaseTime{3000};
  int StormThreads = 4;
  bool Smoke = false;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--seconds=", 0) == 0) {
      o.CaseTime = std::chrono::milliseconds(static_cast<int>(std::atof(a.c_str() + 10) * 1000));
    } else if (a.rfind("--storm-threads=", 0) == 0) {
      o.StormThreads = std::max(1, std::atoi(a.c_str() + 16));
    } else if (a == "--smoke") {
      o.Smoke = true;
      o.CaseTime = 300ms;
      o.StormThreads = 2;
    } else {
      std::fprintf(stderr,
                   "usage: vesk-access-bench [--seconds=S] [--storm-threads=N] [--smoke]\n");
      std::exit(2);
    }
  }
  return o;
}

const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";

bool failed = false;

// One ReadCard from `source` on a new connection; the latency in us, or a
// negative value when no whole answer came.
double TimedReadCard(const char* source, uint16_t port) {
  const auto start = Clock::now();
  TPeerClient client(source, "127.0.0.1", port);
  if (!client.Connected() || !client.Send(kReadCard + std::string(1, '\0'))) return -1;
  const std::string answer = client.Receive();
  if (answer.empty() || answer.back() != '\0') return -1;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * (v.size() - 1) + 0.5));
  return v[i];
}

struct TCaseResult {
  std::vector<double> LatenciesUs;  // of the allowed peer's ReadCards
  int Unanswered = 0;
  long long StormConnections = 0;
  double Seconds = 0;
  long PeakThreads = 0;
};

// ReadCards from 127.0.0.3, one after another, for `duration`, while `storm`
// runs on `threads` threads (each call is one storm connection; null: none).
TCaseResult RunCase(uint16_t port, pid_t pid, std::chrono::milliseconds duration, int threads,
                    const std::function<void()>& storm) {
  TCaseResult r;
  std::atomic<bool> running{true};
  std::atomic<long long> stormed{0};
  std::vector<std::thread> stormers;
  if (storm) {
    for (int i = 0; i < threads; ++i) {
      stormers.emplace_back([&] {
        while (running.load(std::memory_order_relaxed)) {
          storm();
          stormed.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
  }
  const auto start = Clock::now();
  while (Clock::now() - start < duration) {
    const double us = TimedReadCard("127.0.0.3", port);
    if (us < 0) {
      ++r.Unanswered;
    } else {
      r.LatenciesUs.push_back(us);
    }
    r.PeakThreads = std::max(r.PeakThreads, ReadProcStatus(pid).Threads);
  }
  running = false;
  for (std::thread& t : stormers) t.join();
  r.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.StormConnections = stormed.load();
  if (r.Unanswered > 0 || r.LatenciesUs.empty()) failed = true;
  return r;
}

void PrintCase(const char* name, const TCaseResult& r) {
  std::printf("%-34s %10.0f %9zu %9.0f %9.0f %9.0f %6d %8ld\n", name,
              r.Seconds > 0 ? r.StormConnections / r.Seconds : 0, r.LatenciesUs.size(),
              Percentile(r.LatenciesUs, 50), Percentile(r.LatenciesUs, 99),
              Percentile(r.LatenciesUs, 100), r.Unanswered, r.PeakThreads);
  std::fflush(stdout);
}

// A storm connection: connect from `source`, then close with a reset, without
// waiting for anything (the server's reset, if any, comes after).
void ConnectAndDrop(const char* source, uint16_t port) {
  TPeerClient c(source, "127.0.0.1", port);
  c.ResetOnClose();
}

// A storm connection that waits for the server to end it (a refusal's reset).
void ConnectUntilRefused(const char* source, uint16_t port) {
  TPeerClient c(source, "127.0.0.1", port);
  c.ResetOnClose();
  (void)c.Receive(SIZE_MAX, 5s);
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  FindBinDir();
  RaiseOpenFileLimit();
  std::signal(SIGPIPE, SIG_IGN);

  // ---- In-process: one admission decision.
  std::printf("vesk-access-bench: %u cores\n\nadmission decisions, in-process (per call):\n",
              std::thread::hardware_concurrency());
  const TPartBudget budget =
      options.Smoke ? TPartBudget{2, 0ms} : TPartBudget{200, std::chrono::milliseconds(500)};
  TAccessOption option;
  (void)option.Read(TProfileData::Parse(
      "[SysOption]\r\nAllowedPeers=192.168.10.5, 10.1.0.0/16, 172.16.0.0/12, 127.0.0.1\r\n"
      "MaxConnectionsPerPeer=512\r\n"));
  TAccessPolicy policy(option, [](std::string_view) {});
  constexpr int kBatch = 1000;
  const auto perCall = [&](const char* name, const std::function<void()>& call) {
    const TPartCost c = MeasurePart(
        name,
        [&] {
          for (int i = 0; i < kBatch; ++i) call();
        },
        budget);
    std::printf("  %-56s p50 %7.1f ns  mean %7.1f ns\n", name, c.P50Us * 1000 / kBatch,
                c.MeanUs * 1000 / kBatch);
  };
  perCall("allowed peer (last of 4 entries), counted and uncounted",
          [&] { (void)policy.Admit(0x7F000001, 8886); });
  uint32_t scan = 0x0B000000;
  perCall("refused peer (not allowed), a new address each call",
          [&] { (void)policy.Admit(scan++, 8886); });
  std::vector<TAdmission> held;
  for (int i = 0; i < 512; ++i) held.push_back(policy.Admit(0xC0A80A05, 8886));
  perCall("refused peer (over its cap of 512)", [&] { (void)policy.Admit(0xC0A80A05, 8886); });
  held.clear();

  // ---- The built server over loopback.
  TTempDir app;
  vesk_testing::InstallPrograms(app.Path());
  const uint16_t port = vesk_testing::FreePort();
  WriteFileBytes(app / "Option.ini",
                 "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                     "\r\nWriteLog=1\r\nAllowedPeers=127.0.0.1, 127.0.0.2, 127.0.0.3\r\n"
                     "MaxConnectionsPerPeer=512\r\n");
  vesk_testing::TServerProcess server;
  if (!server.Start(app.Path(), port)) {
    std::fprintf(stderr, "VeskDoorLock did not start from %s\n", app.Path().c_str());
    return 1;
  }
  const pid_t pid = server.Pid();
  std::printf(
      "\nVeskDoorLock in %s: AllowedPeers=127.0.0.1, 127.0.0.2, 127.0.0.3, "
      "MaxConnectionsPerPeer=512\n%d storm threads, %lld ms per case; ReadCard from 127.0.0.3 "
      "on a new connection per job\n\n",
      app.Path().c_str(), options.StormThreads, static_cast<long long>(options.CaseTime.count()));
  std::printf("%-34s %10s %9s %9s %9s %9s %6s %8s\n", "storm", "storm/s", "ReadCards", "p50 us",
              "p99 us", "max us", "unans", "threads");
  (void)RunCase(port, pid, 300ms, 0, nullptr);  // warm-up, not reported

  PrintCase("none", RunCase(port, pid, options.CaseTime, 0, nullptr));
  PrintCase("127.0.0.4 not allowed, refused",
            RunCase(port, pid, options.CaseTime, options.StormThreads,
                    [&] { ConnectUntilRefused("127.0.0.4", port); }));
  {
    // 512 idle connections fill 127.0.0.2's cap; its storm is then refused.
    std::vector<std::unique_ptr<TPeerClient>> cap;
    for (int i = 0; i < 512; ++i) {
      cap.push_back(std::make_unique<TPeerClient>("127.0.0.2", "127.0.0.1", port));
      cap.back()->ResetOnClose();
    }
    PrintCase("127.0.0.2 at its cap (512 held), over",
              RunCase(port, pid, options.CaseTime, options.StormThreads,
                      [&] { ConnectUntilRefused("127.0.0.2", port); }));
  }
  std::this_thread::sleep_for(500ms);  // the held connections' threads end
  PrintCase("127.0.0.1 admitted, dropped at once",
            RunCase(port, pid, options.CaseTime, options.StormThreads,
                    [&] { ConnectAndDrop("127.0.0.1", port); }));

  const auto status = server.Signal(SIGTERM);
  const bool stopped = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  std::string log;
  size_t logBytes = 0;  // on disk, GBK
  for (const auto& e : fs::directory_iterator(app.Path())) {
    if (e.path().extension() != ".LOG") continue;
    const std::string gbk = ReadFileBytes(e.path());
    logBytes += gbk.size();
    log += GbkToUtf8(gbk);
  }
  size_t refusalLines = 0;
  for (size_t at = log.find("拒绝来自"); at != std::string::npos;
       at = log.find("拒绝来自", at + 1)) {
    ++refusalLines;
  }
  size_t countLines = 0;
  for (size_t at = log.find("次被拒绝的连接"); at != std::string::npos;
       at = log.find("次被拒绝的连接", at + 1)) {
    ++countLines;
  }
  std::printf("\nrefusal lines in the log: %zu per-address, %zu count lines; log %zu bytes\n",
              refusalLines, countLines, logBytes);
  std::printf("server stopped on SIGTERM with status 0: %s\n", stopped ? "yes" : "NO");
  if (!stopped) failed = true;
  return failed ? 1 : 0;
}

// vesk-status-bench: what the status port costs the card jobs, and how fast
// it answers while a job holds the encoder. Against the built VeskDoorLock
// over loopback, with a status port:
//  1. ReadCard p50 (one client, a new connection per job) while /metrics is
//     scraped every 100 ms, against no scraping, measured alternately in
//     rounds within the same run so that other work on the machine weighs on
//     both alike; the target is a ratio within 1.05;
//  2. the time to answer /metrics and /health (p50 and max) while an IssueCard
//     waits for a slow encoder (every simulated call delayed).
// Prints its figures; see benchmarks/README.md. Run on demand, never timed by
// a test.
//
//   vesk-status-bench [--rounds=N] [--round-ms=N] [--smoke]
//
// --smoke runs every case briefly and exits non-zero only when something did
// not work (a job or a request unanswered, the server not stopping cleanly).
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/TempDirUnit.h"
#include "e2e/testing/PeerClientUnit.h"
#include "e2e/testing/ServerProcessUnit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using vesk_testing::TPeerClient;
using vesk_testing::TPmsClient;

const std::string kNul(1, '\0');
const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";
const std::string kIssueCard =
    "<DoorRequest type=\"IssueCard\"><F0/><RegisterId>R1</RegisterId>"
    "<BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>0305</RoomNo>"
    "<GuestName>G</GuestName><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
    "<OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy></DoorRequest>";

struct TOptions {
  int Rounds = 10;  // of each kind, alternating
  std::chrono::milliseconds RoundTime{1000};
  bool Smoke = false;
};

TOptions ParseOptions(int argc, char** argv) {
  TOptions o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--rounds=", 0) == 0) {
      o.Rounds = std::max(1, std::atoi(a.c_str() + 9));
    } else if (a.rfind("--round-ms=", 0) == 0) {
      o.RoundTime = std::chrono::milliseconds(std::max(100, std::atoi(a.c_str() + 11)));
    } else if (a == "--smoke") {
      o.Smoke = true;
      o.Rounds = 2;
      o.RoundTime = 200ms;
    } else {
      std::fprintf(stderr, "usage: vesk-status-bench [--rounds=N] [--round-ms=N] [--smoke]\n");
      std::exit(2);
    }
  }
  return o;
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One job on a new connection; its time from connect to the answer's NUL, or
// a negative value when it was not answered.
double TimedJob(uint16_t port, const std::string& request) {
  const auto start = Clock::now();
  TPmsClient client(port);
  if (!client.Connected() || !client.Send(request + kNul)) return -1;
  if (client.Receive(1, 30s).find('\0') == std::string::npos) return -1;
  return Micros(Clock::now() - start);
}

// One GET; its time to the end of the answer, or negative without a 200/503.
double TimedGet(uint16_t port, const std::string& path) {
  const auto start = Clock::now();
  TPeerClient client("127.0.0.1", "127.0.0.1", port);
  if (!client.Connected()) return -1;
  client.Send("GET " + path + " HTTP/1.0\r\nHost: desk\r\n\r\n");
  const std::string answer = client.Receive(SIZE_MAX, 10s);
  if (answer.rfind("HTTP/1.1 200", 0) != 0 && answer.rfind("HTTP/1.1 503", 0) != 0) return -1;
  return Micros(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  const TOptions options = ParseOptions(argc, argv);
  TTempDir app;
  vesk_testing::InstallPrograms(app.Path());
  const uint16_t statusPort = vesk_testing::FreePort();
  vesk_testing::TServerProcess server;
  const std::optional<uint16_t> started = server.StartOnFreePort(app.Path(), [&](uint16_t p) {
    WriteFileBytes(app / "Option.ini",
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                       "\r\nStatusPort=" + std::to_string(statusPort) +
                       "\r\nWriteLog=1\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n");
  });
  if (!started) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  const uint16_t port = *started;
  bool failed = TimedJob(port, kIssueCard) < 0;  // a written card for the reads

  // 1. ReadCard p50 with and without scraping, alternately.
  std::vector<double> plain;
  std::vector<double> scraped;
  std::atomic<int> scrapes{0};
  std::atomic<bool> scrapeFailed{false};
  for (int round = 0; round < options.Rounds * 2; ++round) {
    const bool scrape = round % 2 == 1;
    std::atomic<bool> stop{false};
    std::thread scraper;
    if (scrape) {
      scraper = std::thread([&] {
        while (!stop.load()) {
          if (TimedGet(statusPort, "/metrics") < 0) scrapeFailed = true;
          ++scrapes;
          std::this_thread::sleep_for(100ms);
        }
      });
    }
    const auto roundEnd = Clock::now() + options.RoundTime;
    while (Clock::now() < roundEnd) {
      const double us = TimedJob(port, kReadCard);
      failed = failed || us < 0;
      (scrape ? scraped : plain).push_back(us);
    }
    stop = true;
    if (scraper.joinable()) scraper.join();
  }
  failed = failed || scrapeFailed.load();
  const double plainP50 = Percentile(plain, 0.5);
  const double scrapedP50 = Percentile(scraped, 0.5);
  std::printf("ReadCard p50, no scraping:            %8.0f us (%zu jobs)\n", plainP50,
              plain.size());
  std::printf("ReadCard p50, /metrics every 100 ms:  %8.0f us (%zu jobs, %d scrapes)\n", scrapedP50,
              scraped.size(), scrapes.load());
  std::printf("ratio (target <= 1.05):               %8.3f\n",
              plainP50 > 0 ? scrapedP50 / plainP50 : 0.0);

  // 2. Answers while an issue waits for a slow encoder.
  const int delayMs = options.Smoke ? 500 : 3000;
  const std::string sim =
      (app / "veskcom-sim").string() + " delay " + std::to_string(delayMs) + " >/dev/null";
  failed = failed || std::system(sim.c_str()) != 0;
  auto slowJob = std::async(std::launch::async, [&] { return TimedJob(port, kIssueCard); });
  std::this_thread::sleep_for(100ms);  // the job is at the encoder
  std::vector<double> metrics;
  std::vector<double> health;
  const auto until = Clock::now() + std::chrono::milliseconds(delayMs / 2);
  while (Clock::now() < until) {
    metrics.push_back(TimedGet(statusPort, "/metrics"));
    health.push_back(TimedGet(statusPort, "/health"));
  }
  const bool jobStillRunning = slowJob.wait_for(0s) != std::future_status::ready;
  const double slowUs = slowJob.get();
  failed = failed || slowUs < 0 ||
           std::any_of(metrics.begin(), metrics.end(), [](double v) { return v < 0; }) ||
           std::any_of(health.begin(), health.end(), [](double v) { return v < 0; });
  std::printf("during a %d ms encoder call (still running after the requests: %s):\n", delayMs,
              jobStillRunning ? "yes" : "no");
  std::printf("  /metrics p50 %6.0f us, max %6.0f us (%zu requests)\n", Percentile(metrics, 0.5),
              Percentile(metrics, 1.0), metrics.size());
  std::printf("  /health  p50 %6.0f us, max %6.0f us (%zu requests)\n", Percentile(health, 0.5),
              Percentile(health, 1.0), health.size());
  (void)std::system(((app / "veskcom-sim").string() + " delay 0 >/dev/null").c_str());

  const std::optional<int> status = server.Signal(SIGTERM);
  const bool clean = status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
  if (failed || !clean) std::fprintf(stderr, "something did not work\n");
  return failed || !clean ? 1 : 0;
}

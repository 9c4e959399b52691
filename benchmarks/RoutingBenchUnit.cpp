#include "benchmarks/RoutingBenchUnit.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "benchmarks/PartCostUnit.h"
#include "common/ClockUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "tools/FiasPmsUnit.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A slow encoder's card takes 300 ms: a new card is two library calls (the
// write and its read-back), each made to wait half of it.
constexpr int kSlowCardMs = 300;
constexpr int kSlowCallMs = kSlowCardMs / 2;
constexpr int kSlowCoders = 4;

// One VeskDoorLock in a folder of its own whose FIAS link listens on FiasPort.
struct TDesk {
  TTempDir App;
  vesk_testing::TServerProcess Server;
  uint16_t FiasPort = 0;
};

// Starts `desk` with the record switches on, its simulated encoder waiting
// `delayMs` before every call and, when not empty, `keyCoders` as its
// KeyCoders.csv. True once its link listens.
bool StartDesk(TDesk* desk, int delayMs, const std::string& keyCoders) {
  vesk_testing::InstallPrograms(desk->App.Path());
  if (delayMs > 0) {
    const std::string command =
        (desk->App / "veskcom-sim").string() + " delay " + std::to_string(delayMs) + " >/dev/null";
    if (std::system(command.c_str()) != 0) return false;
  }
  if (!keyCoders.empty()) WriteFileBytes(desk->App / "KeyCoders.csv", keyCoders);
  const std::optional<uint16_t> xml =
      desk->Server.StartOnFreePort(desk->App.Path(), [&](uint16_t p) {
        do {
          desk->FiasPort = vesk_testing::FreePort();
        } while (desk->FiasPort == p);
        WriteFileBytes(desk->App / "Option.ini",
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                           "\r\nWriteLog=1\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                           "UseNativeDoorlockDb=1\r\nPortName=COM1\r\n[FiasLink]\r\nMode=listen\r\n"
                           "Port=" +
                           std::to_string(desk->FiasPort) + "\r\n");
      });
  if (!xml) return false;
  for (int i = 0; i < 500; ++i) {
    if (vesk_testing::ListensOn(desk->Server.Pid(), desk->FiasPort)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

bool StopDesk(TDesk* desk) {
  const std::optional<int> status = desk->Server.Signal(SIGTERM);
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

bool Link(TFiasPms* pms, const TDesk& desk) {
  return pms->Connect("127.0.0.1", std::to_string(desk.FiasPort), 10s) ==
             TFiasPms::TOutcome::kDone &&
         pms->Handshake(false, 10s) == TFiasPms::TOutcome::kDone;
}

// A new card for a room of its own, on coder `kc`.
std::string KeyRequest(const std::string& kc, int serial) {
  static const std::string departure = FormatFiasDate(SystemClock().Now() + 2);
  return "KR|KC" + kc + "|KTN|RN" + std::to_string(1000 + serial % 100) + "|WSBENCH|GD" +
         departure + "|G#B" + std::to_string(serial) + "|GN张三|";
}

bool AnsweredOk(const std::optional<std::string>& answer) {
  return answer && answer->starts_with("KA|ASOK|");
}

// Sends KRs for each of `coders` at once and waits for all their answers,
// which may come in any order; true when each came OK.
bool AskAtOnce(TFiasPms* pms, const std::vector<std::string>& coders, int* serial) {
  for (const std::string& kc : coders) {
    if (pms->Send(KeyRequest(kc, ++*serial)) != TFiasPms::TOutcome::kDone) return false;
  }
  std::set<std::string> answered;
  for (size_t i = 0; i < coders.size(); ++i) {
    const std::optional<std::string> answer = pms->NextOfType("KA", 20s);
    if (!AnsweredOk(answer)) return false;
    const size_t at = answer->find("|KC");
    answered.insert(answer->substr(at + 3, answer->find('|', at + 1) - at - 3));
  }
  return answered.size() == coders.size();
}

// Until every coder of the routing desk answers OK (its desk link is up).
bool WaitForCoders(TFiasPms* pms, const std::vector<std::string>& coders, int* serial) {
  const auto deadline = Clock::now() + 20s;
  for (const std::string& kc : coders) {
    while (true) {
      if (pms->Send(KeyRequest(kc, ++*serial)) != TFiasPms::TOutcome::kDone) return false;
      if (AnsweredOk(pms->NextOfType("KA", 20s))) break;
      if (Clock::now() > deadline) return false;
      std::this_thread::sleep_for(200ms);
    }
  }
  return true;
}

std::string Row(const std::string& kc, const TDesk& desk) {
  return kc + ",127.0.0.1:" + std::to_string(desk.FiasPort) + ",,\r\n";
}

}  // namespace

bool MeasureRouting(bool smoke) {
  std::printf("\nrouting desk (each pair measured alternately in this run):\n");
  // Two desks alike: one reached through the routing desk, one straight (a
  // PMS of its own on a desk would take that desk's link from the routing
  // desk). Four more whose encoders take 300 ms per card.
  TDesk routed;
  TDesk direct;
  std::vector<std::unique_ptr<TDesk>> slow;
  bool ok = StartDesk(&routed, 0, "") && StartDesk(&direct, 0, "");
  std::string table = "KeyCoder,Desk,Workstations,Name\r\n";
  std::vector<std::string> slowCoders;
  for (int i = 0; ok && i < kSlowCoders; ++i) {
    slow.push_back(std::make_unique<TDesk>());
    ok = StartDesk(slow.back().get(), kSlowCallMs, "");
    slowCoders.push_back("S" + std::to_string(i + 1));
    table += Row(slowCoders.back(), *slow.back());
  }
  table += Row("2", routed);
  TDesk router;
  ok = ok && StartDesk(&router, 0, table);
  TFiasPms toRouter;
  TFiasPms toDirect;
  int serial = 0;
  std::vector<std::string> everyCoder = slowCoders;
  everyCoder.push_back("2");
  if (!ok || !Link(&toRouter, router) || !Link(&toDirect, direct) ||
      !WaitForCoders(&toRouter, everyCoder, &serial)) {
    std::printf("  the desks or their links did not come up (%s %s)\n", toRouter.Error().c_str(),
                toDirect.Error().c_str());
    return false;
  }

  const int rounds = smoke ? 5 : 60;
  const TPairedP50 hop = MeasurePaired(
      rounds, [&] { return AskAtOnce(&toRouter, {"2"}, &serial); },
      [&] { return AskAtOnce(&toDirect, {"2"}, &serial); });
  std::printf(
      "  FIAS KR -> KA p50 through the routing desk / straight to a desk (new card, both record "
      "switches, %d pairs): %.0f / %.0f us, %+.2f ms (target <= +1 ms)\n",
      rounds, hop.FirstUs, hop.SecondUs, (hop.FirstUs - hop.SecondUs) / 1000.0);

  const int slowRounds = smoke ? 1 : 10;
  const TPairedP50 parallel = MeasurePaired(
      slowRounds, [&] { return AskAtOnce(&toRouter, slowCoders, &serial); },
      [&] { return AskAtOnce(&toRouter, {slowCoders.front()}, &serial); });
  std::printf(
      "  %d coders whose encoders take %d ms per card, one KR to each at once / one KR to one "
      "coder (p50, %d pairs): %.0f / %.0f ms = %.2f (target <= 1.3; well under 2 x %d ms)\n",
      kSlowCoders, kSlowCardMs, slowRounds, parallel.FirstUs / 1000.0, parallel.SecondUs / 1000.0,
      parallel.FirstUs / parallel.SecondUs, kSlowCardMs);

  bool stopped = StopDesk(&router);
  for (TDesk* desk : {&routed, &direct}) stopped = StopDesk(desk) && stopped;
  for (const std::unique_ptr<TDesk>& desk : slow) stopped = StopDesk(desk.get()) && stopped;
  std::printf("  desks stopped with SIGTERM: %s\n", stopped ? "exit 0" : "NOT all exit 0");
  return hop.AllOk && parallel.AllOk && stopped;
}

// Crash safety of the built VeskDoorLock: several PMS clients issue cards in
// parallel with SaveDoorlockRecord=1 and UseNativeDoorlockDb=1 while the
// server is killed with SIGKILL at a random moment, round after round on the
// same folder. After each kill the folder must hold everything that was
// promised: an Option.ini that parses with every key it held, an issue counter
// that never went back, a Client.db that passes its integrity check, and a
// T_IssueCardRecord row for every issue that was answered "200".
#include <atomic>
#include <csignal>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "settings/ProfileFileUnit.h"
#include "simulator/SimStateUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

constexpr int kRounds = 6;
constexpr int kClients = 4;
// Issues per round at most, so that one round never gives out a full cycle of
// the 63 issue numbers and the counter's advance can be checked exactly.
constexpr int kIssuesPerRound = 40;
constexpr int kIssueNumberModulus = 63;

std::string IssueRequest(const std::string& registerId, int client) {
  return "<DoorRequest type=\"IssueCard\"><Id/><RegisterId>" + registerId +
         "</RegisterId><BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>" +
         std::to_string(2001 + client) +
         "</RoomNo><GuestName>张三</GuestName><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
         "<OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy>"
         "</DoorRequest>";
}

// What the simulated encoder saw: the last card written and how many writes.
struct TEncoderView {
  int Serial = -1;   // SerialInHour of the last write, -1 before any
  std::string Hour;  // its hour ("hh" of its TimeText yymmddhh)
  int64_t Writes = 0;
};

TEncoderView ReadEncoder(const TTempDir& app) {
  TEncoderView view;
  const TSimState state = ParseSimState(ReadFileBytes(app / "veskcom-sim.state"));
  if (state.LastWrite) {
    view.Serial = state.LastWrite->SerialInHour;
    view.Hour = state.LastWrite->TimeText.substr(6, 2);
  }
  view.Writes = ParseSimCounts(ReadFileBytes(app / "veskcom-sim.state.calls"))
                    .Calls[static_cast<size_t>(TSimFunction::kWrite)];
  return view;
}

std::string QueryOne(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  std::string value;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW && sqlite3_column_text(stmt, 0) != nullptr) {
    value = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  return value;
}

std::set<std::string> RecordedRegisterIds(sqlite3* db) {
  std::set<std::string> ids;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "select RegisterId from T_IssueCardRecord", -1, &stmt, nullptr) ==
      SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      ids.insert(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    }
  }
  sqlite3_finalize(stmt);
  return ids;
}

TEST(CrashSafetyE2ETest, SigkillDuringAnIssueStormLosesNothingThatWasPromised) {
  TTempDir app;
  InstallPrograms(app.Path());
  // Keys of both sections, a comment and a foreign section: all must survive.
  const auto writeOptions = [&](uint16_t port) {
    WriteFileBytes(app / "Option.ini",
                   "; front desk 3\r\n[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                       "\r\nWriteLog=1\r\n[DoorlockOption]\r\nPortName=COM1\r\n"
                       "SaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n"
                       "DelayMinutes=0\r\n[Other]\r\nKeep=me\r\n");
  };
  uint16_t port = 0;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> killAfterMs(30, 700);
  std::set<std::string> answered;  // RegisterIds of every issue answered "200"
  TEncoderView before = ReadEncoder(app);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TServerProcess server;
    if (round == 0) {
      // The first start chooses the port that every round then uses.
      const std::optional<uint16_t> chosen = server.StartOnFreePort(app.Path(), writeOptions);
      ASSERT_TRUE(chosen.has_value()) << "the server did not start";
      port = *chosen;
    } else {
      ASSERT_TRUE(server.Start(app.Path(), port)) << "the server did not start";
    }
    const std::string portText = std::to_string(port);

    std::atomic<int> issued{0};
    std::mutex mu;
    std::vector<std::string> answeredThisRound;  // Guarded by mu.
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int seq = 0; issued.fetch_add(1) < kIssuesPerRound; ++seq) {
          const std::string id =
              "K" + std::to_string(round) + "-" + std::to_string(c) + "-" + std::to_string(seq);
          TPmsClient client(port);
          if (!client.Connected() || !client.Send(IssueRequest(id, c) + std::string(1, '\0'))) {
            return;  // the server is gone
          }
          const std::string answer = client.Receive(1, 10s);
          if (answer.find("<ResultCode>200</ResultCode>") == std::string::npos) return;
          std::scoped_lock lock(mu);
          answeredThisRound.push_back(id);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
    server.Kill();  // SIGKILL, whatever the server is doing
    for (std::thread& t : clients) t.join();
    answered.insert(answeredThisRound.begin(), answeredThisRound.end());

    // Option.ini: whole, every key it held, the counter saved.
    const std::string ini = ReadFileBytes(app / "Option.ini");
    const TProfileData data = TProfileData::Parse(ini);
    EXPECT_EQ(data.Find("SysOption", "DoorlockPortNo"), portText) << ini;
    EXPECT_EQ(data.Find("SysOption", "WriteLog"), "1");
    EXPECT_EQ(data.Find("DoorlockOption", "PortName"), "COM1");
    EXPECT_EQ(data.Find("DoorlockOption", "SaveDoorlockRecord"), "1");
    EXPECT_EQ(data.Find("DoorlockOption", "UseNativeDoorlockDb"), "1");
    EXPECT_EQ(data.Find("DoorlockOption", "DelayMinutes"), "0");
    EXPECT_EQ(data.Find("Other", "Keep"), "me");
    EXPECT_EQ(ini.rfind("; front desk 3\r\n", 0), 0u) << ini;

    // The counter is saved before the encoder is touched, so the saved number
    // is the last one written to a card, or the one after it when the kill
    // came between the save and the write. Anything else went back (a card
    // number would be given out twice) or jumped.
    const TEncoderView after = ReadEncoder(app);
    if (after.Serial >= 0) {
      const auto savedXH = data.Find("DoorLockOption", "CurrentXH");
      const auto savedHour = data.Find("DoorLockOption", "Currenthour");
      ASSERT_TRUE(savedXH && savedHour) << ini;
      const int saved = std::stoi(*savedXH);
      if (*savedHour == after.Hour) {
        EXPECT_TRUE(saved == after.Serial || saved == (after.Serial + 1) % kIssueNumberModulus)
            << "saved " << saved << ", last written " << after.Serial;
      } else {
        // Killed between the first save of a new hour and its write.
        EXPECT_EQ(saved, 1) << "hour " << *savedHour << " saved, " << after.Hour << " written";
      }
      // Every write of this round took a new number: the counter moved on at
      // least once per write. The simulator counts a call and records its
      // write in two steps, and a kill between the counter save and the write
      // skips a number, so the advance may differ from the count by one or two
      // either way; a reused number would show as far fewer steps than writes.
      if (before.Serial >= 0 && before.Hour == after.Hour) {
        const int64_t writes = after.Writes - before.Writes;
        const int64_t steps =
            ((after.Serial - before.Serial) % kIssueNumberModulus + kIssueNumberModulus) %
            kIssueNumberModulus;
        if (writes > 1) {
          EXPECT_GE(steps, writes - 1) << steps << " steps for " << writes << " writes";
          EXPECT_LE(steps, writes + 2) << steps << " steps for " << writes << " writes";
        }
      }
    }
    before = after;

    // Client.db: intact, and a record for every "200".
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2((app / "Client.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr),
              SQLITE_OK);
    EXPECT_EQ(QueryOne(db, "pragma integrity_check"), "ok");
    const std::set<std::string> recorded = RecordedRegisterIds(db);
    sqlite3_close(db);
    for (const std::string& id : answeredThisRound) {
      EXPECT_EQ(recorded.count(id), 1u) << "no record for issue " << id << " answered 200";
    }
  }
  // The storm did issue cards; a run where every kill came first proves little.
  EXPECT_GT(answered.size(), 0u);
}

}  // namespace

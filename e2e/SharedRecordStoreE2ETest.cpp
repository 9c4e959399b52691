// End to end, two front desks: two VeskDoorLock interfaces, each in its own
// application folder with its own simulated encoder and its own port, sharing
// one record store on a PostgreSQL server named by RecordStore in their
// Option.ini. A new card at desk 1 and a copy card for the same room at desk 2
// carry the same start time.
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/DateTimeUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "records/testing/PostgresClusterUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

const std::string kNul(1, '\0');

std::string IssueRequest(const std::string& registerId, bool isCopy) {
  return "<DoorRequest type=\"IssueCard\"><F0/><RegisterId>" + registerId +
         "</RegisterId><BuildingCode>01</BuildingCode><FloorCode>02</FloorCode>"
         "<RoomNo>0305</RoomNo><GuestName>张三</GuestName><InDate>2024-05-01</InDate>"
         "<InTime>14:00:00</InTime><OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime>"
         "<IsCopy>" +
         std::string(isCopy ? "1" : "0") + "</IsCopy></DoorRequest>";
}

// One desk: an application folder and its running interface.
struct TDesk {
  TTempDir App;
  uint16_t Port = 0;
  TServerProcess Server;

  bool Start(const std::string& recordStore) {
    InstallPrograms(App.Path());
    const std::optional<uint16_t> port = Server.StartOnFreePort(App.Path(), [&](uint16_t p) {
      WriteFileBytes(App / "Option.ini",
                     "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                         "\r\n[DoorlockOption]\r\nUseNativeDoorlockDb=1\r\nSaveDoorlockRecord=1\r\n"
                         "RecordStore=" +
                         recordStore + "\r\n");
    });
    Port = port.value_or(0);
    return port.has_value();
  }

  std::string Issue(const std::string& registerId, bool isCopy) {
    TPmsClient client(Port);
    EXPECT_TRUE(client.Connected());
    client.Send(IssueRequest(registerId, isCopy) + kNul);
    return client.Receive();
  }

  int Stop() {
    const auto status = Server.Signal(SIGTERM);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  // The time text of the last card the desk's encoder wrote.
  std::string LastCardTimeText() const {
    const std::string state = ReadFileBytes(App / "veskcom-sim.state");
    const std::string key = "last_write.TimeText=";
    const size_t at = state.find(key);
    if (at == std::string::npos) return "";
    return state.substr(at + key.size(), state.find('\n', at) - at - key.size());
  }
};

TEST(SharedRecordStoreE2ETest, ACopyCardAtDesk2CarriesTheStartTimeOfTheNewCardAtDesk1) {
  VESK_NEED_POSTGRES(cluster);
  const std::string store = cluster.NewDatabase();
  TDesk desk1;
  TDesk desk2;
  ASSERT_TRUE(desk1.Start(store)) << "desk 1 did not start";
  ASSERT_TRUE(desk2.Start(store)) << "desk 2 did not start";

  const std::string ok = "<ResultCode>200</ResultCode><ResultMessage>发卡成功</ResultMessage>";
  EXPECT_NE(desk1.Issue("NEW", false).find(ok), std::string::npos);
  // A fresh start time at desk 2 would now differ from desk 1's.
  std::this_thread::sleep_for(1100ms);
  EXPECT_NE(desk2.Issue("COPY", true).find(ok), std::string::npos);
  EXPECT_EQ(desk1.Stop(), 0);
  EXPECT_EQ(desk2.Stop(), 0);

  const TPgRows records = PgQuery(
      store,
      "select RegisterId, IsCopy, LastCheckInTime, RoomNo from T_IssueCardRecord order by ctid");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0], "NEW");
  EXPECT_EQ(records[0][1], "0");
  EXPECT_EQ(records[1][0], "COPY");
  EXPECT_EQ(records[1][1], "1");
  ASSERT_TRUE(records[0][2].has_value());
  EXPECT_EQ(records[1][2], records[0][2]);  // the same double, printed the same
  EXPECT_EQ(records[1][3], "01020305");
  const TPgRows room = PgQuery(store, "select RoomNo, LastCheckInTime from T_Room");
  ASSERT_EQ(room.size(), 1u);
  EXPECT_EQ(room[0][0], "01020305");
  EXPECT_EQ(room[0][1], records[0][2]);

  // Both cards were written with that start.
  const TDateTime start = std::stod(*records[0][2]);
  EXPECT_EQ(desk1.LastCardTimeText(), FormatDateTime("yymmddhh", start));
  EXPECT_EQ(desk2.LastCardTimeText(), FormatDateTime("yymmddhh", start));
  // Neither desk fell back to a file of its own.
  EXPECT_FALSE(std::filesystem::exists(desk1.App / "Client.db"));
  EXPECT_FALSE(std::filesystem::exists(desk2.App / "Client.db"));
}

}  // namespace

// The built VeskDoorLock under a stand-in service manager: a notify socket of
// the test's own as NOTIFY_SOCKET and a 2 s watchdog. The server says
// READY=1 and its status line once it listens, pings every second, sends a new
// line after a card job, and on SIGTERM says STOPPING=1 and exits 0.
#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "monitor/testing/NotifySocketUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

const std::string kNul(1, '\0');
const std::string kIssueCard =
    "<DoorRequest type=\"IssueCard\"><Id/><RegisterId>S-1</RegisterId><BuildingCode>01"
    "</BuildingCode><FloorCode>02</FloorCode><RoomNo>0305</RoomNo><GuestName>张三</GuestName>"
    "<InDate>2024-05-01</InDate><InTime>14:00:00</InTime><OutDate>2024-05-03</OutDate>"
    "<OutTime>12:00:00</OutTime><IsCopy>0</IsCopy></DoorRequest>";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

size_t CountOf(const std::vector<std::string>& messages, const std::string& message) {
  size_t n = 0;
  for (const std::string& m : messages) n += m == message;
  return n;
}

TEST(ServiceSupervisionE2ETest, NotifiesReadyStatusWatchdogAJobAndStopping) {
  TTempDir app;
  InstallPrograms(app.Path());
  TNotifySocket manager;
  TServerProcess server;
  const std::optional<uint16_t> port = server.StartOnFreePort(
      app.Path(),
      [&app](uint16_t p) {
        WriteFileBytes(app / "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                                               "\r\n[DoorlockOption]\r\nPortName=COM1\r\n");
      },
      {"NOTIFY_SOCKET=" + manager.Path(), "WATCHDOG_USEC=2000000", "WATCHDOG_PID"});
  ASSERT_TRUE(port.has_value()) << "the server did not start";
  const std::string serving = "STATUS=XML 监听：端口 " + std::to_string(*port) + "；";

  // READY=1, then the line of a listener that serves (a start undone on a
  // taken port may have said its own first).
  std::vector<std::string> got = manager.ReceiveUntil(
      [&serving](const std::string& m) { return StartsWith(m, serving); }, 20s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), serving + "串口：已打开；最近作业：无");
  const size_t ready =
      static_cast<size_t>(std::find(got.begin(), got.end(), std::string("READY=1")) - got.begin());
  EXPECT_LT(ready, got.size() - 1) << "no READY=1 before the status line";

  // Pings every second while the loop turns: three more come, well within 6 s.
  got = manager.ReceiveUntil(
      [n = 0](const std::string& m) mutable { return (n += m == "WATCHDOG=1") == 3; }, 6s);
  EXPECT_EQ(CountOf(got, "WATCHDOG=1"), 3u);

  // A card job: the line says so, at once rather than on the next refresh.
  {
    TPmsClient client(*port);
    ASSERT_TRUE(client.Connected());
    ASSERT_TRUE(client.Send(kIssueCard + kNul));
    ASSERT_NE(client.Receive().find("<ResultCode>200</ResultCode>"), std::string::npos);
  }
  const std::string afterJob = serving + "串口：已打开；最近作业：XML 发卡成功，刚刚";
  got = manager.ReceiveUntil([&afterJob](const std::string& m) { return m == afterJob; }, 3s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), afterJob);

  const std::optional<int> status = server.Signal(SIGTERM);
  ASSERT_TRUE(status.has_value()) << "no exit after SIGTERM";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
  got = manager.ReceiveUntil([](const std::string& m) { return m == "STOPPING=1"; }, 2s);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "STOPPING=1");
  // Nothing after it: the pings end with the event loop.
  EXPECT_EQ(manager.Receive(200ms), "");
}

}  // namespace

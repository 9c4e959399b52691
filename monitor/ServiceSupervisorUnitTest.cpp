// The supervisor on a Qt event loop against a notify socket of the test's
// own: READY=1 and the status line, pings at half the watchdog interval while
// the loop turns, a new line when a report from another thread changes it,
// STOPPING=1 and then silence; and nothing at all without NOTIFY_SOCKET.
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "monitor/DeskStateUnit.h"
#include "monitor/ServiceSupervisorUnit.h"
#include "monitor/testing/NotifySocketUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

QCoreApplication& Application() {
  static int argc = 1;
  static char name[] = "monitor_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication application(argc, argv);
  return application;
}

// Turns the event loop for `time`.
void RunLoop(std::chrono::milliseconds time) {
  QEventLoop loop;
  QTimer::singleShot(time, &loop, &QEventLoop::quit);
  loop.exec();
}

std::vector<std::string> Drain(TNotifySocket& manager) {
  return manager.ReceiveUntil([](const std::string&) { return false; }, 200ms);
}

size_t CountOf(const std::vector<std::string>& messages, const std::string& message) {
  return static_cast<size_t>(std::count(messages.begin(), messages.end(), message));
}

TEST(ServiceSupervisorTest, NotifiesReadyStatusWatchdogAndStopping) {
  Application();
  TNotifySocket manager;
  const TScopedEnv socket("NOTIFY_SOCKET", manager.Path());
  const TScopedEnv usec("WATCHDOG_USEC", "200000");
  const TScopedEnv pid("WATCHDOG_PID", std::to_string(getpid()));
  TDeskState desk;
  desk.ReportListenerServing(8886);
  bool portOpen = true;
  TServiceSupervisor supervisor(&desk, [&portOpen] { return std::optional<bool>(portOpen); });
  ASSERT_TRUE(supervisor.Enabled());

  // Nothing before start-up is over.
  RunLoop(250ms);
  EXPECT_EQ(manager.Receive(50ms), "");

  supervisor.Ready();
  RunLoop(550ms);
  std::vector<std::string> got = Drain(manager);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0], "READY=1");
  EXPECT_EQ(CountOf(got, "STATUS=XML 监听：端口 8886；串口：已打开；最近作业：无"), 1u);
  // One with READY=1, then every 100 ms (a loaded machine may miss a few).
  EXPECT_GE(CountOf(got, "WATCHDOG=1"), 3u);

  // A job on another thread: the line is sent again, at once, and only once.
  std::thread([&desk] {
    desk.CardJobEnded(
        {.FrontEnd = TCardJobFrontEnd::kXml, .Kind = TCardJobKind::kIssue, .Done = true});
  }).join();
  RunLoop(150ms);
  got = Drain(manager);
  EXPECT_EQ(CountOf(got, "STATUS=XML 监听：端口 8886；串口：已打开；最近作业：XML 发卡成功，刚刚"),
            1u);
  EXPECT_EQ(got.size(), CountOf(got, "WATCHDOG=1") + 1);

  // The port is sampled each time the line is made.
  portOpen = false;
  desk.ReportListenerServing(8887);
  RunLoop(150ms);
  got = Drain(manager);
  EXPECT_EQ(CountOf(got, "STATUS=XML 监听：端口 8887；串口：未打开；最近作业：XML 发卡成功，刚刚"),
            1u);

  supervisor.BeginStop();
  supervisor.BeginStop();
  EXPECT_EQ(manager.Receive(1s), "STOPPING=1");
  desk.ReportListenerFailed("gone");
  RunLoop(350ms);
  EXPECT_EQ(manager.Receive(50ms), "");
}

TEST(ServiceSupervisorTest, WithoutANotifySocketDoesNothingAtAll) {
  Application();
  TNotifySocket manager;
  const TScopedEnv socket("NOTIFY_SOCKET", std::nullopt);
  const TScopedEnv usec("WATCHDOG_USEC", "200000");
  TDeskState desk;
  int samples = 0;
  TServiceSupervisor supervisor(&desk, [&samples] {
    ++samples;
    return std::optional<bool>(true);
  });
  EXPECT_FALSE(supervisor.Enabled());
  supervisor.Ready();
  desk.ReportListenerServing(8886);
  supervisor.Refresh();
  RunLoop(300ms);
  supervisor.BeginStop();
  EXPECT_EQ(samples, 0);
  EXPECT_EQ(manager.Receive(50ms), "");
}

}  // namespace

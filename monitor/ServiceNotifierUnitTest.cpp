// The notify messages as a service manager receives them, on a datagram
// socket of the test's own set as NOTIFY_SOCKET; and nothing without it.
#include <chrono>
#include <optional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "monitor/ServiceNotifierUnit.h"
#include "monitor/testing/NotifySocketUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

TEST(ServiceNotifierTest, SendsEachMessageAsOneDatagram) {
  TNotifySocket manager;
  const TScopedEnv socket("NOTIFY_SOCKET", manager.Path());
  // Built only after the socket exists and the variable is set, because the constructor reads the
  // environment once.
  TServiceNotifier notifier;
  ASSERT_TRUE(notifier.Enabled());
  EXPECT_TRUE(notifier.Ready().IsOk());
  EXPECT_EQ(manager.Receive(2s), "READY=1");
  EXPECT_TRUE(notifier.Status("XML 监听：端口 8886；串口：已打开").IsOk());
  EXPECT_EQ(manager.Receive(2s), "STATUS=XML 监听：端口 8886；串口：已打开");
  // A line break would start another assignment: it becomes a blank.
  EXPECT_TRUE(notifier.Status("one\ntwo\r\nthree").IsOk());
  // Two blanks before "three": CR and LF are replaced one by one, not as a pair.
  EXPECT_EQ(manager.Receive(2s), "STATUS=one two  three");
  EXPECT_TRUE(notifier.Watchdog().IsOk());
  EXPECT_EQ(manager.Receive(2s), "WATCHDOG=1");
  EXPECT_TRUE(notifier.Stopping().IsOk());
  EXPECT_EQ(manager.Receive(2s), "STOPPING=1");
  // Five calls, five datagrams read above; an empty text here means that nothing more came within
  // 100 ms.
  EXPECT_EQ(manager.Receive(100ms), "");
}

TEST(ServiceNotifierTest, AManagerThatIsGoneIsAFailureNotACrash) {
  std::string path;
  {
    // The inner scope ends the socket but keeps its path, so the variable names a place where
    // nobody listens any more.
    TNotifySocket gone;
    path = gone.Path();
  }
  const TScopedEnv socket("NOTIFY_SOCKET", path);
  TServiceNotifier notifier;
  // The notifier still counts as enabled, since that depends on the variable alone. The failure
  // first shows in Send, when sd_notify returns a negative value.
  EXPECT_FALSE(notifier.Ready().IsOk());
}

TEST(ServiceNotifierTest, TheWatchdogIntervalIsTheManagersForThisProcessOnly) {
  TNotifySocket manager;
  const TScopedEnv socket("NOTIFY_SOCKET", manager.Path());
  struct TCase {
    const char* Name;
    std::optional<std::string> Usec;
    std::optional<std::string> Pid;
    std::optional<std::chrono::microseconds> Interval;
  };
  // 2000000 microseconds are 2 s. The PID of another process makes sd_watchdog_enabled return 0
  // and "soon" makes it return a negative value; both leave the interval empty.
  const TCase cases[] = {
      {"no watchdog", std::nullopt, std::nullopt, std::nullopt},
      {"for any process", "2000000", std::nullopt, 2s},
      {"for this process", "30000000", std::to_string(getpid()), 30s},
      {"for another process", "2000000", std::to_string(getpid() + 1), std::nullopt},
      {"unreadable", "soon", std::nullopt, std::nullopt},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    const TScopedEnv usec("WATCHDOG_USEC", c.Usec);
    const TScopedEnv pid("WATCHDOG_PID", c.Pid);
    // Each case needs a new notifier, as the settings are not read again later.
    EXPECT_EQ(TServiceNotifier().WatchdogInterval(), c.Interval);
  }
}

TEST(ServiceNotifierTest, WithoutANotifySocketNothingIsSent) {
  TNotifySocket manager;
  const TScopedEnv socket("NOTIFY_SOCKET", std::nullopt);
  // Set on purpose: the interval must stay empty even though a watchdog is configured.
  const TScopedEnv usec("WATCHDOG_USEC", "2000000");
  TServiceNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_EQ(notifier.WatchdogInterval(), std::nullopt);
  EXPECT_TRUE(notifier.Ready().IsOk());
  EXPECT_TRUE(notifier.Status("x").IsOk());
  EXPECT_TRUE(notifier.Watchdog().IsOk());
  EXPECT_TRUE(notifier.Stopping().IsOk());
  EXPECT_EQ(manager.Receive(100ms), "");
}

}  // namespace

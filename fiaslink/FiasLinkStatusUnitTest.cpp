// The status text: exact texts, one log line and one display call per change.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fiaslink/FiasLinkStatusUnit.h"

namespace {

// Feeds in repeats as well as real changes, then detaches the display to show that the two sinks
// are independent.
TEST(FiasLinkStatusTest, EachChangeIsSaidOnceInTheLogAndOnTheDisplay) {
  std::vector<std::string> logged;
  std::vector<std::string> shown;
  TFiasLinkStatus status([&](std::string_view t) { logged.emplace_back(t); },
                         [&](std::string_view t) { shown.emplace_back(t); });
  EXPECT_EQ(status.Current(), TFiasLinkStatusKind::kNone);
  // Seven calls, two of which repeat the state before them (the second Waiting and the second
  // Reconnecting), so five texts are expected. Connected is said twice because Reconnecting lies
  // between.
  for (const TFiasLinkStatusKind kind :
       {TFiasLinkStatusKind::kWaiting, TFiasLinkStatusKind::kWaiting,
        TFiasLinkStatusKind::kConnected, TFiasLinkStatusKind::kReconnecting,
        TFiasLinkStatusKind::kReconnecting, TFiasLinkStatusKind::kConnected,
        TFiasLinkStatusKind::kDisconnected}) {
    status.Set(kind);
  }
  const std::vector<std::string> expected = {"FIAS 链路：等待连接", "FIAS 链路：已连接",
                                             "FIAS 链路：正在重连", "FIAS 链路：已连接",
                                             "FIAS 链路：已断开"};
  EXPECT_EQ(logged, expected);
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(status.Current(), TFiasLinkStatusKind::kDisconnected);

  // A detached display hears nothing more; the log still does.
  status.SetDisplay({});
  // Waiting differs from the current Disconnected, so this is a real change that the log must
  // receive, while `shown` stays at five.
  status.Set(TFiasLinkStatusKind::kWaiting);
  EXPECT_EQ(shown.size(), expected.size());
  EXPECT_EQ(logged.back(), "FIAS 链路：等待连接");
}

}  // namespace

// The key coders' board: what its listener is told, and the status bar's
// text of a routing desk.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fiaslink/KeyCoderStatusUnit.h"

namespace {

TEST(KeyCoderStatusTest, TheListenerIsToldOfEveryChangeAndOfNothingElse) {
  TKeyCoderStatus board;
  std::vector<std::string> told;  // what the board looked like at each call
  board.SetChangeListener([&] {
    std::string seen = std::to_string(board.OnlineCount()) + "/" + std::to_string(board.Count());
    for (const TKeyCoderState& row : board.Snapshot()) {
      seen += " " + row.KeyCoder + ":" + std::to_string(row.Waiting) + "," +
              std::to_string(row.Forwarded) + "," + std::to_string(row.AnsweredRetry);
    }
    told.push_back(seen);
  });
  board.Add("1", "前台1", true);
  board.Add("2", "前台2", false);
  board.Add("2", "again", true);  // known already: no change
  board.SetOnline("2", false);    // offline already
  board.SetOnline("9", true);     // not a coder of the board
  board.SetOnline("2", true);
  board.SetWaiting("2", 0);  // unchanged
  board.SetWaiting("2", 3);
  board.CountForwarded("2");
  board.CountAnsweredRetry("1");
  board.CountForwarded("9");
  EXPECT_EQ(told, (std::vector<std::string>{
                      "1/1 1:0,0,0",
                      "1/2 1:0,0,0 2:0,0,0",
                      "2/2 1:0,0,0 2:0,0,0",
                      "2/2 1:0,0,0 2:3,0,0",
                      "2/2 1:0,0,0 2:3,1,0",
                      "2/2 1:0,0,1 2:3,1,0",
                  }));

  // A listener taken away is never called again; the board goes on.
  board.SetChangeListener({});
  board.SetOnline("2", false);
  EXPECT_EQ(told.size(), 6u);
  EXPECT_EQ(board.OnlineCount(), 1u);
}

TEST(KeyCoderStatusTest, TheStatusBarAddsTheCodersOnlineOnARoutingDesk) {
  TKeyCoderStatus four;
  four.Add("1", "前台1", true);
  four.Add("2", "前台2", false);
  four.Add("3", "", false);
  four.Add("4", "后台", false);
  four.SetOnline("2", true);
  four.SetOnline("4", true);
  TKeyCoderStatus none;
  const struct {
    std::string Link;
    const TKeyCoderStatus* Coders;
    std::string Text;
  } cases[] = {
      {"FIAS 链路：已连接", &four, "FIAS 链路：已连接；编码器 3/4 在线"},
      {"FIAS 链路：等待连接", &four, "FIAS 链路：等待连接；编码器 3/4 在线"},
      {"FIAS 链路：已断开", &four, "FIAS 链路：已断开；编码器 3/4 在线"},
      {"FIAS 链路：已连接", nullptr, "FIAS 链路：已连接"},  // no routing
      {"FIAS 链路：已连接", &none, "FIAS 链路：已连接"},
      {"", &four, ""},  // no link, nothing to show
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Link);
    EXPECT_EQ(FiasStatusBarText(c.Link, c.Coders), c.Text);
  }
  four.SetOnline("1", false);
  four.SetOnline("2", false);
  four.SetOnline("4", false);
  EXPECT_EQ(FiasStatusBarText("FIAS 链路：已连接", &four), "FIAS 链路：已连接；编码器 0/4 在线");
}

}  // namespace

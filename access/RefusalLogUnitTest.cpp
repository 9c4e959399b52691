#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/RefusalLogUnit.h"

namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says so.
class TManualClock : public TSteadyClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return now_; }
  void Advance(std::chrono::steady_clock::duration d) { now_ += d; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

constexpr uint32_t kPeerA = 0x7F000002;  // 127.0.0.2
constexpr uint32_t kPeerB = 0x7F000003;  // 127.0.0.3

class RefusalLogTest : public testing::Test {
 protected:
  TManualClock clock_;
  std::vector<std::string> lines_;
  TRefusalLog log_{[this](std::string_view line) { lines_.emplace_back(line); }, clock_};
};

TEST_F(RefusalLogTest, OneLinePerAddressAMinuteAndTheRestCounted) {
  log_.Refused(kPeerA, 8886, "该地址不在 AllowedPeers 之列");
  for (int i = 0; i < 59; ++i) {
    clock_.Advance(1s);  // up to 59 s after A's line
    log_.Refused(kPeerA, 8886, "该地址不在 AllowedPeers 之列");
  }
  log_.Refused(kPeerB, 9000, "该地址已有 2 个连接，达到 MaxConnectionsPerPeer 上限");
  EXPECT_EQ(lines_, (std::vector<std::string>{
                        "拒绝来自 127.0.0.2 的连接（端口 8886）：该地址不在 AllowedPeers 之列",
                        "拒绝来自 127.0.0.3 的连接（端口 9000）：该地址已有 2 个连接，达到 "
                        "MaxConnectionsPerPeer 上限",
                    }));
  // A minute after A's line: the count of the minute, then A's line again.
  clock_.Advance(1s);
  log_.Refused(kPeerA, 8886, "该地址不在 AllowedPeers 之列");
  ASSERT_EQ(lines_.size(), 4u);
  EXPECT_EQ(lines_[2],
            "另有 59 次被拒绝的连接未逐条记入日志（每个地址每分钟只记一行，每分钟至多记 60 行）");
  EXPECT_EQ(lines_[3], lines_[0]);
}

TEST_F(RefusalLogTest, SixtyLinesAMinuteInAllThenOneCountLine) {
  // A scan: a thousand addresses within one minute, each refused twice.
  for (uint32_t i = 0; i < 1000; ++i) {
    log_.Refused(0x0A000000 + i, 8886, "该地址不在 AllowedPeers 之列");
    log_.Refused(0x0A000000 + i, 8886, "该地址不在 AllowedPeers 之列");
    if (i % 20 == 19) clock_.Advance(1s);  // 50 s in all
  }
  ASSERT_EQ(lines_.size(), 60u);
  EXPECT_EQ(lines_.front(), "拒绝来自 10.0.0.0 的连接（端口 8886）：该地址不在 AllowedPeers 之列");
  EXPECT_EQ(lines_.back(), "拒绝来自 10.0.0.59 的连接（端口 8886）：该地址不在 AllowedPeers 之列");
  log_.Flush();
  ASSERT_EQ(lines_.size(), 61u);
  EXPECT_EQ(lines_.back(),
            "另有 1940 次被拒绝的连接未逐条记入日志（每个地址每分钟只记一行，每分钟至多记 60 "
            "行）");
  log_.Flush();  // nothing more to count
  EXPECT_EQ(lines_.size(), 61u);

  // The next minute begins with its own sixty lines; addresses logged in the
  // last minute still get none.
  clock_.Advance(10s);
  log_.Refused(0x0A000000 + 59, 8886, "该地址不在 AllowedPeers 之列");  // logged 58 s ago
  log_.Refused(0x0A000000 + 999, 8886, "该地址不在 AllowedPeers 之列");
  ASSERT_EQ(lines_.size(), 62u);
  EXPECT_EQ(lines_.back(), "拒绝来自 10.0.3.231 的连接（端口 8886）：该地址不在 AllowedPeers 之列");
}

TEST_F(RefusalLogTest, AnHourLongScanKeepsTheBookkeepingAndTheLogBounded) {
  // 100 new addresses a second for an hour: 360,000 refusals.
  size_t mostTracked = 0;
  uint32_t address = 0x0B000000;
  for (int second = 0; second < 3600; ++second) {
    for (int i = 0; i < 100; ++i) log_.Refused(address++, 8886, "该地址不在 AllowedPeers 之列");
    mostTracked = std::max(mostTracked, log_.TrackedPeers());
    clock_.Advance(1s);
  }
  log_.Flush();
  EXPECT_LE(mostTracked, 2u * TRefusalLog::kMaxLinesPerPeriod);
  // Sixty address lines and one count line per minute (the last one by Flush).
  EXPECT_EQ(lines_.size(), 60u * 61u);
  long long counted = 0;
  for (const std::string& line : lines_) {
    if (line.rfind("另有 ", 0) == 0)
      counted += std::stoll(line.substr(std::string("另有 ").size()));
  }
  EXPECT_EQ(counted, 360000 - 60 * 60);
}

TEST_F(RefusalLogTest, ASinkThatThrowsLosesOnlyItsLine) {
  int calls = 0;
  TRefusalLog log(
      [&](std::string_view) {
        ++calls;
        throw std::runtime_error("disk full");
      },
      clock_);
  EXPECT_NO_THROW(log.Refused(kPeerA, 8886, "x"));
  EXPECT_NO_THROW(log.Refused(kPeerB, 8886, "x"));
  EXPECT_EQ(calls, 2);
}

}  // namespace

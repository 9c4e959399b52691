// vesk-status without a server: the command line against the Option.ini
// beside it, and the summary and exit status of each kind of answer.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/TempDirUnit.h"
#include "tools/StatusToolUnit.h"

namespace {

// Binary mode keeps the \r\n of the option texts as written on every platform. The stream is a
// temporary, so the file is flushed and closed before the function returns and the code under test
// can read it.
void WriteFile(const std::filesystem::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary) << text;
}

TEST(StatusToolTest, TheTargetComesFromTheCommandLineOrTheOptionFile) {
  const struct {
    const char* Ini;
    std::vector<std::string> Args;
    const char* Host;  // nullptr: a bad command line
    uint16_t Port;
  } cases[] = {
      {"[SysOption]\r\nStatusPort=9100\r\n", {}, "127.0.0.1", 9100},
      {"[SysOption]\r\nStatusPort=9100\r\nStatusAddress=127.0.0.2\r\n", {}, "127.0.0.2", 9100},
      {"[SysOption]\r\nStatusPort=9100\r\nStatusAddress=0.0.0.0\r\n", {}, "127.0.0.1", 9100},
      {"[SysOption]\r\nStatusPort=9100\r\n", {"desk2"}, "desk2", 9100},
      {"", {"desk2:9200"}, "desk2", 9200},
      {"[SysOption]\r\nStatusPort=9100\r\n", {"10.0.0.5:9200"}, "10.0.0.5", 9200},
      {"", {}, nullptr, 0},  // no status port beside it
      {"[SysOption]\r\nStatusPort=0\r\n", {}, nullptr, 0},
      {"", {"desk2"}, nullptr, 0},  // no port anywhere
      {"", {"desk2:0"}, nullptr, 0},
      {"", {"desk2:65536"}, nullptr, 0},
      {"", {"desk2:x"}, nullptr, 0},
      {"", {":9100"}, nullptr, 0},
      {"", {"-v"}, nullptr, 0},
      {"", {"a:1", "b:2"}, nullptr, 0},
      {"[SysOption]\r\nStatusPort=web\r\n", {}, nullptr, 0},  // the key does not read
  };
  for (const auto& c : cases) {
    std::string args;
    for (const std::string& a : c.Args) args += a + " ";
    SCOPED_TRACE(std::string(c.Ini) + " | " + args);
    // A directory per row, so that no row can read the Option.ini of the one before.
    TTempDir dir;
    WriteFile(dir / "Option.ini", c.Ini);
    TStatusTarget target;
    const TStatus read = ReadStatusTarget(c.Args, dir / "Option.ini", &target);
    // A failure must also carry a text, since that is the line the user gets to see. The continue
    // keeps the null Host out of the string comparison below.
    if (c.Host == nullptr) {
      EXPECT_FALSE(read.IsOk());
      EXPECT_FALSE(read.Message().empty());
      continue;
    }
    // ASSERT leaves the whole test, so the rows after a failing one are not run; the EXPECT checks
    // let the loop go on.
    ASSERT_TRUE(read.IsOk()) << read.Message();
    EXPECT_EQ(target.Host, c.Host);
    EXPECT_EQ(target.Port, c.Port);
  }
}

TEST(StatusToolTest, EachAnswerGivesItsSummaryAndExitStatus) {
  const TStatusTarget target{.Host = "127.0.0.1", .Port = 9100};
  // The listener's 7260 seconds are 2 hours and 1 minute and are expected as 2 hours: ages are cut
  // to whole units, not rounded up.
  const std::string ok =
      R"({"parts":{"encoder":{"age_seconds":1,"ok":true,"state":"open"},)"
      R"("listener":{"age_seconds":7260,"ok":true,"state":"serving"}},"reasons":[],"status":"ok"})";
  // A null age must leave out the brackets after the state, while 400 seconds, 6 minutes and 40
  // seconds, are expected as 6 minutes.
  const std::string degraded =
      R"({"parts":{"encoder":{"age_seconds":null,"ok":false,"state":"unknown"},)"
      R"("fias_link":{"age_seconds":400,"ok":false,"state":"disconnected"}},)"
      R"("reasons":["编码器串口状态未知","FIAS 链路已超过 5 分钟未连接"],"status":"degraded"})";
  // Summaries are compared whole, so they also fix the order: reasons come first, marked with "!",
  // then the parts, with the listener before the encoder although the document has them the other
  // way round. In the last row the HTTP code outweighs the document's own "ok".
  const struct {
    const char* Name;
    long Code;
    std::string Body;
    int Exit;
    const char* Summary;
  } cases[] = {
      {"ok", 200, ok, kStatusOk,
       "VeskDoorLock 127.0.0.1:9100：正常\n"
       "  XML 监听：服务中（2 小时）\n"
       "  编码器串口：已打开（1 秒）\n"},
      {"degraded", 503, degraded, kStatusDegraded,
       "VeskDoorLock 127.0.0.1:9100：异常\n"
       "  ! 编码器串口状态未知\n"
       "  ! FIAS 链路已超过 5 分钟未连接\n"
       "  编码器串口：未知\n"
       "  FIAS 链路：已断开（6 分钟）\n"},
      {"not a health document", 200, "<html></html>", kStatusNoAnswer,
       "VeskDoorLock 127.0.0.1:9100：应答不是状态文档（HTTP 200）\n"},
      {"another path's answer", 404, "not found\n", kStatusNoAnswer,
       "VeskDoorLock 127.0.0.1:9100：应答不是状态文档（HTTP 404）\n"},
      {"ok document with a 503", 503, ok, kStatusDegraded,
       "VeskDoorLock 127.0.0.1:9100：异常\n"
       "  XML 监听：服务中（2 小时）\n"
       "  编码器串口：已打开（1 秒）\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::ostringstream out;
    EXPECT_EQ(SummarizeHealth(target, c.Code, c.Body, out), c.Exit);
    EXPECT_EQ(out.str(), c.Summary);
  }
}

TEST(StatusToolTest, NoServerIsNoAnswerAndABadCommandLineIsUsage) {
  TTempDir dir;
  // A loopback port nobody listens on: bound and closed just before would
  // race, so the unused port 1 is asked, which refuses at once.
  WriteFile(dir / "Option.ini", "[SysOption]\r\nStatusPort=1\r\n");
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(RunStatusTool({}, dir.Path(), out, err), kStatusNoAnswer);
  // rfind with position 0 tests for a prefix only; the rest of the line is left open and printed
  // if the check fails.
  EXPECT_EQ(out.str().rfind("VeskDoorLock 127.0.0.1:1：无应答：", 0), 0u) << out.str();
  EXPECT_EQ(RunStatusTool({"-x"}, dir.Path(), out, err), kStatusUsage);
  EXPECT_NE(err.str().find("用法：vesk-status"), std::string::npos) << err.str();
}

}  // namespace

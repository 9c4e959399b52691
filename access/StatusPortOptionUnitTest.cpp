// The status port's keys: what they read as, and each value that stops the
// start with the line that names it.
#include <string>

#include <gtest/gtest.h>

#include "access/StatusPortOptionUnit.h"
#include "settings/ProfileFileUnit.h"

namespace {

// Uses EXPECT_TRUE because ASSERT_TRUE can't be used in a function that returns a value; a bad
// text fails the test, but the caller carries on.
uint32_t Ip(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(TryParseIPv4Address(text, &address)) << text;
  return address;
}

// The door lock port is fixed at 8886 here, which is what the StatusPort=8886 case below clashes
// with. The default fiasPort of 0 switches the other clash check off.
TStatus ReadText(const std::string& ini, TStatusPortOption* option, uint16_t fiasPort = 0) {
  return option->Read(TProfileData::Parse(ini), 8886, fiasPort);
}

TEST(StatusPortOptionTest, AbsentEmptyOrZeroPortMeansNoStatusPort) {
  const char* files[] = {
      "", "[SysOption]\r\nStatusPort=\r\n", "[SysOption]\r\nStatusPort=0\r\nStatusPeers=\r\n",
      "[DoorlockOption]\r\nStatusPort=9100\r\n",  // only section SysOption counts
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    TStatusPortOption option;
    // Starts from a port other than the default, so the test fails if Read leaves the field alone
    // instead of resetting it to 0.
    option.Port = 1;
    const TStatus read = ReadText(file, &option);
    ASSERT_TRUE(read.IsOk()) << read.Message();
    EXPECT_FALSE(option.Enabled());
    EXPECT_EQ(option.Address, Ip("127.0.0.1"));
    EXPECT_TRUE(option.Peers.Empty());
  }
}

TEST(StatusPortOptionTest, ReadsTheThreeKeys) {
  TStatusPortOption option;
  // Odd letter case in the section and keys, and blanks around the port and after the comma, must
  // not matter. The link port 5010 differs from 9100, so it is no clash.
  const TStatus read = ReadText(
      "[sysoption]\r\nstatusport = 9100 \r\nSTATUSADDRESS=127.0.0.2\r\n"
      "StatusPeers=127.0.0.3, 10.2.0.0/16\r\n",
      &option, 5010);
  ASSERT_TRUE(read.IsOk()) << read.Message();
  EXPECT_EQ(option.Port, 9100);
  EXPECT_EQ(option.Address, Ip("127.0.0.2"));
  EXPECT_TRUE(option.Peers.Allows(Ip("127.0.0.3")));
  EXPECT_TRUE(option.Peers.Allows(Ip("10.2.9.9")));
  // Once a list is given, an address missing from it is refused, even the loopback address that
  // StatusAddress defaults to.
  EXPECT_FALSE(option.Peers.Allows(Ip("127.0.0.1")));
}

TEST(StatusPortOptionTest, AValueThatDoesNotReadStopsTheStartWithItsLine) {
  // Keys is placed under a [SysOption] line and may hold several lines. The port cases sit just
  // outside the range on both sides, 65536 and -1, and then on each of the two ports already
  // taken.
  const struct {
    const char* Keys;
    uint16_t FiasPort;
    const char* Line;
  } cases[] = {
      {"StatusPort=65536", 0,
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusPort=65536"
       "（应为 1 到 65535 的端口号，0 或空表示不开状态端口）"},
      {"StatusPort=-1", 0,
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusPort=-1"
       "（应为 1 到 65535 的端口号，0 或空表示不开状态端口）"},
      {"StatusPort=web", 0,
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusPort=web"
       "（应为 1 到 65535 的端口号，0 或空表示不开状态端口）"},
      {"StatusPort=8886", 0,
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusPort=8886"
       "（不能与 DoorlockPortNo 相同）"},
      {"StatusPort=5010", 5010,
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusPort=5010"
       "（不能与 [FiasLink] Port 相同）"},
      {"StatusPort=9100\r\nStatusAddress=localhost", 0,
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusAddress=localhost"
       "（应为本机的一个 IPv4 地址，如 127.0.0.1）"},
      // The first key that does not read is the one named.
      {"StatusPort=x\r\nStatusAddress=y", 0,
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusPort=x"
       "（应为 1 到 65535 的端口号，0 或空表示不开状态端口）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Keys);
    TStatusPortOption option;
    const TStatus read =
        ReadText(std::string("[SysOption]\r\n").append(c.Keys).append("\r\n"), &option, c.FiasPort);
    ASSERT_FALSE(read.IsOk());
    // Compares the whole message, so a change to any wording in these lines has to be made here
    // too.
    EXPECT_EQ(read.Message(), c.Line);
  }
  // A list that does not read names the key and the list's own reason.
  TStatusPortOption option;
  // A lone comma holds no address. Only the start of the message is compared, up to the opening
  // bracket, because the reason after it is the list parser's own text.
  const TStatus read = ReadText("[SysOption]\r\nStatusPort=9100\r\nStatusPeers=,\r\n", &option);
  ASSERT_FALSE(read.IsOk());
  EXPECT_EQ(read.Message().rfind(
                "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusPeers=,（", 0),
            0u)
      << read.Message();
}

}  // namespace

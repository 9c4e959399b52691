/*
 * Checks how the access keys are read from profile text, how bad values are reported, and that
 * saving the system options leaves the keys alone. The reading tests go through ReadText, which
 * parses a literal profile and hands it to TAccessOption::Read, so they need no file on disk. The
 * password test works on a real Option.ini in a temporary directory and compares its bytes before
 * and after a save.
 */
#include <string>

#include <gtest/gtest.h>

#include "access/AccessOptionUnit.h"
#include "common/testing/TempDirUnit.h"
#include "settings/ProfileFileUnit.h"
#include "settings/SysOptionUnit.h"

namespace {

// Lets expected addresses be written as dotted quads. A literal that does not parse fails the test
// and prints the text, so a typing slip is not taken for address 0.
uint32_t Ip(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(TryParseIPv4Address(text, &address)) << text;
  return address;
}

TStatus ReadText(const std::string& ini, TAccessOption* option) {
  return option->Read(TProfileData::Parse(ini));
}

// Covers no text at all, a section without the keys, keys with empty or blank values, and the same
// key names under another section. The values in that other section would be refused if they were
// read, so an OK status shows they were passed over.
TEST(AccessOptionTest, AbsentOrEmptyKeysKeepTodaysBehaviour) {
  const char* files[] = {
      "",
      "[SysOption]\r\nDoorlockPortNo=9000\r\n",
      "[SysOption]\r\nListenAddress=\r\nAllowedPeers=\r\nMaxConnectionsPerPeer=\r\n",
      "[SysOption]\r\nListenAddress= \t\r\nAllowedPeers= \r\nMaxConnectionsPerPeer=0\r\n",
      // Only section SysOption counts.
      "[DoorlockOption]\r\nListenAddress=x\r\nAllowedPeers=x\r\nMaxConnectionsPerPeer=-1\r\n",
  };
  for (const char* file : files) {
    SCOPED_TRACE(file);
    TAccessOption option;
    // A value left from earlier use: the 0 expected below can then come only from Read resetting
    // the field, not from the default member initialiser.
    option.MaxConnectionsPerPeer = 5;
    const TStatus read = ReadText(file, &option);
    ASSERT_TRUE(read.IsOk()) << read.Message();
    EXPECT_EQ(option.ListenAddress, 0u);
    EXPECT_TRUE(option.AllowedPeers.Empty());
    EXPECT_EQ(option.MaxConnectionsPerPeer, 0);
  }
  TTempDir dir;
  TAccessOption option;
  EXPECT_TRUE(option.Load((dir / "Option.ini").string()).IsOk());  // no file at all
  EXPECT_EQ(option.ListenAddress, 0u);
}

// Section and key names are written in odd case and with blanks around the values, so the test
// also fixes that names match without regard to case. The hexadecimal cap 0x200 must come out as
// 512.
TEST(AccessOptionTest, ReadsTheThreeKeys) {
  TAccessOption option;
  const TStatus read = ReadText(
      "[sysoption]\r\nlistenaddress = 127.0.0.2 \r\nALLOWEDPEERS=192.168.10.5, 10.1.0.0/16\r\n"
      "MaxConnectionsPerPeer=0x200\r\n",
      &option);
  ASSERT_TRUE(read.IsOk()) << read.Message();
  EXPECT_EQ(option.ListenAddress, Ip("127.0.0.2"));
  EXPECT_TRUE(option.AllowedPeers.Allows(Ip("192.168.10.5")));
  EXPECT_TRUE(option.AllowedPeers.Allows(Ip("10.1.7.7")));
  EXPECT_FALSE(option.AllowedPeers.Allows(Ip("192.168.10.6")));
  EXPECT_EQ(option.MaxConnectionsPerPeer, 512);
}

// Compares whole messages, so a change to the wording, the brackets or the order of the parts in
// the log line fails here. The AllowedPeers cases also show the list parser's own reason being
// placed between the final brackets.
TEST(AccessOptionTest, AValueThatDoesNotReadNamesTheKeyAndTheValue) {
  const struct {
    const char* lines;
    const char* message;
  } cases[] = {
      {"ListenAddress=256.1.1.1",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] ListenAddress=256.1.1.1"
       "（应为本机的一个 IPv4 地址，如 192.168.10.2）"},
      {"ListenAddress=pms-server",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] ListenAddress=pms-server"
       "（应为本机的一个 IPv4 地址，如 192.168.10.2）"},
      {"ListenAddress=010.0.0.1",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] ListenAddress=010.0.0.1"
       "（应为本机的一个 IPv4 地址，如 192.168.10.2）"},
      {"AllowedPeers=192.168.10.5, 10.0.0.0/33",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] AllowedPeers=192.168.10.5, "
       "10.0.0.0/33（“10.0.0.0/33”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16）"},
      {"AllowedPeers=10.1.2.3/16",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] AllowedPeers=10.1.2.3/16"
       "（“10.1.2.3/16”的主机位不为 0，网段应写作 10.1.0.0/16）"},
      {"AllowedPeers=,",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] AllowedPeers=,（逗号之间缺少地址）"},
      {"MaxConnectionsPerPeer=-1",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] MaxConnectionsPerPeer=-1"
       "（应为 0 或正整数，0 表示不限）"},
      {"MaxConnectionsPerPeer=0xFFFFFFFF",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] MaxConnectionsPerPeer=0xFFFFFFFF"
       "（应为 0 或正整数，0 表示不限）"},
      {"MaxConnectionsPerPeer=many",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] MaxConnectionsPerPeer=many"
       "（应为 0 或正整数，0 表示不限）"},
      {"MaxConnectionsPerPeer=5000000000",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] MaxConnectionsPerPeer=5000000000"
       "（应为 0 或正整数，0 表示不限）"},
      // With two bad values the first key in reading order is named.
      {"MaxConnectionsPerPeer=-1\r\nListenAddress=1.2.3",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] ListenAddress=1.2.3"
       "（应为本机的一个 IPv4 地址，如 192.168.10.2）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    TAccessOption option;
    // Each case supplies only the lines after the section header; the last one holds a line break
    // of its own and so sets two keys. There the cap stands first in the file, yet ListenAddress
    // is named, because Read follows its own order.
    const TStatus read = ReadText(std::string("[SysOption]\r\n") + c.lines + "\r\n", &option);
    ASSERT_FALSE(read.IsOk());
    EXPECT_EQ(read.Message(), c.message);
  }
}

TEST(AccessOptionTest, APasswordChangeNeitherAddsNorChangesTheKeys) {
  TTempDir dir;
  const std::string file = (dir / "Option.ini").string();
  // Without the keys: the password change writes every missing key of the
  // system options but none of these, so the start after it is as before.
  WriteFileBytes(file, "[SysOption]\r\nDoorlockPortNo=9000\r\n");
  TSysOption options(file);
  options.Load();
  options.SetPassword("secret");
  options.Save();
  const std::string saved = ReadFileBytes(file);
  // Shows that the save did write missing keys; without this the absence of the access keys below
  // would prove nothing.
  EXPECT_NE(saved.find("Password="), std::string::npos);
  for (const char* key : {"ListenAddress", "AllowedPeers", "MaxConnectionsPerPeer"}) {
    EXPECT_EQ(saved.find(key), std::string::npos) << key;
  }

  // With them (hand-written, odd spacing kept): their lines stay byte for byte.
  const std::string keys =
      "ListenAddress = 192.168.10.2\r\nAllowedPeers=192.168.10.5 ,10.1.0.0/16\r\n"
      "MaxConnectionsPerPeer=512\r\n";
  WriteFileBytes(file, "[SysOption]\r\n" + keys);
  TSysOption again(file);
  again.Load();
  again.SetPassword("other");
  again.Save();
  // Searching for the header and the three lines as one string also proves that nothing was put
  // between them and that their order was kept.
  EXPECT_NE(ReadFileBytes(file).find("[SysOption]\r\n" + keys), std::string::npos)
      << ReadFileBytes(file);
}

}  // namespace

// The [FiasLink] settings and the room map beside Option.ini: defaults, every
// key's accepted values, and the one log line of a value that does not read.
#include <filesystem>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "fiaslink/FiasLinkOptionUnit.h"
#include "settings/ProfileFileUnit.h"

namespace {

// Parses text in memory, converted to GBK first, so no file is needed and the tables stay out of
// play. The default door-lock port differs from the 5010 used in the sections below, which keeps
// the same-port check quiet unless a case aims at it.
TStatus ReadSection(const std::string& lines, TFiasLinkOption* option, int doorlockPort = 8886) {
  return option->Read(TProfileData::Parse(Utf8ToGbk(lines)), doorlockPort);
}

// The Mode key sits in another section on purpose: only the presence of [FiasLink] configures the
// link, not a key of the same name elsewhere.
TEST(FiasLinkOptionTest, WithoutTheSectionThereIsNoLink) {
  TFiasLinkOption option;
  ASSERT_TRUE(ReadSection("[SysOption]\r\nDoorlockPortNo=8886\r\nMode=listen\r\n", &option).IsOk());
  EXPECT_FALSE(option.Configured);
}

// One option object goes through several reads, so the later expectations also show that Read
// clears what the previous one set.
TEST(FiasLinkOptionTest, DefaultsAndEveryKeySet) {
  TFiasLinkOption option;
  // Section, key and value are written in a case other than the program's own, and only the keys
  // required to listen are given, so the other fields checked below must hold their defaults.
  ASSERT_TRUE(ReadSection("[fiaslink]\r\nmode=LISTEN\r\nPort=5010\r\n", &option).IsOk());
  EXPECT_TRUE(option.Configured);
  EXPECT_EQ(option.Mode, TFiasLinkMode::kListen);
  EXPECT_EQ(option.Port, 5010);
  EXPECT_EQ(option.Encoding, TFiasEncoding::kUtf8);
  EXPECT_EQ(option.KeyCoder, "");
  EXPECT_EQ(option.KeepAliveMinutes, 0);
  EXPECT_EQ(option.DefaultCheckOutTime, (TFiasTimeOfDay{12, 0, 0}));
  EXPECT_TRUE(option.CardIdInAnswer);
  EXPECT_EQ(option.BusyWaitSeconds, 5);
  EXPECT_EQ(option.DefaultKeyCoder, "");
  EXPECT_EQ(option.DeskAnswerSeconds, 30);

  // Every value differs from its default, except the port, which is 5010 again but written in
  // hexadecimal: 0x1392 is 4096 + 768 + 144 + 2. The time is given without its colon, and 5
  // minutes, 0 seconds and 600 seconds are ends of their ranges. KeyCoder and DefaultKeyCoder pass
  // together because Read does not compare them with a table; only Load does.
  ASSERT_TRUE(ReadSection("[FiasLink]\r\nMode=connect\r\nPort=0x1392\r\nHost=192.168.10.5\r\n"
                          "Encoding=gbk\r\nKeyCoder=2\r\nKeepAliveMinutes=5\r\n"
                          "DefaultCheckOutTime=1130\r\nCardIdInAnswer=0\r\nBusyWaitSeconds=0\r\n"
                          "DefaultKeyCoder=02\r\nDeskAnswerSeconds=600\r\n",
                          &option)
                  .IsOk());
  EXPECT_EQ(option.Mode, TFiasLinkMode::kConnect);
  EXPECT_EQ(option.Port, 5010);
  EXPECT_EQ(option.Host, 0xC0A80A05u);
  EXPECT_EQ(option.Encoding, TFiasEncoding::kGbk);
  EXPECT_EQ(option.KeyCoder, "2");
  EXPECT_EQ(option.KeepAliveMinutes, 5);
  EXPECT_EQ(option.DefaultCheckOutTime, (TFiasTimeOfDay{11, 30, 0}));
  EXPECT_FALSE(option.CardIdInAnswer);
  EXPECT_EQ(option.BusyWaitSeconds, 0);
  EXPECT_EQ(option.DefaultKeyCoder, "02");
  EXPECT_EQ(option.DeskAnswerSeconds, 600);

  // Names in mixed case show that an encoding is matched without regard to case. Each goes into a
  // fresh option, so a match cannot be left over from the one before.
  for (const auto& [name, encoding] :
       {std::pair{"GB18030", TFiasEncoding::kGb18030}, std::pair{"big5", TFiasEncoding::kBig5},
        std::pair{"CP1250", TFiasEncoding::kCp1250}, std::pair{"cp1251", TFiasEncoding::kCp1251}}) {
    SCOPED_TRACE(name);
    TFiasLinkOption other;
    ASSERT_TRUE(ReadSection(std::string("[FiasLink]\r\nMode=listen\r\nPort=5010\r\nEncoding=") +
                                name + "\r\n",
                            &other)
                    .IsOk());
    EXPECT_EQ(other.Encoding, encoding);
  }

  // Optional keys present but empty are as if absent; Host is not read to listen.
  ASSERT_TRUE(ReadSection("[FiasLink]\r\nMode=listen\r\nPort=5010\r\nHost=not an address\r\n"
                          "Encoding=\r\nKeepAliveMinutes=\r\nDefaultCheckOutTime=\r\n"
                          "CardIdInAnswer=\r\nBusyWaitSeconds=\r\nDefaultKeyCoder=\r\n"
                          "DeskAnswerSeconds=\r\n",
                          &option)
                  .IsOk());
  // The option last held GBK, 0 seconds, no card id, coder "02" and 600 seconds, so these defaults
  // can only come from the reset at the start of Read.
  EXPECT_EQ(option.Encoding, TFiasEncoding::kUtf8);
  EXPECT_EQ(option.BusyWaitSeconds, 5);
  EXPECT_TRUE(option.CardIdInAnswer);
  EXPECT_EQ(option.DefaultKeyCoder, "");
  EXPECT_EQ(option.DeskAnswerSeconds, 30);
}

// Compares whole messages, since the text is what the log shows: the key, the value as it was
// written and the reason must all be there.
TEST(FiasLinkOptionTest, AValueThatDoesNotReadIsNamedInOneLine) {
  // Valid by itself, so in the cases built on it the added line is the only thing that can be
  // refused.
  const std::string base = "[FiasLink]\r\nMode=listen\r\nPort=5010\r\n";
  // The numeric cases sit just outside their limits: ports 0 and 65536, keep-alive 4 and 1441,
  // busy wait -1 and 601, desk answer 4 and 601. The bare section lacks Port as well as Mode but
  // names only Mode, because reading stops at the first fault. "30s" shows that a number followed
  // by other text is refused, not cut short.
  const struct {
    std::string Lines;
    std::string Message;
  } cases[] = {
      {"[FiasLink]\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Mode=（应为 listen 或 connect）"},
      {"[FiasLink]\r\nMode=server\r\nPort=5010\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Mode=server（应为 listen 或 "
       "connect）"},
      {"[FiasLink]\r\nMode=listen\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Port=（应为 1 到 65535 的端口号）"},
      {"[FiasLink]\r\nMode=listen\r\nPort=65536\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Port=65536（应为 1 到 65535 "
       "的端口号）"},
      {"[FiasLink]\r\nMode=listen\r\nPort=0\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Port=0（应为 1 到 65535 的端口号）"},
      {"[FiasLink]\r\nMode=listen\r\nPort=8886\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Port=8886（不能与 DoorlockPortNo "
       "相同）"},
      {"[FiasLink]\r\nMode=connect\r\nPort=5010\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Host=（connect 模式需要 PMS 的 IPv4 "
       "地址，如 192.168.10.5）"},
      {"[FiasLink]\r\nMode=connect\r\nPort=5010\r\nHost=pms.hotel.lan\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Host=pms.hotel.lan（connect 模式需要 "
       "PMS 的 IPv4 地址，如 192.168.10.5）"},
      {base + "Encoding=Latin-1\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] Encoding=Latin-1（应为 UTF-8、GBK、"
       "GB18030、BIG5、CP1252、CP1250 或 CP1251）"},
      {base + "KeepAliveMinutes=4\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] KeepAliveMinutes=4（应为 "
       "0（不发送）或 "
       "5 到 1440 分钟）"},
      {base + "KeepAliveMinutes=1441\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] KeepAliveMinutes=1441（应为 "
       "0（不发送）"
       "或 5 到 1440 分钟）"},
      {base + "DefaultCheckOutTime=24:00\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] DefaultCheckOutTime=24:00（应为 "
       "HH:MM，如 12:00）"},
      {base + "CardIdInAnswer=yes\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] CardIdInAnswer=yes（应为 1 或 0）"},
      {base + "BusyWaitSeconds=-1\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] BusyWaitSeconds=-1（应为 0 到 600 "
       "秒）"},
      {base + "BusyWaitSeconds=601\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] BusyWaitSeconds=601（应为 0 到 600 "
       "秒）"},
      {base + "DeskAnswerSeconds=4\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] DeskAnswerSeconds=4（应为 5 到 600 "
       "秒）"},
      {base + "DeskAnswerSeconds=601\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] DeskAnswerSeconds=601（应为 5 到 600 "
       "秒）"},
      {base + "DeskAnswerSeconds=30s\r\n",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] DeskAnswerSeconds=30s（应为 5 到 600 "
       "秒）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Lines);
    TFiasLinkOption option;
    const TStatus read = ReadSection(c.Lines, &option);
    EXPECT_FALSE(read.IsOk());
    EXPECT_EQ(read.Message(), c.Message);
  }
  // The XML port is whatever DoorlockPortNo says.
  TFiasLinkOption option;
  // The same lines fail or pass depending only on the port passed in, so the clash is tested
  // against that argument and not against a fixed number.
  EXPECT_FALSE(ReadSection(base, &option, 5010).IsOk());
  EXPECT_TRUE(ReadSection(base, &option, 8886).IsOk());
}

// Goes through the states of the optional file in turn with one option: absent, good, broken, and
// present but not wanted.
TEST(FiasLinkOptionTest, LoadReadsTheRoomMapBesideOptionIniWhenThereIsOne) {
  TTempDir dir;
  WriteFileBytes(dir / "Option.ini", "[FiasLink]\r\nMode=listen\r\nPort=5010\r\n");
  TFiasLinkOption option;
  ASSERT_TRUE(option.Load(dir.Path(), 8886).IsOk());
  EXPECT_TRUE(option.Configured);
  EXPECT_FALSE(option.HasRoomMap);

  WriteFileBytes(dir / "RoomMap.csv",
                 "PmsRoom,LockNo,BuildingCode,FloorCode\r\n305,0305,01,03\r\n");
  ASSERT_TRUE(option.Load(dir.Path(), 8886).IsOk());
  EXPECT_TRUE(option.HasRoomMap);
  ASSERT_NE(option.RoomMap.Find("305"), nullptr);

  WriteFileBytes(dir / "RoomMap.csv", "PmsRoom,LockNo,BuildingCode,FloorCode\r\n305,,01,03\r\n");
  const TStatus bad = option.Load(dir.Path(), 8886);
  EXPECT_FALSE(bad.IsOk());
  EXPECT_EQ(bad.Message(), "RoomMap.csv 无法使用，FIAS 链路未启动：" +
                               (dir / "RoomMap.csv").string() + "：第 2 行的 LockNo 为空");

  // Without the section the map is not read at all.
  WriteFileBytes(dir / "Option.ini", "[SysOption]\r\n");
  // The broken map is still in the folder, so success here proves that it was not opened.
  // HasRoomMap was true after the earlier loads and is false now because Read resets the object.
  ASSERT_TRUE(option.Load(dir.Path(), 8886).IsOk());
  EXPECT_FALSE(option.Configured);
  EXPECT_FALSE(option.HasRoomMap);
}

// Covers the table together with KeyCoder and DefaultKeyCoder, whose validity Load can judge only
// once it knows whether the table exists and which rows it has.
TEST(FiasLinkOptionTest, LoadReadsTheKeyCoderTableAndTheKeysThatDependOnIt) {
  TTempDir dir;
  const std::string section = "[FiasLink]\r\nMode=listen\r\nPort=5010\r\n";
  // One coder on this desk and one on another. The local row is what makes HasOwnEncoder true
  // further down.
  const std::string table =
      "KeyCoder,Desk,Workstations,Name\r\n1,local,FRONT1,前台1\r\n2,192.168.10.12:8890,,前台2\r\n";
  WriteFileBytes(dir / "Option.ini", section + "DefaultKeyCoder=2\r\nDeskAnswerSeconds=45\r\n");
  WriteFileBytes(dir / "KeyCoders.csv", table);
  TFiasLinkOption option;
  ASSERT_TRUE(option.Load(dir.Path(), 8886).IsOk());
  EXPECT_TRUE(option.HasKeyCoders);
  EXPECT_EQ(option.KeyCoders.Size(), 2u);
  EXPECT_EQ(option.DefaultKeyCoder, "2");
  EXPECT_EQ(option.DeskAnswerSeconds, 45);
  EXPECT_EQ(option.KeyCoder, "");
  EXPECT_TRUE(option.HasOwnEncoder());

  // Without the file everything stays as it was: KeyCoder is this desk's KC.
  std::filesystem::remove(dir / "KeyCoders.csv");
  // KeyCoder becomes acceptable once the table is gone. The option held two rows a moment ago, so
  // a size of 0 also shows that the old table was dropped.
  WriteFileBytes(dir / "Option.ini", section + "KeyCoder=1\r\n");
  ASSERT_TRUE(option.Load(dir.Path(), 8886).IsOk());
  EXPECT_FALSE(option.HasKeyCoders);
  EXPECT_EQ(option.KeyCoders.Size(), 0u);
  EXPECT_EQ(option.KeyCoder, "1");
  EXPECT_TRUE(option.HasOwnEncoder());

  const std::string file = (dir / "KeyCoders.csv").string();
  const struct {
    std::string Ini;
    std::string Table;  // empty: no KeyCoders.csv
    std::string Message;
  } cases[] = {
      {section + "KeyCoder=1\r\n", table,
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] KeyCoder=1（有 KeyCoders.csv "
       "时不能设置，编码器由表选择）"},
      {section + "DefaultKeyCoder=1\r\n", "",
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] DefaultKeyCoder=1（需要程序目录中的 "
       "KeyCoders.csv）"},
      {section + "DefaultKeyCoder=01\r\n", table,
       "Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] DefaultKeyCoder=01（不是 "
       "KeyCoders.csv 中的 KeyCoder）"},
      {section, "KeyCoder,Desk,Workstations,Name\r\n1,local,,\r\n2,local,,\r\n",
       "KeyCoders.csv 无法使用，FIAS 链路未启动：" + file +
           "：第 3 行的 Desk local 与第 2 行重复（本机只有一台编码器）"},
      {section, "KeyCoder;Desk;Workstations;Name\r\n",
       "KeyCoders.csv 无法使用，FIAS 链路未启动：" + file +
           "：第 1 行应为 KeyCoder,Desk,Workstations,Name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Ini + c.Table);
    WriteFileBytes(dir / "Option.ini", c.Ini);
    // Removes the table of the previous case, which would otherwise still be there for the one
    // that needs it absent. Removing a file that does not exist is no error.
    std::filesystem::remove(dir / "KeyCoders.csv");
    if (!c.Table.empty()) WriteFileBytes(dir / "KeyCoders.csv", c.Table);
    TFiasLinkOption refused;
    const TStatus loaded = refused.Load(dir.Path(), 8886);
    EXPECT_FALSE(loaded.IsOk());
    EXPECT_EQ(loaded.Message(), c.Message);
  }

  // Without the section the table is not read at all.
  WriteFileBytes(dir / "Option.ini", "[SysOption]\r\n");
  // This content could not be loaded as a table, so the success below shows that it was left
  // unread.
  WriteFileBytes(dir / "KeyCoders.csv", "not a table");
  ASSERT_TRUE(option.Load(dir.Path(), 8886).IsOk());
  EXPECT_FALSE(option.Configured);
  EXPECT_FALSE(option.HasKeyCoders);
}

}  // namespace

// The key-coder table: what reads, what refuses the whole table, and the
// choice of the coder for a key record.
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "common/testing/TempDirUnit.h"
#include "fias/FiasRecordUnit.h"
#include "fiaslink/KeyCoderTableUnit.h"

namespace {

const std::string kHeader = "KeyCoder,Desk,Workstations,Name\r\n";

TEST(KeyCoderTableTest, RowsReadExactlyAsWritten) {
  TKeyCoderTable table;
  // The input mixes a byte-order mark, CR LF and LF line ends, a blank line and a last row with no
  // line end. Four rows must still come out of it.
  ASSERT_TRUE(table
                  .Parse("\xEF\xBB\xBF" + kHeader +
                         "1,local,FRONT1;FRONT2,前台1\r\n"
                         "\r\n"
                         "02,192.168.10.12:8890,,前台2\n"
                         "\"K,3\",10.0.0.7:1,\"WS 3;\"\"Q\"\"\",\"吧台, 东\"\n"
                         " 4,127.0.0.1:65535,4,")
                  .IsOk());
  ASSERT_EQ(table.Size(), 4u);
  const TKeyCoder* local = table.Find("1");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(*local, (TKeyCoder{.KeyCoder = "1",
                               .Local = true,
                               .DeskHost = 0,
                               .DeskPort = 0,
                               .Workstations = {"FRONT1", "FRONT2"},
                               .Name = "前台1"}));
  EXPECT_EQ(local->DeskAddress(), "");
  EXPECT_EQ(table.Local(), local);

  const TKeyCoder* remote = table.Find("02");
  ASSERT_NE(remote, nullptr);
  EXPECT_FALSE(remote->Local);
  // The first octet sits in the highest byte: 192 is C0, 168 is A8, 10 is 0A and 12 is 0C.
  EXPECT_EQ(remote->DeskHost, 0xC0A80A0Cu);
  EXPECT_EQ(remote->DeskPort, 8890);
  EXPECT_TRUE(remote->Workstations.empty());
  EXPECT_EQ(remote->DeskAddress(), "192.168.10.12:8890");
  EXPECT_EQ(table.Find("2"), nullptr);  // a KC is its text: "02" is not "2"

  const TKeyCoder* quoted = table.Find("K,3");
  ASSERT_NE(quoted, nullptr);
  // Unquoting leaves WS 3;"Q" in the field, and the semicolon then splits it in two. The blank
  // inside the first name and the quotes around the second belong to the names.
  EXPECT_EQ(quoted->Workstations, (std::vector<std::string>{"WS 3", "\"Q\""}));
  EXPECT_EQ(quoted->Name, "吧台, 东");
  EXPECT_EQ(quoted->DeskAddress(), "10.0.0.7:1");

  EXPECT_EQ(table.Find("4"), nullptr);  // the blank is part of the coder
  ASSERT_NE(table.Find(" 4"), nullptr);
  // 65535 is the highest port that reads, and the row above uses the lowest, 1. The refusal cases
  // below step just past both ends with 65536 and 0.
  EXPECT_EQ(table.Find(" 4")->DeskAddress(), "127.0.0.1:65535");

  // File order is kept; a WS is found under the row that lists it.
  ASSERT_EQ(table.Coders().size(), 4u);
  EXPECT_EQ(table.Coders()[2].KeyCoder, "K,3");
  EXPECT_EQ(table.OfWorkstation("FRONT2"), local);
  // Workstation "4" is listed by the coder " 4", blank included. Coders and workstations are
  // separate names, so this look-up succeeds where Find("4") gave nullptr.
  EXPECT_EQ(table.OfWorkstation("4"), table.Find(" 4"));
  EXPECT_EQ(table.OfWorkstation("front2"), nullptr);
  // Row "02" has an empty Workstations field, which means no workstation at all, not one with an
  // empty name.
  EXPECT_EQ(table.OfWorkstation(""), nullptr);
}

TEST(KeyCoderTableTest, ATableWithoutALocalRowHasNoEncoderOfItsOwn) {
  TKeyCoderTable table;
  // Having no local row is no error, and several rows may leave Workstations empty without
  // counting as duplicates.
  ASSERT_TRUE(table.Parse(kHeader + "1,192.168.10.11:8890,,\r\n2,192.168.10.12:8890,,\r\n").IsOk());
  EXPECT_EQ(table.Local(), nullptr);
  EXPECT_EQ(table.Size(), 2u);
}

TEST(KeyCoderTableTest, AnyBadLineRefusesTheWholeTable) {
  const struct {
    // The whole file, header included, because some cases break the header itself.
    std::string File;
    // Compared in full, so a change of wording or of the reported line fails the test.
    std::string Message;
  } cases[] = {
      {"", "文件中没有标题行 KeyCoder,Desk,Workstations,Name"},
      {kHeader, "文件中只有标题行，没有编码器"},
      {"KeyCoder,Desk,Workstation,Name\r\n1,local,,\r\n",
       "第 1 行应为 KeyCoder,Desk,Workstations,Name"},
      {"keycoder,desk,workstations,name\r\n1,local,,\r\n",
       "第 1 行应为 KeyCoder,Desk,Workstations,Name"},
      {kHeader + "1,local,\r\n", "第 2 行应有 4 个以逗号分隔的值"},
      {kHeader + "1,local,,,\r\n", "第 2 行应有 4 个以逗号分隔的值"},
      {kHeader + "\"1,local,,\r\n", "第 2 行的引号没有结束"},
      {kHeader + "1,local,FRONT\t1,\r\n", "第 2 行含有控制字符"},
      {kHeader + "1,local,,\xB7\xBF\r\n", "第 2 行不是 UTF-8 文本"},
      {kHeader + "1,local,,\r\n,192.168.10.12:8890,,\r\n", "第 3 行的 KeyCoder 为空"},
      {kHeader + "123456789,local,,\r\n",
       "第 2 行的 KeyCoder 123456789 应为 1 到 8 个可打印 ASCII 字符（不含 |）"},
      {kHeader + "前台1,local,,\r\n",
       "第 2 行的 KeyCoder 前台1 应为 1 到 8 个可打印 ASCII 字符（不含 |）"},
      {kHeader + "1|2,local,,\r\n",
       "第 2 行的 KeyCoder 1|2 应为 1 到 8 个可打印 ASCII 字符（不含 |）"},
      {kHeader + "1,local,,\r\n2,192.168.10.12:8890,,\r\n1,192.168.10.13:8890,,\r\n",
       "第 4 行的 KeyCoder 1 与第 2 行重复"},
      {kHeader + "1,local,,\r\n\r\n2,Local,,\r\n",
       "第 4 行的 Desk Local 与第 2 行重复（本机只有一台编码器）"},
      {kHeader + "1,192.168.10.12:8890,,\r\n2,192.168.10.12:8890,,\r\n",
       "第 3 行的 Desk 192.168.10.12:8890 与第 2 行重复（每台编码器由自己的桌面驱动）"},
      {kHeader + "1,,,\r\n", "第 2 行的 Desk  应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,desk2,,\r\n",
       "第 2 行的 Desk desk2 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,192.168.10.12,,\r\n",
       "第 2 行的 Desk 192.168.10.12 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,192.168.10.12:,,\r\n",
       "第 2 行的 Desk 192.168.10.12: 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,192.168.10.12:0,,\r\n",
       "第 2 行的 Desk 192.168.10.12:0 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,192.168.10.12:65536,,\r\n",
       "第 2 行的 Desk 192.168.10.12:65536 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,192.168.10.12:08890,,\r\n",
       "第 2 行的 Desk 192.168.10.12:08890 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,192.168.10.12:88 90,,\r\n",
       "第 2 行的 Desk 192.168.10.12:88 90 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,192.168.10.12:+8890,,\r\n",
       "第 2 行的 Desk 192.168.10.12:+8890 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,192.168.010.12:8890,,\r\n",
       "第 2 行的 Desk 192.168.010.12:8890 应为 local 或 IPv4 地址:端口，如 "
       "192.168.10.12:8890"},
      {kHeader + "1,192.168.10.256:8890,,\r\n",
       "第 2 行的 Desk 192.168.10.256:8890 应为 local 或 IPv4 地址:端口，如 "
       "192.168.10.12:8890"},
      {kHeader + "1,0.0.0.0:8890,,\r\n",
       "第 2 行的 Desk 0.0.0.0:8890 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1, local,,\r\n",
       "第 2 行的 Desk  local 应为 local 或 IPv4 地址:端口，如 192.168.10.12:8890"},
      {kHeader + "1,local,A;;B,\r\n", "第 2 行的 Workstations 中有空的 WS"},
      {kHeader + "1,local,A;,\r\n", "第 2 行的 Workstations 中有空的 WS"},
      {kHeader + "1,local,;A,\r\n", "第 2 行的 Workstations 中有空的 WS"},
      {kHeader + "1,local,A;B,\r\n2,192.168.10.12:8890,C;B,\r\n", "第 3 行的 WS B 已在第 2 行列出"},
      {kHeader + "1,local,A;A,\r\n", "第 2 行的 WS A 已在第 2 行列出"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.File);
    TKeyCoderTable table;
    // Starts from a table that holds a good row. Without it the checks for emptiness below would
    // pass even if a failed Parse left old rows in place.
    ASSERT_TRUE(table.Parse(kHeader + "9,local,W9,\r\n").IsOk());
    const TStatus parsed = table.Parse(c.File);
    EXPECT_FALSE(parsed.IsOk());
    EXPECT_EQ(parsed.Message(), c.Message);
    EXPECT_EQ(table.Size(), 0u);  // nothing of a refused table is kept
    // Row 9 answered to its coder, to workstation W9 and as the local one, so all three look-ups
    // had a result to lose.
    EXPECT_EQ(table.Find("9"), nullptr);
    EXPECT_EQ(table.OfWorkstation("W9"), nullptr);
    EXPECT_EQ(table.Local(), nullptr);
  }
}

TEST(KeyCoderTableTest, LoadReadsTheFileAndReportsOneThatCannotBeRead) {
  TTempDir dir;
  WriteFileBytes(dir / "KeyCoders.csv", kHeader + "1,local,,\r\n");
  TKeyCoderTable table;
  ASSERT_TRUE(table.Load(dir / "KeyCoders.csv").IsOk());
  EXPECT_NE(table.Find("1"), nullptr);
  // The same table is used again while it still holds row 1, so the size check shows that a failed
  // Load empties it too.
  EXPECT_FALSE(table.Load(dir / "missing.csv").IsOk());
  EXPECT_EQ(table.Size(), 0u);
}

// Adds the fields in the order given. A pair with an empty value still adds its field, so a case
// can tell a KC that is present but empty from one that is absent.
TFiasRecord Request(std::string type,
                    const std::vector<std::pair<std::string, std::string>>& fields) {
  TFiasRecord record(std::move(type));
  for (const auto& [id, value] : fields) record.Add(id, value);
  return record;
}

// A KC that is not empty decides alone: "9" is refused although FRONT1 is listed and a default is
// set. An empty or absent KC passes the choice to WS, and an empty, absent or unlisted WS passes
// it to the default. With WS LOBBY and default "03", the answer is 03; with no default, the
// request is refused.
TEST(KeyCoderTableTest, TheCoderIsChosenByKcThenWsThenTheDefault) {
  TKeyCoderTable table;
  // Coder 03 lists no workstation, so only a KC or the default can lead to it.
  ASSERT_TRUE(table
                  .Parse(kHeader + "1,local,FRONT1;FRONT2,前台1\r\n"
                                   "2,192.168.10.12:8890,BAR,前台2\r\n"
                                   "03,192.168.10.13:8890,,后台\r\n")
                  .IsOk());
  const struct {
    std::string Name;
    // The member shares its name with the function above, but the initialisers in the array stand
    // outside the struct and still call the function.
    TFiasRecord Request;
    // Empty means that no default coder is set.
    std::string Default;
    std::string Chosen;  // empty: refused
    std::string RefusalCt;
  } cases[] = {
      {"KC names its row", Request("KR", {{"KC", "2"}, {"WS", "FRONT1"}}), "1", "2", ""},
      {"KC beats WS and default", Request("KZ", {{"KC", "03"}, {"WS", "BAR"}}), "1", "03", ""},
      {"KC exactly: 3 is not 03", Request("KR", {{"KC", "3"}, {"WS", "BAR"}}), "1", "",
       "Unknown key coder"},
      {"unknown KC falls back to nothing", Request("KD", {{"KC", "9"}, {"WS", "FRONT1"}}), "1", "",
       "Unknown key coder"},
      {"KC with a blank", Request("KR", {{"KC", " 2"}}), "1", "", "Unknown key coder"},
      {"empty KC: WS", Request("KR", {{"KC", ""}, {"WS", "BAR"}}), "1", "2", ""},
      {"no KC: WS", Request("KM", {{"WS", "FRONT2"}}), "03", "1", ""},
      {"no KC, unlisted WS: default", Request("KR", {{"WS", "LOBBY"}}), "03", "03", ""},
      {"no KC, no WS: default", Request("KZ", {}), "2", "2", ""},
      {"no KC, empty WS: default", Request("KZ", {{"KC", ""}, {"WS", ""}}), "2", "2", ""},
      {"no KC, unlisted WS, no default", Request("KR", {{"WS", "LOBBY"}}), "", "",
       "No key coder for workstation"},
      {"nothing at all, no default", Request("KD", {}), "", "", "No key coder for workstation"},
      {"WS exactly as listed", Request("KR", {{"WS", "front1"}}), "", "",
       "No key coder for workstation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TKeyCoderChoice choice = ChooseKeyCoder(table, c.Default, c.Request);
    if (c.Chosen.empty()) {
      EXPECT_EQ(choice.Coder, nullptr);
      // The two texts tell the causes apart: a KC that is not in the table, or no KC and nothing
      // else that leads to a coder.
      EXPECT_EQ(choice.RefusalCt, c.RefusalCt);
    } else {
      // Must come before the comparison: if a case named a coder that is not in the table, Find
      // would give nullptr and two null pointers would compare equal.
      ASSERT_NE(choice.Coder, nullptr);
      EXPECT_EQ(choice.Coder, table.Find(c.Chosen));  // points into the table
      EXPECT_TRUE(choice.RefusalCt.empty());
    }
  }
}

}  // namespace

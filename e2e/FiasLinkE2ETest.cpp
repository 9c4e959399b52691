// End-to-end tests of the FIAS link: the built VeskDoorLock started from a
// temporary application folder with the simulated encoder beside it, and a
// PMS of our own (tools/FiasPmsUnit.h) in both roles over loopback: the
// handshake in both orders, new and copy cards, reads, key deletes, refusals,
// garbage between records, a PMS that vanishes mid-job and comes back,
// shut-down with the link alive, and the access settings in listen mode.
// Every wait is bounded; only loopback addresses are used.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>

#include "common/ClockUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/DeskLogUnit.h"
#include "e2e/testing/PeerClientUnit.h"
#include "e2e/testing/PrivateNetworkUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "simulator/SimStateUnit.h"
#include "tools/FiasPmsUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

const std::string kNul(1, '\0');
// The simulated encoder reads a lock number back '0'-padded to 8 characters,
// so the map names the lock as it reads back.
const std::string kRoomMap =
    "PmsRoom,LockNo,BuildingCode,FloorCode\r\n305,00000305,01,03\r\n306,00000306,01,03\r\n";

std::string Today(int days = 0) { return FormatFiasDate(SystemClock().Now() + days); }

// A KR for `room` as a PMS sends it: arrival today, departure in two days.
std::string KeyRequest(const std::string& keyType, const std::string& room,
                       const std::string& extra = "") {
  return "KR|KC2|KT" + keyType + "|RN" + room + "|WSFRONT1|GA" + Today() + "|GD" + Today(2) +
         "|DT11:00|G#48812|GN张三|DA" + Today() + "|TI090000|" + extra;
}

// The AS, CT and $2 of a KA or KZ answer ("" for a field it lacks).
std::string Field(const std::string& record, const std::string& id) {
  const size_t at = record.find("|" + id);
  if (at == std::string::npos) return "";
  const size_t end = record.find('|', at + 1);
  return record.substr(at + 1 + id.size(), end - at - 1 - id.size());
}

// 0-255 -> two upper-case hexadecimal digits.
std::string Hex2(int value) {
  const char* digits = "0123456789ABCDEF";
  return {digits[(value >> 4) & 0xF], digits[value & 0xF]};
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class FiasLinkE2ETest : public testing::Test {
 protected:
  void SetUp() override { InstallPrograms(app_.Path()); }
  void TearDown() override { server_.Kill(); }

  struct TSetup {
    std::string Fias{};                  // lines of [FiasLink] besides Port
    std::string Sys{};                   // lines added to [SysOption]
    std::string Doorlock{};              // lines added to [DoorlockOption]
    std::optional<uint16_t> FiasPort{};  // the link's Port; a free one when not given
    bool WaitForFiasListener = true;     // listen mode: wait until the link's port listens
  };

  // Starts the server with the records kept and copy cards on the stored
  // start. Returns false when it did not start.
  bool Start(const TSetup& setup) {
    const std::optional<uint16_t> port = server_.StartOnFreePort(app_.Path(), [&](uint16_t p) {
      fiasPort_ = setup.FiasPort.value_or(p);
      while (fiasPort_ == p) fiasPort_ = FreePort();
      WriteFileBytes(
          app_ / "Option.ini",
          Utf8ToGbk("[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) + "\r\n" + setup.Sys +
                    "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n" +
                    setup.Doorlock + "[FiasLink]\r\nPort=" + std::to_string(fiasPort_) + "\r\n" +
                    setup.Fias));
    });
    if (!port) return false;
    port_ = *port;
    if (!setup.WaitForFiasListener) return true;
    for (int i = 0; i < 1000; ++i) {
      if (ListensOn(server_.Pid(), fiasPort_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Connects a PMS to the desk's link and makes the handshake, PMS first.
  void Link(TFiasPms& pms) {
    ASSERT_EQ(pms.Connect("127.0.0.1", std::to_string(fiasPort_), 10s), TFiasPms::TOutcome::kDone)
        << pms.Error();
    ASSERT_EQ(pms.Handshake(false, 10s), TFiasPms::TOutcome::kDone) << pms.Error();
  }

  // The answer (KA or KZ) to `request`.
  std::string Ask(TFiasPms& pms, const std::string& request, const std::string& answerType = "KA") {
    EXPECT_EQ(pms.Send(request), TFiasPms::TOutcome::kDone);
    return pms.NextOfType(answerType, 20s).value_or("");
  }

  std::string Log() {
    return DeskLog(app_.Path());
  }
  bool WaitForLog(const std::string& text, int times = 1) {
    for (int i = 0; i < 1000; ++i) {
      if (Occurrences(Log(), text) >= static_cast<size_t>(times)) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // RegisterId|CardNo|RoomNo|LastCheckInTime|IsCopy|GuestName of each record.
  std::vector<std::string> Records() {
    std::vector<std::string> rows;
    sqlite3* db = nullptr;
    sqlite3_open_v2((app_ / "Client.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db,
                           "select RegisterId, CardNo, RoomNo, LastCheckInTime, IsCopy, GuestName "
                           "from T_IssueCardRecord order by rowid",
                           -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        const auto text = [stmt](int col) {
          return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
        };
        rows.push_back(text(0) + "|" + text(1) + "|" + text(2) + "|" +
                       DateTimeToText(sqlite3_column_double(stmt, 3)) + "|" +
                       std::to_string(sqlite3_column_int(stmt, 4)) + "|" + text(5));
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  TSimState Encoder() { return ParseSimState(ReadFileBytes(app_ / "veskcom-sim.state")); }
  int64_t EncoderCalls(TSimFunction function) {
    return ParseSimCounts(ReadFileBytes(app_ / "veskcom-sim.state.calls"))
        .Calls[static_cast<size_t>(function)];
  }
  void Sim(const std::string& arguments) {
    const std::string command = (app_ / "veskcom-sim").string() + " " + arguments + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  int StopWithSigterm() { return ExitCode(server_.Signal(SIGTERM)); }
  static int ExitCode(std::optional<int> status) {
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  TTempDir app_;
  TServerProcess server_;
  uint16_t port_ = 0;
  uint16_t fiasPort_ = 0;
};

TEST_F(FiasLinkE2ETest, NewAndCopyCardReadAndDeleteOverTheLinkThenSigtermEndsIt) {
  WriteFileBytes(app_ / "RoomMap.csv", kRoomMap);
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\nKeyCoder=2\r\n"})) << Log();
  TFiasPms pms;
  ASSERT_EQ(pms.Connect("127.0.0.1", std::to_string(fiasPort_), 10s), TFiasPms::TOutcome::kDone);
  std::vector<std::string> description;
  ASSERT_EQ(pms.Handshake(false, 10s, &description), TFiasPms::TOutcome::kDone) << pms.Error();
  ASSERT_EQ(description.size(), 6u);
  EXPECT_TRUE(description[0].starts_with("LD|DA" + Today() + "|TI"));
  EXPECT_TRUE(description[0].ends_with("|V#1.0.0.0|IFDL|"));
  EXPECT_EQ(description[1], "LR|RIKR|FLKCKTRNWSDATIG#GAGDDTGNKOSICTIDRT|");
  EXPECT_EQ(description[2], "LR|RIKA|FLASCTKCWSDATIG#$2|");
  EXPECT_EQ(description[3], "LR|RIKD|FLKCRNWSDATIG#|");
  EXPECT_EQ(description[4], "LR|RIKZ|FLASCTKCRNWSDATIDTGNG#GDKOSI|");
  EXPECT_TRUE(description[5].starts_with("LA|"));

  // A new card: the lock number of the map, the start now (the desk's clock).
  const std::string issued = Ask(pms, KeyRequest("N", "305"));
  EXPECT_EQ(Field(issued, "AS"), "OK") << issued;
  EXPECT_EQ(Field(issued, "CT"), "Card encoded");
  EXPECT_TRUE(issued.starts_with("KA|ASOK|CTCard encoded|KC2|WSFRONT1|G#48812|DA" + Today()));
  const TSimState afterNew = Encoder();
  ASSERT_TRUE(afterNew.LastWrite.has_value());
  EXPECT_EQ(afterNew.LastWrite->LockNo, "00000305");
  EXPECT_EQ(afterNew.LastWrite->LostFlag, 1);
  const std::string timeText = afterNew.LastWrite->TimeText;
  // $2: the card number (characters 5 to 8 of "00000305", then the time text,
  // in upper-case hexadecimal without the leading zero), then the issue number
  // within the hour as two hexadecimal digits.
  EXPECT_EQ(Field(issued, "$2"), "305" + timeText + Hex2(afterNew.LastWrite->SerialInHour));

  // A copy card carries the stored start: the same time text on the card.
  std::this_thread::sleep_for(1100ms);  // the desk's clock moves on meanwhile
  const std::string copied = Ask(pms, KeyRequest("D", "305"));
  EXPECT_EQ(Field(copied, "AS"), "OK") << copied;
  EXPECT_EQ(Field(copied, "CT"), "Copy card encoded");
  const TSimState afterCopy = Encoder();
  EXPECT_EQ(afterCopy.LastWrite->TimeText, timeText);
  EXPECT_EQ(afterCopy.LastWrite->LostFlag, 0);
  // The same card number, but a $2 of its own.
  EXPECT_EQ(Field(copied, "$2"), "305" + timeText + Hex2(afterCopy.LastWrite->SerialInHour));
  EXPECT_NE(Field(copied, "$2"), Field(issued, "$2"));

  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 2u);
  const std::string cardNo = std::to_string(std::stoll("305" + timeText, nullptr, 16));
  EXPECT_TRUE(records[0].starts_with("48812|" + cardNo + "|010300000305|")) << records[0];
  EXPECT_TRUE(records[0].ends_with("|0|张三"));
  EXPECT_TRUE(records[1].ends_with("|1|张三"));
  // Both records carry the same start.
  EXPECT_EQ(records[0].substr(0, records[0].size() - 9),
            records[1].substr(0, records[1].size() - 9));

  // The card on the encoder names its room.
  const std::string read = Ask(pms, "KZ|KC2|WSFRONT1|DA" + Today() + "|TI090000|", "KZ");
  EXPECT_TRUE(read.starts_with("KZ|ASOK|CTCard read|KC2|WSFRONT1|DA" + Today())) << read;
  EXPECT_TRUE(read.ends_with("|RN305|"));

  // A key delete is acknowledged without the encoder.
  const int64_t writes = EncoderCalls(TSimFunction::kWrite);
  const std::string deleted = Ask(pms, "KD|KC2|RN305|WSFRONT1|G#48812|DA" + Today() + "|TI090000|");
  EXPECT_TRUE(deleted.starts_with("KA|ASOK|CTKey delete noted|KC2|WSFRONT1|G#48812|")) << deleted;
  EXPECT_EQ(EncoderCalls(TSimFunction::kWrite), writes);

  // SIGTERM with the link alive: LE, the PMS's LE, the end, exit 0.
  auto stopped = std::async(std::launch::async, [this] { return StopWithSigterm(); });
  ASSERT_TRUE(pms.NextOfType("LE", 10s).has_value());
  ASSERT_EQ(pms.Send("LE|DA" + Today() + "|TI090000|"), TFiasPms::TOutcome::kDone);
  EXPECT_TRUE(pms.WaitClosed(10s));
  EXPECT_EQ(stopped.get(), 0);

  const std::string log = Log();
  EXPECT_NE(log.find(" FIAS 链路：等待连接\r\n"), std::string::npos);
  EXPECT_NE(log.find(" FIAS 链路：已连接\r\n"), std::string::npos);
  EXPECT_NE(log.find(" FIAS 链路：已断开\r\n"), std::string::npos);
  EXPECT_NE(log.find(" FIAS< <STX>" + KeyRequest("N", "305") + "<ETX>\r\n"), std::string::npos);
  EXPECT_NE(log.find(" FIAS> <STX>" + issued + "<ETX>\r\n"), std::string::npos);
  // The job's own lines, as for an XML job.
  EXPECT_NE(log.find(" 开始写卡\r\n"), std::string::npos);
  EXPECT_NE(log.find(" 新建房间010300000305\r\n"), std::string::npos);
  EXPECT_EQ(Occurrences(log, " 房间(00000305)发卡成功\r\n"), 2u);
  EXPECT_NE(log.find(" FIAS KD：房间 305 的钥匙删除已确认，编码器无需写卡\r\n"), std::string::npos);
  EXPECT_NE(log.find(" FIAS 收到 PMS 的 LE，链路关闭\r\n"), std::string::npos);
}

TEST_F(FiasLinkE2ETest, TheDeskSpeaksFirstWhenThePmsWaits) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
  TFiasPms pms;
  ASSERT_EQ(pms.Connect("127.0.0.1", std::to_string(fiasPort_), 10s), TFiasPms::TOutcome::kDone);
  ASSERT_EQ(pms.Handshake(/*deskFirst=*/true, 10s), TFiasPms::TOutcome::kDone) << pms.Error();
  EXPECT_TRUE(WaitForLog(" FIAS 连接后 3 秒内未收到 PMS 的 LS，发送 LS\r\n"));
  // Without a room map RN is the lock number; the blank card gives no read.
  const std::string read = Ask(pms, "KZ|WSFRONT1|DA" + Today() + "|TI090000|", "KZ");
  EXPECT_EQ(Field(read, "AS"), "RY") << read;
  EXPECT_EQ(Field(read, "CT"), "Card not read, retry");
  const std::string issued = Ask(pms, KeyRequest("N", "0306"));
  EXPECT_EQ(Field(issued, "AS"), "OK") << issued;
  const std::string again = Ask(pms, "KZ|WSFRONT1|DA" + Today() + "|TI090000|", "KZ");
  EXPECT_TRUE(again.ends_with("|RN00000306|")) << again;  // the padded read-back itself
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(FiasLinkE2ETest, RefusalsGetTheirAnswerStatusAndNeitherEncoderNorRecord) {
  WriteFileBytes(app_ / "RoomMap.csv", kRoomMap);
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\nKeyCoder=2\r\nBusyWaitSeconds=0\r\n"})) << Log();
  TFiasPms pms;
  Link(pms);
  const struct {
    std::string Request;
    std::string As;
    std::string Ct;
  } cases[] = {
      {KeyRequest("N", "999"), "UR", "Room not in room map"},
      {KeyRequest("N", "00000305"), "UR", "Room not in room map"},
      {KeyRequest("O", "305"), "UR", "One-shot keys not supported"},
      {KeyRequest("N", "305", "K#3|"), "UR", "One key per request"},
      {"KR|KC2|KTN|RN305|WSFRONT1|GA" + Today() + "|G#1|", "UR", "Departure date missing"},
      {"KR|KC2|KTN|RN305|WSFRONT1|GD251399|G#1|", "UR", "Unreadable date or time"},
      {"KR|KC7|KTN|RN305|WSFRONT1|GD" + Today(2) + "|G#1|", "UR", "Other key coder"},
      {"KM|KC2|RN305|WSFRONT1|G#1|GD" + Today(3) + "|", "UR", "Key change not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    const std::string answer = Ask(pms, c.Request);
    EXPECT_EQ(Field(answer, "AS"), c.As) << answer;
    EXPECT_EQ(Field(answer, "CT"), c.Ct);
  }
  EXPECT_EQ(EncoderCalls(TSimFunction::kWrite), 0);

  // The encoder refuses the write: RY, and the write is recorded as for XML.
  Sim("fail tem_writemsdata1 2");
  const std::string refused = Ask(pms, KeyRequest("N", "305"));
  EXPECT_EQ(Field(refused, "AS"), "RY") << refused;
  EXPECT_EQ(Field(refused, "CT"), "Card not encoded, retry");
  EXPECT_EQ(Field(refused, "$2"), "");

  // The encoder busy with an XML job beyond BusyWaitSeconds: BY.
  Sim("delay 3000");
  auto xml = std::async(std::launch::async, [this] {
    TPmsClient client(port_);
    client.Send("<DoorRequest type=\"ReadCard\"/>" + kNul);
    return client.Receive();
  });
  ASSERT_TRUE(WaitForLog(" 执行操作->\r\n"));
  std::this_thread::sleep_for(500ms);  // the read holds the encoder for 3 s now
  const std::string busy = Ask(pms, KeyRequest("N", "306"));
  EXPECT_EQ(Field(busy, "AS"), "BY") << busy;
  EXPECT_EQ(Field(busy, "CT"), "Encoder busy");
  xml.get();
  Sim("delay 0");

  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].starts_with("48812|0|010300000305|")) << records[0];
  const std::string log = Log();
  EXPECT_NE(log.find(" FIAS 拒绝 KR，回复 UR：房号 999 不在 RoomMap.csv 中\r\n"),
            std::string::npos);
  EXPECT_NE(log.find(" FIAS 拒绝 KR，回复 BY：编码器 0 秒内未空闲\r\n"), std::string::npos);
  EXPECT_NE(log.find(" 写卡失败，返回: r=2\r\n"), std::string::npos);
}

// Records as third-party PMSs send them, byte for byte: GBK names whose
// characters end in the byte '|' (瑋 is AC 7C, 東 96 7C), and KC01 for the
// desk's KeyCoder=1.
TEST_F(FiasLinkE2ETest, GbkNamesWithABarAsSecondByteAndAKeyCoderWithLeadingZerosAreServed) {
  WriteFileBytes(app_ / "RoomMap.csv", kRoomMap);
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\nKeyCoder=1\r\nEncoding=GBK\r\n"})) << Log();
  TFiasPms pms(TFiasEncoding::kGbk);
  Link(pms);
  const struct {
    std::string KeyCoder;
    std::string Room;
    std::string Name;
  } cases[] = {
      {"1", "305", "王瑋"},
      {"01", "306", "陳東方"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string request = "KR|KC" + c.KeyCoder + "|KTN|RN" + c.Room + "|WSFRONT1|GD" +
                                Today(2) + "|G#48812|GN" + Utf8ToGbk(c.Name) + "|";
    ASSERT_EQ(pms.Send(request), TFiasPms::TOutcome::kDone);
    const std::string answer = pms.NextOfType("KA", 20s).value_or("");
    EXPECT_TRUE(answer.starts_with("KA|ASOK|CTCard encoded|KC" + c.KeyCoder + "|WSFRONT1|G#48812|"))
        << answer;
  }
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].ends_with("|0|王瑋")) << records[0];
  EXPECT_TRUE(records[1].ends_with("|0|陳東方")) << records[1];
  EXPECT_EQ(Encoder().LastWrite->LockNo, "00000306");
}

TEST_F(FiasLinkE2ETest, AnEncoderPortThatDidNotOpenAnswersUnableAndCallsNothing) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n", .Doorlock = "PortName=COM13\r\n"})) << Log();
  ASSERT_TRUE(WaitForLog(" 串口打开失败:COM13\r\n"));
  TFiasPms pms;
  Link(pms);
  const std::string answer = Ask(pms, KeyRequest("N", "0305"));
  EXPECT_EQ(Field(answer, "AS"), "UR") << answer;
  EXPECT_EQ(Field(answer, "CT"), "Encoder port not open");
  const std::string read = Ask(pms, "KZ|WSFRONT1|", "KZ");
  EXPECT_EQ(Field(read, "AS"), "UR") << read;
  EXPECT_EQ(Field(read, "CT"), "Encoder port not open");
  EXPECT_EQ(EncoderCalls(TSimFunction::kWrite), 0);
  EXPECT_EQ(EncoderCalls(TSimFunction::kRead), 0);
  EXPECT_TRUE(Records().empty());
  EXPECT_NE(Log().find(" FIAS 拒绝 KR，回复 UR：编码器串口未打开\r\n"), std::string::npos);
}

TEST_F(FiasLinkE2ETest, GarbageBetweenRecordsIsDroppedAndTheLinkGoesOn) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
  TFiasPms pms;
  Link(pms);
  EXPECT_EQ(Field(Ask(pms, KeyRequest("N", "0305")), "AS"), "OK");
  std::string burst = "\r\n\x05noise|KR|RN999|\x03\x03";
  burst += "\x02KR|RN1|half a record cut by a new STX";
  burst += "\x02" + std::string(3000, 'x') + "\x03";  // too long
  burst += "\x02ZZ\x03";                              // cannot be read
  burst += std::string("\x00\xff\xfe", 3);
  ASSERT_EQ(pms.SendBytes(burst), TFiasPms::TOutcome::kDone);
  // The KR cut by a new STX is answered as unreadable; the rest has no key
  // record's type.
  const std::string cut = pms.NextOfType("KA", 10s).value_or("");
  EXPECT_EQ(Field(cut, "AS"), "UR") << cut;
  EXPECT_EQ(Field(cut, "CT"), "Unreadable record");
  const std::string issued = Ask(pms, KeyRequest("N", "0306"));
  EXPECT_EQ(Field(issued, "AS"), "OK") << issued;
  // Only the two good requests reached the encoder.
  EXPECT_EQ(EncoderCalls(TSimFunction::kWrite), 2);
  EXPECT_EQ(Records().size(), 2u);
  const std::string log = Log();
  EXPECT_NE(log.find(" FIAS 丢弃 2002 字节：记录超过 2000 字节\r\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" FIAS 无法读取的记录已跳过：记录类型后没有 |\r\n"), std::string::npos);
}

TEST_F(FiasLinkE2ETest, APmsThatVanishesMidJobIsServedWhenItComesBack) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
  {
    TFiasPms pms;
    Link(pms);
    Sim("delay 1500");
    ASSERT_EQ(pms.Send(KeyRequest("N", "0305")), TFiasPms::TOutcome::kDone);
    ASSERT_TRUE(WaitForLog(" 开始写卡\r\n"));
  }  // the PMS is gone while the card is being written
  TFiasPms back;
  Link(back);
  // The first card was written and recorded; its answer comes on the PMS's
  // new connection, before the answer of its next request.
  const std::optional<std::string> held = back.NextOfType("KA", 20s);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(Field(*held, "AS"), "OK") << *held;
  EXPECT_TRUE(WaitForLog(" 发送暂存的 1 条记录\r\n"));
  Sim("delay 0");
  const std::string issued = Ask(back, KeyRequest("N", "0306"));
  EXPECT_EQ(Field(issued, "AS"), "OK") << issued;
  EXPECT_EQ(Occurrences(Log(), "FIAS 链路未建立，KA 记录未发送"), 0u);
  const std::vector<std::string> records = Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[0].find("|0305|"), std::string::npos);
  EXPECT_NE(records[1].find("|0306|"), std::string::npos);
  EXPECT_NE(Log().find(" FIAS 链路：已断开\r\n"), std::string::npos);
}

// The PMS restarts the link (LS, then LA) while a KR is at a slow encoder:
// the answer of the card made goes out after the new handshake, not lost.
TEST_F(FiasLinkE2ETest, AnLsWhileTheCardIsWrittenDelaysItsAnswerUntilTheLinkIsAliveAgain) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
  TFiasPms pms;
  Link(pms);
  Sim("delay 1500");
  ASSERT_EQ(pms.Send(KeyRequest("N", "0305")), TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(WaitForLog(" 开始写卡\r\n"));
  ASSERT_EQ(pms.Send("LS|DA" + Today() + "|TI090000|"), TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(pms.NextOfType("LA", 10s).has_value());
  ASSERT_TRUE(WaitForLog(" FIAS 链路未建立，KA 记录暂存，链路建立后发送\r\n"));
  EXPECT_EQ(pms.Next(200ms), std::nullopt);  // nothing before our LA
  ASSERT_EQ(pms.Send("LA|DA" + Today() + "|TI090001|"), TFiasPms::TOutcome::kDone);
  const std::optional<std::string> answer = pms.NextOfType("KA", 10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Field(*answer, "AS"), "OK") << *answer;
  EXPECT_EQ(Field(*answer, "CT"), "Card encoded");
  EXPECT_EQ(Records().size(), 1u);
}

// Two connections race for the link while a job runs on the first: the
// second takes it over; the first's new handshake does not take it back, its
// answer goes out on the second, and the second stays the link.
TEST_F(FiasLinkE2ETest, AConnectionTakenOverDoesNotTakeTheLinkBack) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
  TFiasPms first;
  Link(first);
  Sim("delay 2000");
  ASSERT_EQ(first.Send(KeyRequest("N", "0305")), TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(WaitForLog(" 开始写卡\r\n"));
  TFiasPms second;
  Link(second);
  ASSERT_TRUE(WaitForLog("已完成握手，接管链路，旧连接 "));
  ASSERT_EQ(first.Handshake(false, 10s), TFiasPms::TOutcome::kDone) << first.Error();
  const std::optional<std::string> answer = second.NextOfType("KA", 20s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Field(*answer, "AS"), "OK") << *answer;
  EXPECT_TRUE(first.WaitClosed(10s));
  Sim("delay 0");
  const std::string read = Ask(second, "KZ|KC2|WSFRONT1|DA" + Today() + "|TI090000|", "KZ");
  EXPECT_EQ(Field(read, "AS"), "OK") << read;
  const std::string log = Log();
  EXPECT_EQ(Occurrences(log, "已完成握手，接管链路"), 1u);
  EXPECT_EQ(Occurrences(log, " FIAS 链路：已断开\r\n"), 0u);
  EXPECT_EQ(Occurrences(log, " FIAS 链路：已连接\r\n"), 1u);
}

// A PMS lock driver that skips the handshake gets its key records answered at
// once as not run, never our LS in their place; a key record with an empty
// field on a live link is answered as unreadable with what can be matched.
TEST_F(FiasLinkE2ETest, KeyRecordsWithoutHandshakeOrUnreadableAreAnswered) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
  TFiasPms driver;
  ASSERT_EQ(driver.Connect("127.0.0.1", std::to_string(fiasPort_), 10s), TFiasPms::TOutcome::kDone);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(driver.Send(KeyRequest("N", "0305")), TFiasPms::TOutcome::kDone);
  const std::optional<std::string> first = driver.Next(10s);
  ASSERT_TRUE(first.has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s);  // not our LS 3 s later
  EXPECT_TRUE(first->starts_with("KA|ASUR|CTLink not started|KC2|WSFRONT1|G#48812|DA" + Today()))
      << *first;
  ASSERT_EQ(driver.Send("KZ|KC2|WSFRONT1|"), TFiasPms::TOutcome::kDone);
  const std::string read = driver.NextOfType("KZ", 10s).value_or("");
  EXPECT_TRUE(read.starts_with("KZ|ASUR|CTLink not started|KC2|WSFRONT1|")) << read;
  EXPECT_TRUE(read.ends_with("|RN|"));
  EXPECT_EQ(EncoderCalls(TSimFunction::kWrite), 0);

  TFiasPms pms;
  Link(pms);
  const std::string unreadable = Ask(pms, "KR|KC2|KTN||RN305|WSFRONT1|G#48813|");
  EXPECT_TRUE(unreadable.starts_with("KA|ASUR|CTUnreadable record|KC2|WSFRONT1|G#48813|DA"))
      << unreadable;
  EXPECT_EQ(EncoderCalls(TSimFunction::kWrite), 0);
  EXPECT_TRUE(Records().empty());
}

// A PMS that writes its records without STX and ETX: the desk shows in the
// log what it sent, once it has been quiet for a second.
TEST_F(FiasLinkE2ETest, WhatAnUnframedPeerSendsIsLogged) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
  TFiasPms pms;
  ASSERT_EQ(pms.Connect("127.0.0.1", std::to_string(fiasPort_), 10s), TFiasPms::TOutcome::kDone);
  const std::string unframed = "LS|DA" + Today() + "|TI090000|";
  ASSERT_EQ(pms.SendBytes(unframed), TFiasPms::TOutcome::kDone);
  EXPECT_TRUE(WaitForLog(" FIAS 丢弃 " + std::to_string(unframed.size()) +
                         " 字节：记录之外的字节：" + unframed + "\r\n"));
  // Our LS after 3 s, for an LS that never came framed.
  EXPECT_TRUE(pms.NextOfType("LS", 10s).has_value());
  EXPECT_TRUE(WaitForLog(" FIAS 连接后 3 秒内未收到 PMS 的 LS，发送 LS\r\n"));
}

// A PMS that vanishes without FIN or reset (its host gone, a firewall that
// forgot the connection) is noticed within about 30 s by TCP keep-alive:
// listen mode says the link is down, connect mode dials again. The peer is
// made to vanish by taking the loopback device of a private network
// namespace down.
class FiasLinkVanishedPeerTest : public FiasLinkE2ETest,
                                 public testing::WithParamInterface<bool /*connect mode*/> {};

bool NamespaceRequired() {
  const char* value = std::getenv("VESK_REQUIRE_NETNS");
  return value != nullptr && std::string(value) == "1";
}

TEST_P(FiasLinkVanishedPeerTest, IsNoticedByKeepAlive) {
  const bool connectMode = GetParam();
  TPrivateNetwork network;
  if (!network.Entered()) {
    if (NamespaceRequired()) FAIL() << "no private network namespace: " << network.Why();
    GTEST_SKIP() << "no private network namespace (needs root): " << network.Why();
  }
  TFiasPms pms;
  if (connectMode) {
    ASSERT_EQ(pms.Listen("127.0.0.1", 0), TFiasPms::TOutcome::kDone);
    ASSERT_TRUE(Start({.Fias = "Mode=connect\r\nHost=127.0.0.1\r\n",
                       .FiasPort = pms.ListenPort(),
                       .WaitForFiasListener = false}))
        << Log();
    ASSERT_EQ(pms.Accept(10s), TFiasPms::TOutcome::kDone) << pms.Error();
    ASSERT_EQ(pms.Handshake(false, 10s), TFiasPms::TOutcome::kDone) << pms.Error();
  } else {
    ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
    Link(pms);
  }
  ASSERT_TRUE(WaitForLog(" FIAS 链路：已连接\r\n"));

  const auto vanished = std::chrono::steady_clock::now();
  ASSERT_TRUE(network.SetLoopback(false));
  const std::string lost = connectMode ? " FIAS 链路：正在重连\r\n" : " FIAS 链路：已断开\r\n";
  bool noticed = false;
  while (!noticed && std::chrono::steady_clock::now() < vanished + 40s) {
    noticed = Occurrences(Log(), lost) > 0;
    if (!noticed) std::this_thread::sleep_for(200ms);
  }
  ASSERT_TRUE(noticed) << Log();
  EXPECT_LT(std::chrono::steady_clock::now() - vanished, 35s);
  EXPECT_NE(Log().find(" FIAS 连接中断："), std::string::npos);

  ASSERT_TRUE(network.SetLoopback(true));
  if (connectMode) {
    // The desk dials again and the link comes back.
    ASSERT_EQ(pms.Accept(15s), TFiasPms::TOutcome::kDone) << pms.Error();
    ASSERT_EQ(pms.Handshake(false, 10s), TFiasPms::TOutcome::kDone) << pms.Error();
    EXPECT_TRUE(WaitForLog(" FIAS 链路：已连接\r\n", 2));
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, FiasLinkVanishedPeerTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "ConnectMode" : "ListenMode";
                         });

TEST_F(FiasLinkE2ETest, SigtermAnswersTheJobAtTheEncoderBeforeLeAndExitsWithoutThePmsLe) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n"})) << Log();
  TFiasPms pms;
  Link(pms);
  Sim("delay 1500");
  ASSERT_EQ(pms.Send(KeyRequest("N", "0305")), TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(WaitForLog(" 开始写卡\r\n"));
  auto stopped = std::async(std::launch::async, [this] { return StopWithSigterm(); });
  const std::optional<std::string> answer = pms.Next(10s);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(Field(*answer, "AS"), "OK") << *answer;
  const std::optional<std::string> end = pms.Next(10s);
  ASSERT_TRUE(end.has_value());
  EXPECT_TRUE(end->starts_with("LE|"));
  // The PMS says nothing more: the desk waits 2 s and goes.
  EXPECT_TRUE(pms.WaitClosed(10s));
  EXPECT_EQ(stopped.get(), 0);
  EXPECT_NE(Log().find(" FIAS 2 秒内未收到 PMS 的 LE，链路关闭\r\n"), std::string::npos);
  EXPECT_EQ(Records().size(), 1u);
}

TEST_F(FiasLinkE2ETest, InListenModeARefusedPeerGetsNothing) {
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\n", .Sys = "AllowedPeers=127.0.0.1\r\n"})) << Log();
  TPeerClient refused("127.0.0.3", "127.0.0.1", fiasPort_);
  ASSERT_TRUE(refused.Connected());
  refused.Send("\x02LS|\x03");
  // Not even the LS a served connection gets after 3 silent seconds.
  EXPECT_EQ(refused.Receive(SIZE_MAX, 4s), "");
  EXPECT_TRUE(refused.Ended());
  EXPECT_TRUE(WaitForLog(" 拒绝来自 127.0.0.3 的连接（端口 " + std::to_string(fiasPort_) +
                         "）：该地址不在 AllowedPeers 之列\r\n"));
  TFiasPms allowed;
  Link(allowed);
  EXPECT_EQ(Occurrences(Log(), "FIAS 连接已建立："), 1u);
}

TEST_F(FiasLinkE2ETest, ConnectModeReachesThePmsAndReconnectsAfterALoss) {
  TFiasPms pms;
  ASSERT_EQ(pms.Listen("127.0.0.1", 0), TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(Start({.Fias = "Mode=connect\r\nHost=127.0.0.1\r\n",
                     .FiasPort = pms.ListenPort(),
                     .WaitForFiasListener = false}))
      << Log();
  ASSERT_EQ(pms.Accept(10s), TFiasPms::TOutcome::kDone);
  ASSERT_EQ(pms.Handshake(false, 10s), TFiasPms::TOutcome::kDone) << pms.Error();
  EXPECT_EQ(Field(Ask(pms, KeyRequest("N", "0305")), "AS"), "OK");

  pms.Close();  // the PMS goes away; the desk dials again 5 s later
  ASSERT_TRUE(WaitForLog(" FIAS 链路：正在重连\r\n"));
  ASSERT_EQ(pms.Accept(15s), TFiasPms::TOutcome::kDone) << pms.Error();
  // This time the PMS waits for the desk to speak first.
  ASSERT_EQ(pms.Handshake(true, 10s), TFiasPms::TOutcome::kDone) << pms.Error();
  const std::string copied = Ask(pms, KeyRequest("D", "0305"));
  EXPECT_EQ(Field(copied, "AS"), "OK") << copied;
  EXPECT_EQ(Records().size(), 2u);

  auto stopped = std::async(std::launch::async, [this] { return StopWithSigterm(); });
  ASSERT_TRUE(pms.NextOfType("LE", 10s).has_value());
  pms.Send("LE|DA" + Today() + "|TI090000|");
  EXPECT_EQ(stopped.get(), 0);
  const std::string log = Log();
  EXPECT_NE(log.find(" FIAS 已连接到 PMS 127.0.0.1:" + std::to_string(pms.ListenPort())),
            std::string::npos);
  EXPECT_NE(log.find(" FIAS 与 PMS 127.0.0.1:" + std::to_string(pms.ListenPort()) +
                     " 的连接已结束，5 秒后重新连接\r\n"),
            std::string::npos);
  EXPECT_EQ(Occurrences(log, " FIAS 链路：已连接\r\n"), 2u);
}

TEST_F(FiasLinkE2ETest, ABadSettingKeepsTheLinkOffAndTheXmlListenerServes) {
  ASSERT_TRUE(
      Start({.Fias = "Mode=listen\r\nKeepAliveMinutes=2\r\n", .WaitForFiasListener = false}))
      << Log();
  EXPECT_TRUE(
      WaitForLog(" Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] "
                 "KeepAliveMinutes=2（应为 0（不发送）或 5 到 1440 分钟）\r\n"));
  TPmsClient client(port_);
  client.Send("<DoorRequest type=\"ReadCard\"/>" + kNul);
  EXPECT_NE(client.Receive().find("<ResultCode>"), std::string::npos);
  EXPECT_FALSE(ListensOn(server_.Pid(), fiasPort_));
  EXPECT_EQ(Log().find("FIAS 链路："), std::string::npos);  // no status without a link
  EXPECT_EQ(StopWithSigterm(), 0);
}

TEST_F(FiasLinkE2ETest, ARoutingDeskWithoutALocalCoderOpensNoEncoderPortAndKeepsTheLink) {
  WriteFileBytes(app_ / "KeyCoders.csv",
                 "KeyCoder,Desk,Workstations,Name\r\n1,127.0.0.2:" + std::to_string(FreePort()) +
                     ",FRONT1,前台1\r\n2,127.0.0.3:" + std::to_string(FreePort()) + ",,前台2\r\n");
  ASSERT_TRUE(Start({.Fias = "Mode=listen\r\nDefaultKeyCoder=2\r\n"})) << Log();
  ASSERT_TRUE(
      WaitForLog(" KeyCoders.csv 中没有 local 行：本机没有编码器，只转发钥匙记录，不打开串口\r\n"));
  EXPECT_EQ(Log().find("串口打开"), std::string::npos);  // neither opened nor failed: not tried

  // The XML jobs answer as without a device, and nothing reaches the library.
  TPmsClient client(port_);
  client.Send(
      "<DoorRequest "
      "type=\"IssueCard\"><F0/><RegisterId>R1</RegisterId><BuildingCode>01</BuildingCode>"
      "<FloorCode>03</FloorCode><RoomNo>0305</RoomNo><GuestName>张三</GuestName>"
      "<InDate>2024-05-01</InDate><InTime>14:00:00</InTime><OutDate>2024-05-03</OutDate>"
      "<OutTime>12:00:00</OutTime><IsCopy>0</IsCopy><KeepConnectionOpen>1</KeepConnectionOpen>"
      "</DoorRequest>" +
      kNul + "<DoorRequest type=\"ReadCard\"/>" + kNul);
  const std::string answers = client.Receive(2);
  EXPECT_NE(answers.find("<ResultCode>500</ResultCode><ResultMessage>发卡失败<"), std::string::npos)
      << answers;
  EXPECT_NE(answers.find("<ResultCode>500</ResultCode><ResultMessage>读卡失败<"), std::string::npos)
      << answers;
  if (std::filesystem::exists(app_ / "veskcom-sim.state.calls")) {
    EXPECT_EQ(EncoderCalls(TSimFunction::kSelecom), 0);
    EXPECT_EQ(EncoderCalls(TSimFunction::kWrite), 0);
  }

  // The link is on: a PMS makes its handshake.
  TFiasPms pms;
  Link(pms);
  EXPECT_TRUE(WaitForLog(" FIAS 链路：已连接\r\n"));
  EXPECT_EQ(StopWithSigterm(), 0);
}

TEST_F(FiasLinkE2ETest, ABadKeyCoderTableOrSettingBesideItKeepsTheLinkOffAndTheEncoderServes) {
  const std::string table =
      "KeyCoder,Desk,Workstations,Name\r\n1,local,FRONT1,\r\n2,127.0.0.2:8890,FRONT1,\r\n";
  const struct {
    std::string Fias;
    std::string Table;
    std::string Line;  // after the folder, for the table's own line
  } cases[] = {
      {"Mode=listen\r\n", table, "KeyCoders.csv：第 3 行的 WS FRONT1 已在第 2 行列出\r\n"},
      {"Mode=listen\r\nKeyCoder=1\r\n", "KeyCoder,Desk,Workstations,Name\r\n1,local,FRONT1,\r\n",
       " Option.ini 设置无法识别，FIAS 链路未启动：[FiasLink] KeyCoder=1（有 KeyCoders.csv "
       "时不能设置，编码器由表选择）\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Fias);
    WriteFileBytes(app_ / "KeyCoders.csv", c.Table);
    ASSERT_TRUE(Start({.Fias = c.Fias, .WaitForFiasListener = false})) << Log();
    EXPECT_TRUE(WaitForLog(c.Line)) << Log();
    EXPECT_TRUE(WaitForLog(" 串口打开成功:"));  // a table that is refused takes nothing away
    TPmsClient client(port_);
    client.Send("<DoorRequest type=\"ReadCard\"/>" + kNul);
    EXPECT_NE(client.Receive().find("<ResultCode>"), std::string::npos);
    EXPECT_FALSE(ListensOn(server_.Pid(), fiasPort_));
    EXPECT_EQ(Log().find("FIAS 链路："), std::string::npos);
    EXPECT_EQ(Occurrences(Log(), "FIAS 链路未启动"), 1u);
    EXPECT_EQ(StopWithSigterm(), 0);
    for (const auto& e : std::filesystem::directory_iterator(app_.Path())) {
      if (e.path().extension() == ".LOG") std::filesystem::remove(e.path());
    }
  }
}

TEST_F(FiasLinkE2ETest, AnXmlPortHeldByAnotherProgramLeavesTheLinkServingOffscreen) {
  // Another program listens on the XML port, on every address.
  struct TSquatter {
    int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ~TSquatter() {
      if (Fd >= 0) close(Fd);
    }
  } held;
  const int squatter = held.Fd;
  ASSERT_GE(squatter, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof addr;
  ASSERT_EQ(bind(squatter, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(squatter, 1), 0);
  ASSERT_EQ(getsockname(squatter, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const uint16_t xmlPort = ntohs(addr.sin_port);
  fiasPort_ = FreePort();
  WriteFileBytes(app_ / "Option.ini",
                 "[SysOption]\r\nDoorlockPortNo=" + std::to_string(xmlPort) +
                     "\r\n[FiasLink]\r\nMode=listen\r\nPort=" + std::to_string(fiasPort_) + "\r\n");
  const std::filesystem::path stderrFile = app_ / "stderr.txt";
  server_.Launch(app_.Path(), {}, stderrFile);

  bool listening = false;
  for (int i = 0; i < 1000 && !listening && !server_.HasExited(); ++i) {
    listening = ListensOn(server_.Pid(), fiasPort_);
    if (!listening) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(listening) << Log();
  TFiasPms pms;
  Link(pms);
  EXPECT_EQ(Field(Ask(pms, KeyRequest("N", "0305")), "AS"), "OK");
  EXPECT_EQ(ListenerFailuresLogged(app_.Path()), 1u);
  EXPECT_FALSE(ListensOn(server_.Pid(), xmlPort));
  EXPECT_NE(ReadFileBytes(stderrFile).find("VeskDoorLock: 门锁接口监听服务器启动失败:"),
            std::string::npos)
      << ReadFileBytes(stderrFile);

  auto stopped = std::async(std::launch::async, [this] { return StopWithSigterm(); });
  ASSERT_TRUE(pms.NextOfType("LE", 10s).has_value());
  ASSERT_EQ(pms.Send("LE|DA" + Today() + "|TI090000|"), TFiasPms::TOutcome::kDone);
  EXPECT_EQ(stopped.get(), 0);
}

}  // namespace

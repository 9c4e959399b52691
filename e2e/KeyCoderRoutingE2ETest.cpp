// End-to-end tests of key-coder routing: three built VeskDoorLock programs,
// each in its own folder with its own simulated encoder and record store. The
// routing desk holds the PMS's link (with a local coder 1 and KeyCoders.csv)
// and two desks serve coders 2 and 3 on 127.0.0.2 and 127.0.0.3. A PMS of our
// own interleaves KR, KZ and KD for all three; one desk is killed mid-request
// and started again, one is stopped with SIGSTOP. Every wait is bounded; only
// loopback addresses are used; every process is ended in teardown.
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <signal.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "common/ClockUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/DeskLogUnit.h"
#include "e2e/testing/RecordedRoomsUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "simulator/SimStateUnit.h"
#include "tools/FiasPmsUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

std::string Today(int days = 0) { return FormatFiasDate(SystemClock().Now() + days); }

// A new card for lock `room` on coder `kc`, reservation `reservation`.
std::string KeyRequest(const std::string& kc, const std::string& room,
                       const std::string& reservation) {
  return "KR|KC" + kc + "|KTN|RN" + room + "|WSFRONT" + kc + "|GA" + Today() + "|GD" + Today(2) +
         "|DT11:00|G#" + reservation + "|GN张三|DA" + Today() + "|TI090000|";
}
std::string KeyRead(const std::string& kc) {
  return "KZ|KC" + kc + "|WSFRONT" + kc + "|DA" + Today() + "|TI090000|";
}
std::string KeyDelete(const std::string& kc, const std::string& room,
                      const std::string& reservation) {
  return "KD|KC" + kc + "|RN" + room + "|WSFRONT" + kc + "|G#" + reservation + "|DA" + Today() +
         "|TI090000|";
}

// The value of field `id` of a record's data ("" when it lacks it).
std::string Field(const std::string& record, const std::string& id) {
  const size_t at = record.find("|" + id);
  if (at == std::string::npos) return "";
  const size_t end = record.find('|', at + 1);
  return record.substr(at + 1 + id.size(), end - at - 1 - id.size());
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// One desk: the program in a folder of its own.
class TDesk {
 public:
  TDesk() { InstallPrograms(app_.Path()); }
  ~TDesk() { Kill(); }
  TDesk(const TDesk&) = delete;
  TDesk& operator=(const TDesk&) = delete;

  // Starts the program with [FiasLink] Mode=listen, its Port and `fias`.
  bool Start(const std::string& fias) {
    const std::optional<uint16_t> port = server_.StartOnFreePort(app_.Path(), [&](uint16_t p) {
      if (fiasPort_ == 0 || fiasPort_ == p) fiasPort_ = FreePort();
      while (fiasPort_ == p) fiasPort_ = FreePort();
      WriteFileBytes(app_ / "Option.ini",
                     Utf8ToGbk("[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                               "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n"
                               "UseNativeDoorlockDb=1\r\n[FiasLink]\r\nMode=listen\r\nPort=" +
                               std::to_string(fiasPort_) + "\r\n" + fias));
    });
    if (!port) return false;
    xmlPort_ = *port;
    return WaitForFiasListener();
  }
  // Starts the program again as it was configured (after it was killed).
  bool Restart() {
    server_.Launch(app_.Path());
    return server_.WaitUntilListening(xmlPort_) == TServerProcess::TStart::kListening &&
           WaitForFiasListener();
  }
  void Kill() {
    if (stopped_) Signal(SIGCONT);
    stopped_ = false;
    server_.Kill();
  }
  void Stop() {
    Signal(SIGSTOP);
    stopped_ = true;
  }
  void Signal(int sig) {
    if (server_.Pid() > 0) kill(server_.Pid(), sig);
  }

  std::string Log() {
    return DeskLog(app_.Path());
  }
  // True once `text` is in the log `times` times; waits at most `wait`.
  bool WaitForLog(const std::string& text, size_t times = 1, std::chrono::milliseconds wait = 20s) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      if (Occurrences(Log(), text) >= times) return true;
      std::this_thread::sleep_for(20ms);
    }
    return Occurrences(Log(), text) >= times;
  }
  // The RoomNo of each issued card's record.
  std::vector<std::string> RecordedRooms() const { return vesk_testing::RecordedRooms(app_.Path()); }
  std::optional<std::string> LastLockWritten() {
    const TSimState state = ParseSimState(ReadFileBytes(app_ / "veskcom-sim.state"));
    if (!state.LastWrite) return std::nullopt;
    return state.LastWrite->LockNo;
  }
  void Sim(const std::string& arguments) {
    const std::string command = (app_ / "veskcom-sim").string() + " " + arguments + " >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  const fs::path& Folder() const { return app_.Path(); }
  uint16_t FiasPort() const { return fiasPort_; }

 private:
  bool WaitForFiasListener() {
    for (int i = 0; i < 1000; ++i) {
      if (ListensOn(server_.Pid(), fiasPort_)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  TTempDir app_;
  TServerProcess server_;
  uint16_t xmlPort_ = 0;
  uint16_t fiasPort_ = 0;
  bool stopped_ = false;
};

class KeyCoderRoutingE2ETest : public testing::Test {
 protected:
  void TearDown() override {
    for (TDesk* desk : {&router_, &desk2_, &desk3_}) desk->Kill();
  }

  // Starts the two desks, then the routing desk with its table, and links
  // the PMS once both desks are online.
  void StartAll(int deskAnswerSeconds) {
    ASSERT_TRUE(desk2_.Start("KeyCoder=2\r\n")) << desk2_.Log();
    ASSERT_TRUE(desk3_.Start("KeyCoder=3\r\n")) << desk3_.Log();
    WriteFileBytes(router_.Folder() / "KeyCoders.csv",
                   "KeyCoder,Desk,Workstations,Name\r\n1,local,FRONT1,前台1\r\n2,127.0.0.2:" +
                       std::to_string(desk2_.FiasPort()) + ",FRONT2,前台2\r\n3,127.0.0.3:" +
                       std::to_string(desk3_.FiasPort()) + ",FRONT3,前台3\r\n");
    ASSERT_TRUE(router_.Start("DeskAnswerSeconds=" + std::to_string(deskAnswerSeconds) + "\r\n"))
        << router_.Log();
    ASSERT_TRUE(router_.WaitForLog(Online("2"))) << router_.Log();
    ASSERT_TRUE(router_.WaitForLog(Online("3"))) << router_.Log();
    ASSERT_EQ(pms_.Connect("127.0.0.1", std::to_string(router_.FiasPort()), 10s),
              TFiasPms::TOutcome::kDone);
    ASSERT_EQ(pms_.Handshake(false, 10s), TFiasPms::TOutcome::kDone) << pms_.Error();
  }

  std::string Online(const std::string& kc) {
    const TDesk& desk = kc == "2" ? desk2_ : desk3_;
    return "编码器 " + kc + "（前台" + kc + "，127.0.0." + kc + ":" +
           std::to_string(desk.FiasPort()) + "）已连接";
  }

  // The next `count` answers (KA or KZ), in the order they came.
  std::vector<std::string> Answers(size_t count, std::chrono::milliseconds wait = 30s) {
    std::vector<std::string> answers;
    const auto until = std::chrono::steady_clock::now() + wait;
    while (answers.size() < count && std::chrono::steady_clock::now() < until) {
      const std::optional<std::string> record = pms_.Next(1s);
      if (!record) continue;
      if (record->starts_with("KA|") || record->starts_with("KZ|")) answers.push_back(*record);
    }
    return answers;
  }
  // The answer among `answers` of type `type` for coder `kc` ("" when none).
  static std::string Of(const std::vector<std::string>& answers, const std::string& type,
                        const std::string& kc) {
    for (const std::string& a : answers) {
      if (a.starts_with(type + "|") && Field(a, "KC") == kc) return a;
    }
    return "";
  }

  TDesk router_;
  TDesk desk2_;
  TDesk desk3_;
  TFiasPms pms_;
};

TEST_F(KeyCoderRoutingE2ETest, EachRecordIsServedOnTheEncoderItsCoderNames) {
  StartAll(30);
  const std::map<std::string, TDesk*> desks = {{"1", &router_}, {"2", &desk2_}, {"3", &desk3_}};
  // Cards first, then reads and deletes, interleaved across the coders.
  for (const std::string kc : {"1", "2", "3"}) {
    ASSERT_EQ(pms_.Send(KeyRequest(kc, "0" + kc + "01", "R" + kc)), TFiasPms::TOutcome::kDone);
  }
  const std::vector<std::string> issued = Answers(3);
  ASSERT_EQ(issued.size(), 3u);
  for (const std::string kc : {"3", "1", "2"}) {
    ASSERT_EQ(pms_.Send(KeyRead(kc)), TFiasPms::TOutcome::kDone);
    ASSERT_EQ(pms_.Send(KeyDelete(kc, "0" + kc + "01", "R" + kc)), TFiasPms::TOutcome::kDone);
  }
  const std::vector<std::string> rest = Answers(6);
  ASSERT_EQ(rest.size(), 6u);
  for (const auto& [kc, desk] : desks) {
    SCOPED_TRACE("coder " + kc);
    const std::string card = Of(issued, "KA", kc);
    EXPECT_EQ(Field(card, "AS"), "OK") << card;
    EXPECT_EQ(Field(card, "CT"), "Card encoded");
    EXPECT_EQ(Field(card, "G#"), "R" + kc);
    EXPECT_EQ(Field(card, "WS"), "FRONT" + kc);
    // The card is on this coder's encoder and in this desk's records only.
    EXPECT_EQ(desk->LastLockWritten().value_or(""), "0" + kc + "01");
    EXPECT_EQ(desk->RecordedRooms().size(), 1u);
    const std::string read = Of(rest, "KZ", kc);
    EXPECT_EQ(Field(read, "AS"), "OK") << read;
    EXPECT_EQ(Field(read, "RN"), "00000" + kc + "01");
    const std::string deleted = Of(rest, "KA", kc);
    EXPECT_EQ(Field(deleted, "AS"), "OK") << deleted;
    EXPECT_EQ(Field(deleted, "CT"), "Key delete noted");
  }
  // One log shows a forwarded request's whole way; the desk answered it.
  const std::string log = router_.Log();
  EXPECT_NE(log.find(" FIAS 2> <STX>" + KeyRequest("2", "0201", "R2") + "<ETX>\r\n"),
            std::string::npos);
  EXPECT_NE(log.find(" FIAS 2< <STX>" + Of(issued, "KA", "2") + "<ETX>\r\n"), std::string::npos);
  EXPECT_NE(desk2_.Log().find(" FIAS< <STX>" + KeyRequest("2", "0201", "R2") + "<ETX>\r\n"),
            std::string::npos);
  // The routing desk answers every KD itself.
  EXPECT_EQ(desk2_.Log().find(" FIAS< <STX>KD|"), std::string::npos);
  EXPECT_NE(log.find(" FIAS KD：房间 0201 "), std::string::npos);
}

TEST_F(KeyCoderRoutingE2ETest, DeskKilledMidRequestAnswersRetryAndComesBack) {
  StartAll(30);
  desk2_.Sim("delay 3000");  // the card takes 3 s at desk 2
  ASSERT_EQ(pms_.Send(KeyRequest("2", "0201", "K2")), TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(desk2_.WaitForLog(" FIAS< <STX>KR|KC2|")) << desk2_.Log();
  desk2_.Kill();
  ASSERT_EQ(pms_.Send(KeyRequest("3", "0301", "K3")), TFiasPms::TOutcome::kDone);
  ASSERT_EQ(pms_.Send(KeyRequest("1", "0101", "K1")), TFiasPms::TOutcome::kDone);
  // Well within DeskAnswerSeconds: the loss itself answers.
  const std::vector<std::string> answers = Answers(3, 15s);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(Field(Of(answers, "KA", "2"), "AS"), "RY");
  EXPECT_EQ(Field(Of(answers, "KA", "2"), "CT"), "Key coder lost, retry");
  EXPECT_EQ(Field(Of(answers, "KA", "3"), "AS"), "OK");
  EXPECT_EQ(Field(Of(answers, "KA", "1"), "AS"), "OK");
  EXPECT_TRUE(router_.WaitForLog("编码器 2（前台2，127.0.0.2:" + std::to_string(desk2_.FiasPort()) +
                                 "）已断开"));

  // While it is away its records answer at once.
  ASSERT_EQ(pms_.Send(KeyRequest("2", "0202", "K4")), TFiasPms::TOutcome::kDone);
  const std::vector<std::string> offline = Answers(1, 10s);
  ASSERT_EQ(offline.size(), 1u);
  EXPECT_EQ(Field(offline[0], "CT"), "Key coder offline");

  desk2_.Sim("delay 0");
  ASSERT_TRUE(desk2_.Restart()) << desk2_.Log();
  ASSERT_TRUE(router_.WaitForLog(Online("2"), 2, 10s)) << router_.Log();
  ASSERT_EQ(pms_.Send(KeyRequest("2", "0203", "K5")), TFiasPms::TOutcome::kDone);
  const std::vector<std::string> back = Answers(1, 15s);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(Field(back[0], "AS"), "OK") << back[0];
  EXPECT_EQ(desk2_.LastLockWritten().value_or(""), "0203");
}

TEST_F(KeyCoderRoutingE2ETest, StoppedDeskAnswersRetryAfterTheBoundWhileOthersAreServed) {
  StartAll(5);
  desk3_.Stop();
  ASSERT_EQ(pms_.Send(KeyRequest("3", "0301", "S3")), TFiasPms::TOutcome::kDone);
  ASSERT_EQ(pms_.Send(KeyRequest("1", "0101", "S1")), TFiasPms::TOutcome::kDone);
  ASSERT_EQ(pms_.Send(KeyRequest("2", "0201", "S2")), TFiasPms::TOutcome::kDone);
  const std::vector<std::string> answers = Answers(3, 20s);
  ASSERT_EQ(answers.size(), 3u);
  // The others are answered meanwhile; the stopped desk's record last.
  EXPECT_EQ(Field(answers[2], "KC"), "3");
  EXPECT_EQ(Field(answers[2], "AS"), "RY");
  EXPECT_EQ(Field(answers[2], "CT"), "Key coder lost, retry");
  EXPECT_EQ(Field(Of(answers, "KA", "1"), "AS"), "OK");
  EXPECT_EQ(Field(Of(answers, "KA", "2"), "AS"), "OK");
  EXPECT_TRUE(router_.WaitForLog("编码器 3（前台3，127.0.0.3:" + std::to_string(desk3_.FiasPort()) +
                                 "）未在时限内回答 KR 请求，断开后重新连接"));
}

}  // namespace

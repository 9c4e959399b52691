// End-to-end tests: the built VeskDoorLock started from a temporary application
// folder with the simulated encoder beside it, spoken to over loopback TCP as a
// PMS would, then stopped with SIGTERM; the log and Client.db are read after.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/DeskLogUnit.h"
#include "e2e/testing/RecordedRoomsUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "simulator/SimStateUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

const std::string kNul(1, '\0');

std::string IssueRequest(const std::string& room, const std::string& keepOpen = "") {
  std::string r =
      "<DoorRequest type=\"IssueCard\"><F0/><RegisterId>R1</RegisterId>"
      "<BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>" +
      room +
      "</RoomNo><GuestName>张三</GuestName><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
      "<OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy>";
  if (!keepOpen.empty()) r += "<KeepConnectionOpen>" + keepOpen + "</KeepConnectionOpen>";
  return r + "</DoorRequest>";
}

const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";
const std::string kEraseCard = "<DoorRequest type=\"EraseCard\"/>";

std::string Response(const std::string& code, const std::string& message, long long cardNo) {
  return "<DoorResponse><RequestID></RequestID><ResultCode>" + code +
         "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" +
         std::to_string(cardNo) + "</CardNo></DoorResponse>" + kNul;
}

// Room 0305 with a card starting 2024-05-01 14:00 reads back as lock number
// 00000305 and card data 24050114..., hexadecimal 030524050114.
constexpr long long kCard0305 = 0x030524050114LL;

class VeskDoorLockE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    InstallPrograms(app_.Path());
    const std::optional<uint16_t> port = server_.StartOnFreePort(app_.Path(), [this](uint16_t p) {
      WriteFileBytes(app_ / "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                                              "\r\n[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n");
    });
    ASSERT_TRUE(port.has_value()) << "the server did not start";
    port_ = *port;
  }

  void TearDown() override { server_.Kill(); }

  std::string Exchange(const std::string& request) {
    TPmsClient client(port_);
    EXPECT_TRUE(client.Connected());
    client.Send(request + kNul);
    return client.Receive();
  }

  // The whole day's log as UTF-8.
  std::string Log() {
    return DeskLog(app_.Path());
  }

  // Waits until the day's log holds `text`, at most 20 s: a point of a job
  // that a slow server (a busy machine, a sanitizer build) reaches late.
  bool WaitForLog(const std::string& text) {
    for (int i = 0; i < 1000; ++i) {
      if (Log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  int StopWithSigterm() { return ExitCode(server_.Signal(SIGTERM)); }
  int WaitForExit() { return ExitCode(server_.WaitExit(30s)); }
  static int ExitCode(std::optional<int> status) {
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }

  // Every encoder call first waits `ms` milliseconds.
  void SlowEncoder(int ms) {
    const std::string sim =
        (app_ / "veskcom-sim").string() + " delay " + std::to_string(ms) + " >/dev/null";
    ASSERT_EQ(std::system(sim.c_str()), 0);
  }

  std::vector<std::string> RecordedRooms() const {
    return vesk_testing::RecordedRooms(app_.Path());
  }

  // What the simulated encoder holds after the run.
  TSimState Encoder() { return ParseSimState(ReadFileBytes(app_ / "veskcom-sim.state")); }
  int64_t EncoderWrites() {
    return ParseSimCounts(ReadFileBytes(app_ / "veskcom-sim.state.calls"))
        .Calls[static_cast<size_t>(TSimFunction::kWrite)];
  }

  TTempDir app_;
  uint16_t port_ = 0;
  TServerProcess server_;
};

TEST_F(VeskDoorLockE2ETest, IssueReadAndEraseAnswerByteForByte) {
  EXPECT_EQ(Exchange(IssueRequest("0305")), Response("200", "发卡成功", kCard0305));
  EXPECT_EQ(Exchange(kReadCard), Response("200", "读卡成功", kCard0305));
  EXPECT_EQ(Exchange(kEraseCard), Response("200", "注销卡成功 ", 0));
  // The erased card reads back as the fixed dead card, 9011 19900101.
  EXPECT_EQ(Exchange(kReadCard), Response("200", "读卡成功", 0x901119900101LL));
  // A type that names no job gets nothing and the connection is closed.
  {
    TPmsClient client(port_);
    client.Send("<DoorRequest type=\"Nothing\"/>" + kNul);
    EXPECT_TRUE(client.ClosedByServer());
  }
  ASSERT_EQ(StopWithSigterm(), 0);

  const std::string log = Log();
  // No Password key in Option.ini: said once at start.
  EXPECT_NE(log.find(" 管理员密码未设置：请运行程序目录中的 vesk-set-password "
                     "设置初始密码，无需重启即生效\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("收到消息: \r\n" + IssueRequest("0305") + "\r\n"), std::string::npos);
  EXPECT_NE(log.find(" 房间(0305)发卡成功\r\n"), std::string::npos);
  EXPECT_NE(log.find(" 读卡成功，卡号为：" + std::to_string(kCard0305) + "\r\n"),
            std::string::npos);
  EXPECT_NE(log.find(" 注销卡成功\r\n"), std::string::npos);
  EXPECT_NE(log.find(" 完成一次操作\r\n"), std::string::npos);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((app_ / "Client.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db,
                               "select RegisterId, CardNo, RoomNo, CardType, IsCopy, GuestName "
                               "from T_IssueCardRecord",
                               -1, &stmt, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  auto text = [stmt](int col) {
    return std::string(reinterpret_cast<const char*>(sqlite3_column_text(stmt, col)));
  };
  EXPECT_EQ(text(0), "R1");
  EXPECT_EQ(text(1), std::to_string(kCard0305));
  EXPECT_EQ(text(2), "01020305");
  EXPECT_EQ(sqlite3_column_int(stmt, 3), 1);
  EXPECT_EQ(sqlite3_column_int(stmt, 4), 0);
  EXPECT_EQ(text(5), "张三");
  EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
}

TEST_F(VeskDoorLockE2ETest, FramesUpTo16KiBAreHandledAndLongerOnesClosed) {
  auto padded = [](size_t total) {
    std::string r = "<DoorRequest type=\"ReadCard\">";
    const std::string tail = "</DoorRequest>";
    r += std::string(total - r.size() - tail.size(), ' ');
    return r + tail;
  };
  EXPECT_EQ(Exchange(padded(16384)), Response("500", "读卡失败", 0));  // blank card: no read
  TPmsClient tooLong(port_);
  tooLong.Send(padded(16385) + kNul);
  EXPECT_TRUE(tooLong.ClosedByServer());
}

TEST_F(VeskDoorLockE2ETest, UnreadableFramesCloseWithoutAResponse) {
  for (const std::string& bad :
       {std::string(), std::string("<DoorRequest type=\"ReadCard\"/>\xE6\x96"),
        std::string("<DoorRequest type=\"ReadCard\">")}) {
    TPmsClient client(port_);
    client.Send(bad + kNul + kReadCard + kNul);
    EXPECT_TRUE(client.ClosedByServer()) << bad;
  }
}

TEST_F(VeskDoorLockE2ETest, TwoRequestsInOnePacketFollowKeepConnectionOpen) {
  {
    TPmsClient client(port_);
    client.Send(kReadCard + kNul + kReadCard + kNul);
    EXPECT_EQ(client.Receive(2), Response("500", "读卡失败", 0));
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    TPmsClient client(port_);
    client.Send(IssueRequest("0305", "1") + kNul + kReadCard + kNul);
    EXPECT_EQ(client.Receive(2),
              Response("200", "发卡成功", kCard0305) + Response("200", "读卡成功", kCard0305));
    // Still open: a later issue with the flag cleared closes after its response.
    client.Send(IssueRequest("0305", "0") + kNul);
    EXPECT_EQ(client.Receive(), Response("200", "发卡成功", kCard0305));
    EXPECT_TRUE(client.ClosedByServer());
  }
}

std::string WithBadCheckOutDate(std::string request) {
  return request.replace(request.find("2024-05-03"), 10, "2024-02-30");
}

TEST_F(VeskDoorLockE2ETest, AFailedRequestAfterAKeepOpenIssueClosesTheConnection) {
  // KeepConnectionOpen stays set from the first request; a later request that
  // fails still ends the connection, unanswered, and what follows it is not handled.
  const struct {
    const char* name;
    std::string request;
  } failures[] = {
      {"not XML", "<DoorRequest type=\"ReadCard\">"},
      {"empty frame", ""},
      {"not UTF-8", "<DoorRequest type=\"ReadCard\"/>\xE6\x96"},
      {"issue without IsCopy",
       "<DoorRequest type=\"IssueCard\"><F0/><F1>R1</F1><F2>01</F2><F3>02</F3><F4>0305</F4>"
       "<F5>G</F5><F6>2024-05-01</F6><F7>14:00:00</F7><F8>2024-05-03</F8><F9>12:00:00</F9>"
       "</DoorRequest>"},
      {"issue with a bad date", WithBadCheckOutDate(IssueRequest("0305"))},
  };
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.name);
    TPmsClient client(port_);
    client.Send(IssueRequest("0305", "1") + kNul);
    EXPECT_EQ(client.Receive(), Response("200", "发卡成功", kCard0305));
    client.Send(failure.request + kNul + kReadCard + kNul);
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(VeskDoorLockE2ETest, BytesLeftUnreadAtCloseDoNotResetTheConnection) {
  // A read that takes a while; meanwhile the PMS sends a line end in a packet
  // of its own, which the server never reads. The answer arrives whole, then
  // an orderly end of stream, not a reset.
  SlowEncoder(400);
  TPmsClient client(port_);
  client.Send(kReadCard + kNul);
  std::this_thread::sleep_for(150ms);
  client.Send("\r\n");
  EXPECT_EQ(client.Receive(), Response("500", "读卡失败", 0));  // a blank card reads nothing
  char byte = 0;
  errno = 0;
  EXPECT_EQ(recv(client.Fd(), &byte, 1, 0), 0) << std::strerror(errno);
}

TEST_F(VeskDoorLockE2ETest, AnIssueInsideTheEncoderAtSigtermIsAnswered) {
  // An issue takes two encoder calls (write, read back) of 700 ms each, well
  // within the 5 s that shut-down waits for connection threads.
  SlowEncoder(700);
  TPmsClient client(port_);
  client.Send(IssueRequest("0305") + kNul);
  ASSERT_TRUE(WaitForLog(" 开始写卡\r\n"));  // inside the write
  ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
  EXPECT_EQ(client.Receive(), Response("200", "发卡成功", kCard0305));
  EXPECT_TRUE(client.ClosedByServer(5s));
  EXPECT_EQ(WaitForExit(), 0);
  // The card the PMS was told about is on the encoder and in the records.
  const TSimState encoder = Encoder();
  EXPECT_EQ(encoder.Slot, TSimSlot::kCard);
  EXPECT_EQ(encoder.CardLockNo, "00000305");
  EXPECT_EQ(RecordedRooms(), std::vector<std::string>{"01020305"});
  EXPECT_EQ(Log().find(" Terminate Thread Timeout\r\n"), std::string::npos);
}

TEST_F(VeskDoorLockE2ETest, AnIssueWaitingForTheEncoderAtSigtermIsNeverStarted) {
  SlowEncoder(700);
  TPmsClient first(port_);
  first.Send(IssueRequest("0305") + kNul);
  ASSERT_TRUE(WaitForLog(" 开始写卡\r\n"));  // the first issue is inside the encoder
  TPmsClient second(port_);
  second.Send(IssueRequest("0306") + kNul);
  // The second has been read and waits for the first to finish.
  ASSERT_TRUE(WaitForLog("<RoomNo>0306</RoomNo>"));
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(kill(server_.Pid(), SIGTERM), 0);
  EXPECT_EQ(first.Receive(), Response("200", "发卡成功", kCard0305));
  EXPECT_EQ(second.Receive(), "");
  EXPECT_TRUE(second.ClosedByServer(5s));
  EXPECT_EQ(WaitForExit(), 0);
  // The second card was never written nor recorded.
  EXPECT_EQ(EncoderWrites(), 1);
  EXPECT_EQ(Encoder().CardLockNo, "00000305");
  EXPECT_EQ(RecordedRooms(), std::vector<std::string>{"01020305"});
  const std::string log = Log();
  EXPECT_EQ(log.find("房间(0306)"), std::string::npos);
  EXPECT_NE(log.find(" 接口监听服务器正在停止，本次操作未执行\r\n"), std::string::npos);
}

TEST_F(VeskDoorLockE2ETest, AStartWithoutADisplayPrintsNoPlatformNoise) {
  // Started offscreen with no XDG_RUNTIME_DIR, as under the service manager.
  server_.Kill();
  TTempDir scratch;
  server_.Launch(app_.Path(), {"XDG_RUNTIME_DIR"}, scratch / "stderr");
  ASSERT_EQ(server_.WaitUntilListening(port_), TServerProcess::TStart::kListening);
  EXPECT_EQ(Exchange(kEraseCard), Response("200", "注销卡成功 ", 0));
  EXPECT_EQ(StopWithSigterm(), 0);
  const std::string err = ReadFileBytes(scratch / "stderr");
  EXPECT_EQ(err.find("XDG_RUNTIME_DIR not set"), std::string::npos) << err;
  EXPECT_EQ(err.find("This plugin does not support propagateSizeHints()"), std::string::npos)
      << err;
}

// The server's thread count from /proc/<pid>/status.
long ServerThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

TEST_F(VeskDoorLockE2ETest, AThousandIdleAndHalfSentConnectionsDoNotStopService) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer every thread is many times dearer to start; the
  // sanitizer runs look for races and memory faults, the count is the normal
  // build's to prove (it still passes the 1024 descriptors of the usual limit).
  constexpr int kIdle = 700;
  constexpr int kHalfSent = 350;
#else
  constexpr int kIdle = 1000;
  constexpr int kHalfSent = 200;
#endif
  // This test's own sockets need more than the usual 1024 descriptors.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * (kIdle + kHalfSent)) {
    GTEST_SKIP() << "hard limit of open files too low: " << limit.rlim_max;
  }
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  // The server starts with the usual soft limit of 1024 and must lift its own.
  server_.Kill();
  const rlimit usual{1024, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);
  const bool started = server_.Start(app_.Path(), port_);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  ASSERT_TRUE(started);
  std::this_thread::sleep_for(500ms);  // the start-up probe's connection thread ends
  const long threadsBefore = ServerThreads(server_.Pid());

  std::vector<std::unique_ptr<TPmsClient>> open;
  for (int i = 0; i < kIdle + kHalfSent; ++i) {
    open.push_back(std::make_unique<TPmsClient>(port_));
    ASSERT_TRUE(open.back()->Connected()) << i;
    if (i >= kIdle) {
      ASSERT_TRUE(open.back()->Send("<DoorRequest type=\"Read"));
    }
  }
  // Every connection has its thread: none is left waiting in the backlog.
  for (int i = 0; i < 1500 && ServerThreads(server_.Pid()) < threadsBefore + kIdle + kHalfSent;
       ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(ServerThreads(server_.Pid()), threadsBefore + kIdle + kHalfSent);
  EXPECT_EQ(Exchange(kEraseCard), Response("200", "注销卡成功 ", 0));
  // A half-sent request is still served when its NUL comes.
  open.back()->Send("Card\"/>" + kNul);
  EXPECT_EQ(open.back()->Receive(), Response("200", "读卡成功", 0x901119900101LL));
  EXPECT_EQ(StopWithSigterm(), 0);
  EXPECT_TRUE(open.front()->ClosedByServer(5s));
}

TEST_F(VeskDoorLockE2ETest, AHalfSentRequestWaitsWhileOthersAreServed) {
  TPmsClient slow(port_);
  slow.Send("<DoorRequest type=\"Read");
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 32; ++i) {
    clients.emplace_back([&] {
      if (Exchange(kEraseCard) == Response("200", "注销卡成功 ", 0)) ++answered;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 32);
  slow.Send("Card\"/>" + kNul);  // the waiting connection is still served
  EXPECT_EQ(slow.Receive(), Response("200", "读卡成功", 0x901119900101LL));
}

TEST_F(VeskDoorLockE2ETest, SigtermWithOpenConnectionsClosesInOrderAndExitsZero) {
  TPmsClient idle(port_);
  TPmsClient half(port_);
  half.Send("<DoorRequest");
  EXPECT_EQ(Exchange(IssueRequest("0101")), Response("200", "发卡成功", 0x010124050114LL));
  EXPECT_EQ(StopWithSigterm(), 0);
  EXPECT_TRUE(idle.ClosedByServer(5s));
  EXPECT_TRUE(half.ClosedByServer(5s));
  EXPECT_FALSE(TPmsClient(port_).Connected());
  EXPECT_TRUE(std::filesystem::exists(app_ / "Client.db"));
  EXPECT_NE(Log().find(" 完成一次操作\r\n"), std::string::npos);
}

TEST_F(VeskDoorLockE2ETest, APortInUseIsLoggedAndSigtermStillClosesTheInterface) {
  // A second folder configured for the port the first server holds: its
  // listener cannot start and its box waits for an operator who is not there.
  TTempDir other;
  InstallPrograms(other.Path());
  WriteFileBytes(other / "Option.ini",
                 "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) + "\r\n");
  TServerProcess second;
  second.Launch(other.Path());
  std::string log;
  for (int i = 0; i < 500 && log.find("启动失败") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
    for (const auto& e : std::filesystem::directory_iterator(other.Path())) {
      if (e.path().extension() == ".LOG") log = GbkToUtf8(ReadFileBytes(e.path()));
    }
  }
  EXPECT_NE(log.find(" 门锁接口监听服务器启动失败:"), std::string::npos) << log;
  const auto status = second.Signal(SIGTERM, 10s);
  ASSERT_TRUE(status.has_value()) << "SIGTERM did not close the interface";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(Exchange(kEraseCard), Response("200", "注销卡成功 ", 0));  // the first one goes on
}

TEST_F(VeskDoorLockE2ETest, AJobStuckInTheEncoderDoesNotHangTheShutDown) {
  // Every encoder call now takes 9 s: a read is inside the library when the
  // interface is told to stop.
  const std::string sim = (app_ / "veskcom-sim").string() + " delay 9000 >/dev/null";
  ASSERT_EQ(std::system(sim.c_str()), 0);
  TPmsClient reader(port_);
  reader.Send(kReadCard + kNul);
  // The job is dispatched, and a moment later holds the job lock.
  ASSERT_TRUE(WaitForLog(" 执行操作->\r\n"));
  std::this_thread::sleep_for(300ms);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(StopWithSigterm(), 0);
  // 5 s for the connection threads, at most 5 s more for closing the port.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  const std::string log = Log();
  EXPECT_NE(log.find(" Terminate Thread Timeout\r\n"), std::string::npos);
  EXPECT_NE(log.find(" 关闭串口超时：编码器仍被未结束的连接线程占用\r\n"), std::string::npos);
}

TEST_F(VeskDoorLockE2ETest, ASecondServerOnTheSameFolderIsRefusedAndTheFirstGoesOn) {
  EXPECT_EQ(Exchange(IssueRequest("0305")), Response("200", "发卡成功", kCard0305));
  TTempDir scratch;
  TServerProcess second;
  second.Launch(app_.Path(), {}, scratch / "stderr");
  const auto status = second.WaitExit(20s);
  ASSERT_TRUE(status.has_value()) << "the second server did not end by itself";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  EXPECT_NE(
      ReadFileBytes(scratch / "stderr").find("另一个 VeskDoorLock 已在此目录运行，本次启动已取消"),
      std::string::npos);

  // The first still serves, with the counter and the store it had.
  EXPECT_EQ(Exchange(kReadCard), Response("200", "读卡成功", kCard0305));
  EXPECT_EQ(Exchange(IssueRequest("0306")), Response("200", "发卡成功", 0x030624050114LL));
  ASSERT_EQ(StopWithSigterm(), 0);

  const std::string log = Log();
  EXPECT_NE(log.find(" 另一个 VeskDoorLock 已在此目录运行，本次启动已取消\r\n"), std::string::npos);
  // The refused start stopped right after the log: it wrote no start-up line of its own.
  const std::string noPassword =
      " 管理员密码未设置：请运行程序目录中的 vesk-set-password 设置初始密码，无需重启即生效";
  EXPECT_EQ(log.find(noPassword), log.rfind(noPassword));

  // With the first one gone, the folder can be served again.
  ASSERT_TRUE(server_.Start(app_.Path(), port_));
  EXPECT_EQ(Exchange(kReadCard), Response("200", "读卡成功", 0x030624050114LL));
}

// A port that another program takes between the choice and the server's bind,
// as on a busy machine: the start is undone at once, without waiting out its
// time, and made again on another port; the folder keeps no trace of it.
TEST(ServerStartE2ETest, AStartWhosePortWasTakenMovesToAnotherPort) {
  const uint16_t taken = FreePort();
  const int holder = ListenOnLoopback(taken);
  ASSERT_GE(holder, 0);

  TTempDir app;
  InstallPrograms(app.Path());
  std::vector<uint16_t> chosen;
  TServerProcess server;
  const std::optional<uint16_t> port = server.StartOnFreePort(
      app.Path(),
      [&](uint16_t p) {
        WriteFileBytes(app / "Option.ini",
                       "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) + "\r\n");
      },
      {}, 30s,
      [&] {
        chosen.push_back(chosen.empty() ? taken : FreePort());
        return chosen.back();
      });
  close(holder);
  ASSERT_TRUE(port.has_value());
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(*port, chosen[1]);

  TPmsClient client(*port);
  client.Send(kEraseCard + kNul);
  EXPECT_EQ(client.Receive(), Response("200", "注销卡成功 ", 0));
  const auto status = server.Signal(SIGTERM);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  const std::string log = DeskLog(app.Path());
  EXPECT_EQ(log.find("门锁接口监听服务器启动失败:"), std::string::npos) << log;
  EXPECT_NE(log.find("注销卡成功"), std::string::npos) << log;
}

}  // namespace

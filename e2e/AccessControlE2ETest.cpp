// End-to-end tests of who may reach the card jobs: the built VeskDoorLock
// started from a temporary application folder with the simulated encoder, and
// PMS clients from distinct loopback source addresses (127.0.0.1 to 127.0.0.3).
// Only loopback addresses are ever connected to; every count and wait is
// bounded.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <poll.h>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/DeskLogUnit.h"
#include "e2e/testing/PeerClientUnit.h"
#include "e2e/testing/RecordedRoomsUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "simulator/SimStateUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

const std::string kNul(1, '\0');

std::string IssueRequest(const std::string& room) {
  return "<DoorRequest type=\"IssueCard\"><F0/><RegisterId>R1</RegisterId>"
         "<BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>" +
         room +
         "</RoomNo><GuestName>张三</GuestName><InDate>2024-05-01</InDate><InTime>14:00:00</"
         "InTime><OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>0</IsCopy>"
         "</DoorRequest>";
}

const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";

std::string Response(const std::string& code, const std::string& message, long long cardNo) {
  return "<DoorResponse><RequestID></RequestID><ResultCode>" + code +
         "</ResultCode><ResultMessage>" + message + "</ResultMessage><CardNo>" +
         std::to_string(cardNo) + "</CardNo></DoorResponse>" + kNul;
}

// Room 0305 from 2024-05-01 14:00 reads back as lock number 00000305 and card
// data 24050114...: hexadecimal 030524050114.
constexpr long long kCard0305 = 0x030524050114LL;

// The server's thread count from /proc/<pid>/status.
long ServerThreads(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::atol(line.c_str() + 8);
  }
  return -1;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class AccessControlE2ETest : public testing::Test {
 protected:
  void SetUp() override {
    InstallPrograms(app_.Path());
    port_ = FreePort();
  }
  void TearDown() override { server_.Kill(); }

  // Option.ini with the records kept, `sysLines` added to [SysOption].
  void WriteOptions(const std::string& sysLines) {
    WriteFileBytes(app_ / "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port_) +
                                            "\r\n" + sysLines +
                                            "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\n");
  }

  // Writes Option.ini with `sysLines` and starts the server; a port taken
  // meanwhile by another program moves the server to another port.
  bool StartWith(const std::string& sysLines) {
    const std::optional<uint16_t> port = server_.StartOnFreePort(app_.Path(), [&](uint16_t chosen) {
      port_ = chosen;
      WriteOptions(sysLines);
    });
    return port.has_value();
  }

  // Sends one request from `source` and reads until the server closes.
  std::string Exchange(const char* source, const std::string& request,
                       const char* destination = "127.0.0.1") {
    TPeerClient client(source, destination, port_);
    EXPECT_TRUE(client.Connected()) << source;
    client.Send(request + kNul);
    return client.Receive();
  }

  // The whole of the day's log as UTF-8.
  std::string Log() {
    return DeskLog(app_.Path());
  }

  static int ExitCode(std::optional<int> status) {
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
  }
  int StopWithSigterm() { return ExitCode(server_.Signal(SIGTERM)); }

  std::vector<std::string> RecordedRooms() const {
    return vesk_testing::RecordedRooms(app_.Path());
  }

  // How often the simulated encoder library's `function` was called.
  int64_t EncoderCalls(TSimFunction function) {
    const auto calls = app_ / "veskcom-sim.state.calls";
    if (!std::filesystem::exists(calls)) return 0;
    return ParseSimCounts(ReadFileBytes(calls)).Calls[static_cast<size_t>(function)];
  }

  TTempDir app_;
  uint16_t port_ = 0;
  TServerProcess server_;
};

TEST_F(AccessControlE2ETest, ARefusedPeerLeavesNothingButOneBoundedLine) {
  ASSERT_TRUE(StartWith("AllowedPeers=127.0.0.1, 127.0.0.3\r\n")) << Log();
  EXPECT_EQ(Exchange("127.0.0.3", IssueRequest("0305")), Response("200", "发卡成功", kCard0305));
  const std::string optionsBefore = ReadFileBytes(app_ / "Option.ini");  // the issue counter

  // A burst from a peer not allowed, each connection with a whole issue request.
  constexpr int kBurst = 40;
  for (int i = 0; i < kBurst; ++i) {
    TPeerClient refused("127.0.0.2", "127.0.0.1", port_);
    ASSERT_TRUE(refused.Connected());
    refused.Send(IssueRequest("0999") + kNul);
    EXPECT_EQ(refused.Receive(), "");
    EXPECT_TRUE(refused.Ended() && refused.Reset()) << i;
  }
  // The allowed peer still reads the card it had; nothing was written since.
  EXPECT_EQ(Exchange("127.0.0.3", kReadCard), Response("200", "读卡成功", kCard0305));
  EXPECT_EQ(EncoderCalls(TSimFunction::kWrite), 1);
  EXPECT_EQ(ReadFileBytes(app_ / "Option.ini"), optionsBefore);
  EXPECT_EQ(RecordedRooms(), std::vector<std::string>{"01020305"});
  const std::string refusedLine = " 拒绝来自 127.0.0.2 的连接（端口 " + std::to_string(port_) +
                                  "）：该地址不在 AllowedPeers 之列\r\n";
  std::string log = Log();
  EXPECT_EQ(Occurrences(log, refusedLine), 1u) << log;
  EXPECT_EQ(Occurrences(log, "拒绝来自"), 1u);
  EXPECT_EQ(log.find("0999"), std::string::npos);

  ASSERT_EQ(StopWithSigterm(), 0);
  log = Log();
  EXPECT_NE(log.find(" 另有 39 次被拒绝的连接未逐条记入日志（每个地址每分钟只记一行，每分钟至多记 "
                     "60 行）\r\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("0999"), std::string::npos);
  EXPECT_EQ(RecordedRooms(), std::vector<std::string>{"01020305"});
}

TEST_F(AccessControlE2ETest, AListenAddressIsTheOnlyOneServed) {
  WriteOptions("ListenAddress=127.0.0.2\r\n");
  server_.Launch(app_.Path());
  bool listening = false;
  for (int i = 0; i < 1500 && !listening && !server_.HasExited(); ++i) {
    std::this_thread::sleep_for(20ms);
    listening = TPeerClient("127.0.0.1", "127.0.0.2", port_).Connected();
  }
  ASSERT_TRUE(listening) << Log();
  TPeerClient elsewhere("127.0.0.1", "127.0.0.1", port_);
  EXPECT_FALSE(elsewhere.Connected());
  EXPECT_EQ(elsewhere.ConnectErrno(), ECONNREFUSED);
  EXPECT_EQ(Exchange("127.0.0.1", IssueRequest("0305"), "127.0.0.2"),
            Response("200", "发卡成功", kCard0305));
  EXPECT_EQ(StopWithSigterm(), 0);
}

TEST_F(AccessControlE2ETest, ABadValueStopsTheStartWithStatus4BeforeAnythingOpens) {
  const struct {
    const char* line;
    const char* logged;
  } cases[] = {
      {"ListenAddress=256.1.1.1",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] ListenAddress=256.1.1.1"
       "（应为本机的一个 IPv4 地址，如 192.168.10.2）"},
      {"AllowedPeers=127.0.0.1, 10.0.0.0/33",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] AllowedPeers=127.0.0.1, "
       "10.0.0.0/33（“10.0.0.0/33”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16）"},
      {"AllowedPeers=pms.hotel.lan",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] AllowedPeers=pms.hotel.lan"
       "（“pms.hotel.lan”不是 IPv4 地址或网段，应如 192.168.10.5 或 10.1.0.0/16）"},
      {"MaxConnectionsPerPeer=-1",
       "Option.ini 设置无法识别，本次启动已取消：[SysOption] MaxConnectionsPerPeer=-1"
       "（应为 0 或正整数，0 表示不限）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    for (const auto& e : std::filesystem::directory_iterator(app_.Path())) {
      if (e.path().extension() == ".LOG") std::filesystem::remove(e.path());
    }
    WriteOptions(std::string(c.line) + "\r\n");
    TTempDir scratch;
    TServerProcess refused;
    refused.Launch(app_.Path(), {}, scratch / "stderr");
    // Watch the port for the whole short life of the process.
    bool listened = false;
    while (!refused.HasExited()) {
      listened = listened || TPeerClient("127.0.0.1", "127.0.0.1", port_).Connected();
      std::this_thread::sleep_for(2ms);
    }
    const auto status = refused.WaitExit(20s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(ExitCode(status), 4);
    EXPECT_FALSE(listened);
    // The one line, and nothing else: no password line, no encoder port, no store.
    const std::string log = Log();
    ASSERT_EQ(Occurrences(log, "\r\n"), 1u) << log;
    EXPECT_EQ(log.substr(log.find(' ', log.find(' ') + 1) + 1), std::string(c.logged) + "\r\n");
    EXPECT_NE(ReadFileBytes(scratch / "stderr").find(c.logged), std::string::npos);
    EXPECT_EQ(EncoderCalls(TSimFunction::kSelecom), 0);
    EXPECT_FALSE(std::filesystem::exists(app_ / "Client.db"));
  }
}

// A few thousand connections from 127.0.0.2, idle and half-sent, held open
// while 127.0.0.2 also connects and drops in a loop; 127.0.0.3's jobs are
// answered all the while. With a cap, the flood holds only the cap's threads.
class AccessControlFloodE2ETest : public AccessControlE2ETest,
                                  public testing::WithParamInterface<int> {};

TEST_P(AccessControlFloodE2ETest, OnePeersFloodStarvesNoOther) {
  const int cap = GetParam();
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
  // Under a sanitizer every thread is many times dearer to start; the count is
  // the normal build's to prove.
  constexpr int kFlood = 700;
  constexpr int kStorm = 300;
#else
  constexpr int kFlood = 2500;
  constexpr int kStorm = 1500;
#endif
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < 2 * kFlood + 200) {
    GTEST_SKIP() << "hard limit of open files too low: " << limit.rlim_max;
  }
  const rlimit raised{limit.rlim_max, limit.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  ASSERT_TRUE(StartWith(cap > 0 ? "MaxConnectionsPerPeer=" + std::to_string(cap) + "\r\n" : ""))
      << Log();
  EXPECT_EQ(Exchange("127.0.0.3", IssueRequest("0305")), Response("200", "发卡成功", kCard0305));
  std::this_thread::sleep_for(300ms);  // the probe's and the issue's threads end
  const long threadsBefore = ServerThreads(server_.Pid());

  std::vector<std::unique_ptr<TPeerClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<TPeerClient>("127.0.0.2", "127.0.0.1", port_));
    // A connection over the cap is reset as soon as the server accepts it; on
    // a busy machine the reset can come before the blocking connect() has
    // returned, which then reports it as ECONNRESET. Such a socket is closed
    // and polls as ended below, as every other reset one does.
    const bool resetWhileConnecting =
        cap > 0 && i >= cap && flood.back()->ConnectErrno() == ECONNRESET;
    ASSERT_TRUE(flood.back()->Connected() || resetWhileConnecting)
        << i << ": " << std::strerror(flood.back()->ConnectErrno());
    flood.back()->ResetOnClose();
    if (i % 4 == 3) flood.back()->Send("<DoorRequest type=\"Read");  // half-sent
  }
  std::atomic<bool> storming{true};
  std::thread storm([&] {
    for (int i = 0; i < kStorm && storming; ++i) {
      TPeerClient dropped("127.0.0.2", "127.0.0.1", port_);
      dropped.ResetOnClose();
    }
  });
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    answered += Exchange("127.0.0.3", kReadCard) == Response("200", "读卡成功", kCard0305);
  }
  storming = false;
  storm.join();
  EXPECT_EQ(answered, 10);

  if (cap > 0) {
    // Exactly the connections over the cap were reset; the others stay open.
    std::vector<pollfd> watched;
    for (const auto& c : flood) watched.push_back({c->Fd(), POLLIN, 0});
    const int overCap = kFlood - cap;
    int ended = 0;
    for (int round = 0; round < 400 && ended < overCap; ++round) {
      ASSERT_GE(poll(watched.data(), watched.size(), 50), 0);
      ended = static_cast<int>(std::count_if(watched.begin(), watched.end(),
                                             [](const pollfd& p) { return p.revents != 0; }));
    }
    EXPECT_EQ(ended, overCap);
    EXPECT_LE(ServerThreads(server_.Pid()), threadsBefore + cap + 4);
    const std::string capLine = " 拒绝来自 127.0.0.2 的连接（端口 " + std::to_string(port_) +
                                "）：该地址已有 " + std::to_string(cap) +
                                " 个连接，达到 MaxConnectionsPerPeer 上限\r\n";
    EXPECT_EQ(Occurrences(Log(), capLine), 1u);
    EXPECT_EQ(Occurrences(Log(), "拒绝来自"), 1u);
  } else {
    // Without a cap every connection got its thread, as before.
    for (int i = 0; i < 1500 && ServerThreads(server_.Pid()) < threadsBefore + kFlood; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_GE(ServerThreads(server_.Pid()), threadsBefore + kFlood);
    EXPECT_EQ(Log().find("拒绝来自"), std::string::npos);
  }

  // Once the flood is gone, the flooding address is served again.
  flood.clear();
  std::string again;
  for (int i = 0; i < 100 && again != Response("200", "读卡成功", kCard0305); ++i) {
    again = Exchange("127.0.0.2", kReadCard);
    if (again.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(again, Response("200", "读卡成功", kCard0305));
  EXPECT_EQ(StopWithSigterm(), 0);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutACap, AccessControlFloodE2ETest, testing::Values(0, 64),
                         [](const testing::TestParamInfo<int>& param) {
                           return param.param == 0 ? std::string("NoCap")
                                                   : "Cap" + std::to_string(param.param);
                         });

}  // namespace

// End-to-end tests of the status port: the built VeskDoorLock started from a
// temporary application folder with the simulated encoder beside it, its
// /metrics scraped after XML and FIAS jobs and checked against the jobs
// sent, /health turning degraded and back as the record store fails and is
// mended, a closed encoder port, other paths and methods, a request that
// drips, one whose headers are too large, a flood from a refused peer, and
// vesk-status against the running desk. Every wait is bounded; only loopback
// addresses are used.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/ClockUnit.h"
#include "common/TextCodecUnit.h"
#include "common/testing/TempDirUnit.h"
#include "e2e/testing/DeskLogUnit.h"
#include "e2e/testing/PeerClientUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "fias/FiasFieldFormatUnit.h"
#include "tools/FiasPmsUnit.h"

namespace {

using namespace vesk_testing;
using namespace std::chrono_literals;

const std::string kNul(1, '\0');
// Guest data sent in the jobs below, which neither document may show.
const char* const kGuestData[] = {"张三", "李四", "R7731", "48812", "7391", "00000305"};

std::string IssueRequest(const std::string& isCopy) {
  return "<DoorRequest type=\"IssueCard\"><F0/><RegisterId>R7731</RegisterId>"
         "<BuildingCode>01</BuildingCode><FloorCode>02</FloorCode><RoomNo>7391</RoomNo>"
         "<GuestName>李四</GuestName><InDate>2024-05-01</InDate><InTime>14:00:00</InTime>"
         "<OutDate>2024-05-03</OutDate><OutTime>12:00:00</OutTime><IsCopy>" +
         isCopy + "</IsCopy></DoorRequest>";
}
const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";

std::string Today(int days = 0) { return FormatFiasDate(SystemClock().Now() + days); }

std::string KeyRequest(const std::string& keyType) {
  return "KR|KC2|KT" + keyType + "|RN305|WSFRONT1|GA" + Today() + "|GD" + Today(2) +
         "|DT11:00|G#48812|GN张三|DA" + Today() + "|TI090000|";
}

struct THttpAnswer {
  int Code = 0;  // 0: no answer
  std::string Body;
  std::string Raw;
};

// One HTTP/1.0 request from `source`; the answer as read until the server closes.
THttpAnswer Http(uint16_t port, const std::string& method, const std::string& path,
                 const char* source = "127.0.0.1", const std::string& headers = "") {
  TPeerClient client(source, "127.0.0.1", port);
  THttpAnswer answer;
  if (!client.Connected()) {
    answer.Raw = "(not connected: errno " + std::to_string(client.ConnectErrno()) + ")";
    return answer;
  }
  client.Send(method + " " + path + " HTTP/1.0\r\nHost: desk\r\n" + headers + "\r\n");
  answer.Raw = client.Receive(SIZE_MAX, 10s);
  if (!client.Ended()) answer.Raw += "(no end within 10 s)";
  if (client.Reset()) answer.Raw += "(reset)";
  if (answer.Raw.rfind("HTTP/1.", 0) == 0 && answer.Raw.size() >= 12) {
    answer.Code = std::stoi(answer.Raw.substr(9, 3));
  }
  const size_t body = answer.Raw.find("\r\n\r\n");
  if (body != std::string::npos) answer.Body = answer.Raw.substr(body + 4);
  return answer;
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class StatusPortE2ETest : public testing::Test {
 protected:
  void SetUp() override { InstallPrograms(app_.Path()); }
  void TearDown() override { server_.Kill(); }

  // Starts the server with a status port (and the FIAS link in listen mode
  // when `fias`); `sys` adds lines to [SysOption].
  bool Start(const std::string& sys = "", bool fias = false) {
    const std::optional<uint16_t> port = server_.StartOnFreePort(app_.Path(), [&](uint16_t p) {
      statusPort_ = FreePort();
      while (statusPort_ == p) statusPort_ = FreePort();
      fiasPort_ = FreePort();
      while (fiasPort_ == p || fiasPort_ == statusPort_) fiasPort_ = FreePort();
      std::string ini = "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) +
                        "\r\nStatusPort=" + std::to_string(statusPort_) + "\r\n" + sys +
                        "[DoorlockOption]\r\nSaveDoorlockRecord=1\r\nUseNativeDoorlockDb=1\r\n";
      if (fias)
        ini +=
            "[FiasLink]\r\nMode=listen\r\nKeyCoder=2\r\nPort=" + std::to_string(fiasPort_) + "\r\n";
      WriteFileBytes(app_ / "Option.ini", Utf8ToGbk(ini));
    });
    if (!port) return false;
    port_ = *port;
    for (int i = 0; i < 1000; ++i) {
      if (ListensOn(server_.Pid(), statusPort_) && (!fias || ListensOn(server_.Pid(), fiasPort_))) {
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string Exchange(const std::string& request) {
    TPmsClient client(port_);
    EXPECT_TRUE(client.Connected());
    client.Send(request + kNul);
    return client.Receive();
  }

  std::string Log() {
    return DeskLog(app_.Path());
  }

  // Waits until /health answers `code`, at most 20 s (the encoder port is
  // sampled once a second).
  THttpAnswer WaitForHealth(int code) {
    THttpAnswer answer;
    for (int i = 0; i < 200; ++i) {
      answer = Http(statusPort_, "GET", "/health");
      if (answer.Code == code) break;
      std::this_thread::sleep_for(100ms);
    }
    return answer;
  }

  // vesk-status run from the application folder: its exit status and output.
  std::pair<int, std::string> StatusTool(const std::string& args = "") {
    const std::filesystem::path tool = app_ / "vesk-status";
    if (!std::filesystem::exists(tool)) {
      std::filesystem::copy_file(BinDir() / "vesk-status", tool);
    }
    const std::filesystem::path out = app_ / "status-tool.out";
    const std::string command = tool.string() + " " + args + " >" + out.string() + " 2>&1";
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
            ReadFileQuietly(out.string()).value_or("")};
  }

  void ExpectNoGuestData(const std::string& document) {
    for (const char* data : kGuestData) {
      EXPECT_EQ(document.find(data), std::string::npos) << data << " in\n" << document;
    }
  }

  TTempDir app_;
  TServerProcess server_;
  uint16_t port_ = 0;
  uint16_t statusPort_ = 0;
  uint16_t fiasPort_ = 0;
};

TEST_F(StatusPortE2ETest, MetricsCountTheXmlAndFiasJobsSentAndNoDocumentShowsGuestData) {
  WriteFileBytes(app_ / "RoomMap.csv",
                 "PmsRoom,LockNo,BuildingCode,FloorCode\r\n305,00000305,01,03\r\n");
  ASSERT_TRUE(Start("", true)) << Log();
  // XML: two new cards, a copy, a read.
  for (const char* copy : {"0", "0", "1"}) {
    EXPECT_NE(Exchange(IssueRequest(copy)).find("<ResultCode>200</ResultCode>"), std::string::npos);
  }
  EXPECT_NE(Exchange(kReadCard).find("<ResultCode>200</ResultCode>"), std::string::npos);
  // FIAS: a new card, a key delete, a request refused (KM is not served).
  TFiasPms pms;
  ASSERT_EQ(pms.Connect("127.0.0.1", std::to_string(fiasPort_), 10s), TFiasPms::TOutcome::kDone);
  ASSERT_EQ(pms.Handshake(false, 10s), TFiasPms::TOutcome::kDone) << pms.Error();
  ASSERT_EQ(pms.Send(KeyRequest("N")), TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(pms.NextOfType("KA", 20s).has_value());
  ASSERT_EQ(pms.Send("KD|KC2|RN305|WSFRONT1|G#48812|DA" + Today() + "|TI090000|"),
            TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(pms.NextOfType("KA", 20s).has_value());
  ASSERT_EQ(pms.Send("KM|KC2|RN305|WSFRONT1|G#48812|GN张三|DA" + Today() + "|TI090000|"),
            TFiasPms::TOutcome::kDone);
  ASSERT_TRUE(pms.NextOfType("KA", 20s).has_value());

  const THttpAnswer metrics = Http(statusPort_, "GET", "/metrics");
  ASSERT_EQ(metrics.Code, 200) << metrics.Raw;
  EXPECT_NE(metrics.Raw.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
  const char* lines[] = {
      R"(vesk_card_jobs_total{front_end="xml",job="issue",outcome="done"} 2)",
      R"(vesk_card_jobs_total{front_end="xml",job="copy",outcome="done"} 1)",
      R"(vesk_card_jobs_total{front_end="xml",job="read",outcome="done"} 1)",
      R"(vesk_card_jobs_total{front_end="fias",job="issue",outcome="done"} 1)",
      R"(vesk_card_jobs_total{front_end="fias",job="key delete",outcome="done"} 1)",
      R"(vesk_card_jobs_total{front_end="fias",job="refused",outcome="refused"} 1)",
      R"(vesk_card_job_duration_seconds_count{front_end="xml",job="issue"} 2)",
      R"(vesk_card_job_duration_seconds_count{front_end="fias",job="issue"} 1)",
      R"(vesk_fias_link_state{state="connected"} 1)",
      R"(vesk_encoder_port_open 1)",
      R"(vesk_build_info{version="1.0.0"} 1)",
      R"(vesk_record_store_step_failures_total{step="record"} 0)",
  };
  for (const char* line : lines) {
    EXPECT_NE(metrics.Body.find(std::string("\n") + line + "\n"), std::string::npos)
        << line << "\n"
        << metrics.Body;
  }
  // The FIAS connection and this scrape are open on their ports.
  EXPECT_NE(
      metrics.Body.find("vesk_connections_open{port=\"" + std::to_string(fiasPort_) + "\"} 1\n"),
      std::string::npos)
      << metrics.Body;
  EXPECT_EQ(metrics.Body.find("job=\"erase\""), std::string::npos);
  ExpectNoGuestData(metrics.Body);

  const THttpAnswer health = Http(statusPort_, "GET", "/health");
  EXPECT_EQ(health.Code, 200) << health.Raw;
  EXPECT_NE(health.Body.find("\"status\":\"ok\""), std::string::npos) << health.Body;
  EXPECT_NE(health.Body.find("\"fias_link\":{"), std::string::npos) << health.Body;
  ExpectNoGuestData(health.Body);

  const auto [exit, summary] = StatusTool();
  EXPECT_EQ(exit, 0) << summary;
  EXPECT_NE(summary.find("：正常\n"), std::string::npos) << summary;
  ExpectNoGuestData(summary);
}

TEST_F(StatusPortE2ETest, HealthIsDegradedWhileTheStoreFailsAndOkOnceItIsMended) {
  ASSERT_TRUE(Start()) << Log();
  EXPECT_EQ(WaitForHealth(200).Code, 200);
  EXPECT_NE(Exchange(IssueRequest("0")).find("<ResultCode>200</ResultCode>"), std::string::npos);
  // The database file replaced by one that is no database: the store's next
  // step opens it afresh and fails (a chmod would not stop root).
  const std::filesystem::path db = app_ / "Client.db";
  const std::filesystem::path kept = app_ / "Client.db.kept";
  std::filesystem::rename(db, kept);
  WriteFileBytes(db, std::string(4096, 'x'));
  (void)Exchange(IssueRequest("0"));
  THttpAnswer health = Http(statusPort_, "GET", "/health");
  EXPECT_EQ(health.Code, 503) << health.Raw;
  EXPECT_NE(health.Body.find("\"status\":\"degraded\""), std::string::npos) << health.Body;
  EXPECT_NE(health.Body.find("记录库最近一步失败"), std::string::npos) << health.Body;
  EXPECT_NE(health.Body.find("\"store\":{\"age_seconds\":"), std::string::npos) << health.Body;
  const THttpAnswer metrics = Http(statusPort_, "GET", "/metrics");
  EXPECT_EQ(metrics.Body.find("vesk_record_store_step_failures_total{step=\"open\"} 0\n"),
            std::string::npos)
      << metrics.Body;
  auto [exit, summary] = StatusTool();
  EXPECT_EQ(exit, 1) << summary;
  EXPECT_NE(summary.find("记录库最近一步失败"), std::string::npos) << summary;

  // Mended: the next step succeeds and the desk is ok again.
  std::filesystem::rename(kept, db);
  EXPECT_NE(Exchange(IssueRequest("0")).find("<ResultCode>200</ResultCode>"), std::string::npos);
  health = Http(statusPort_, "GET", "/health");
  EXPECT_EQ(health.Code, 200) << health.Raw;
  std::tie(exit, summary) = StatusTool("127.0.0.1:" + std::to_string(statusPort_));
  EXPECT_EQ(exit, 0) << summary;

  // Stopped: no answer.
  ASSERT_TRUE(server_.Signal(SIGTERM).has_value());
  std::tie(exit, summary) = StatusTool();
  EXPECT_EQ(exit, 3) << summary;
}

TEST_F(StatusPortE2ETest, AnEncoderPortThatDidNotOpenIsDegraded) {
  // The simulated encoder refuses to open the port at the start.
  ASSERT_EQ(
      std::system(((app_ / "veskcom-sim").string() + " fail mif_selecom 4 >/dev/null").c_str()), 0);
  ASSERT_TRUE(Start()) << Log();
  const THttpAnswer health = WaitForHealth(503);
  EXPECT_EQ(health.Code, 503) << health.Raw;
  EXPECT_NE(health.Body.find("编码器串口未打开"), std::string::npos) << health.Body;
  EXPECT_NE(health.Body.find("\"encoder\":{\"age_seconds\":"), std::string::npos) << health.Body;
  EXPECT_NE(Http(statusPort_, "GET", "/metrics").Body.find("\nvesk_encoder_port_open 0\n"),
            std::string::npos);
}

TEST_F(StatusPortE2ETest, OtherPathsAndMethodsLargeHeadersAndADrippingRequestAreRefused) {
  ASSERT_TRUE(Start()) << Log();
  const struct {
    const char* Method;
    const char* Path;
    int Code;
  } cases[] = {
      {"GET", "/metrics", 200},   {"HEAD", "/health", 200},    {"GET", "/", 404},
      {"GET", "/metrics/x", 404}, {"GET", "/health?x=1", 200}, {"POST", "/health", 405},
      {"PUT", "/metrics", 405},   {"DELETE", "/", 405},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.Method) + " " + c.Path);
    const THttpAnswer answer = Http(statusPort_, c.Method, c.Path);
    EXPECT_EQ(answer.Code, c.Code) << answer.Raw;
    if (std::string(c.Method) == "HEAD") {
      EXPECT_TRUE(answer.Body.empty());
    }
  }
  // Headers over 16 KiB: an error and the end of the connection.
  const THttpAnswer big = Http(statusPort_, "GET", "/health", "127.0.0.1",
                               "X-Big: " + std::string(17 * 1024, 'a') + "\r\n");
  EXPECT_EQ(big.Code, 431) << big.Raw.substr(0, 200);

  // A request whose bytes drip, one every 2 s, is cut off 30 s after it
  // connected, although it is never idle; meanwhile others are answered.
  TPeerClient slow("127.0.0.1", "127.0.0.1", statusPort_);
  ASSERT_TRUE(slow.Connected());
  const auto connected = std::chrono::steady_clock::now();
  const std::string request =
      "GET /health HTTP/1.1\r\nHost: desk\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
  bool cut = false;
  for (size_t i = 0; i < request.size() && !cut; ++i) {
    if (!slow.Send(request.substr(i, 1))) cut = true;
    const std::string got = slow.Receive(SIZE_MAX, 2s);
    if (slow.Ended() || slow.Reset()) cut = true;
    EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos);
    if (i % 5 == 0) {
      const THttpAnswer meanwhile = Http(statusPort_, "GET", "/health");
      EXPECT_EQ(meanwhile.Code, 200) << meanwhile.Raw;
    }
    if (std::chrono::steady_clock::now() - connected > 45s) break;
  }
  EXPECT_TRUE(cut) << "the dripping request was never cut off";
  EXPECT_GE(std::chrono::steady_clock::now() - connected, 29s);
  EXPECT_LT(std::chrono::steady_clock::now() - connected, 40s);
}

TEST_F(StatusPortE2ETest, AFloodFromARefusedPeerIsClosedAndAffectsNothingElse) {
  ASSERT_TRUE(Start("StatusAddress=127.0.0.1\r\nStatusPeers=127.0.0.2\r\n")) << Log();
  constexpr int kFlood = 200;
  int answered = 0;
  for (int i = 0; i < kFlood; ++i) {
    TPeerClient refused("127.0.0.3", "127.0.0.1", statusPort_);
    if (!refused.Connected()) continue;
    refused.ResetOnClose();
    refused.Send("GET /metrics HTTP/1.0\r\n\r\n");
    if (refused.Receive(SIZE_MAX, 5s).find("HTTP/") != std::string::npos) ++answered;
  }
  EXPECT_EQ(answered, 0);
  // The allowed peer is answered, the XML listener serves, and one refusal
  // line stands for the whole flood (the once-a-minute bound).
  const THttpAnswer metrics = Http(statusPort_, "GET", "/metrics", "127.0.0.2");
  ASSERT_EQ(metrics.Code, 200) << metrics.Raw;
  EXPECT_NE(metrics.Body.find("vesk_connections_refused_total{reason=\"status_peers\"} " +
                              std::to_string(kFlood) + "\n"),
            std::string::npos)
      << metrics.Body;
  EXPECT_EQ(Http(statusPort_, "GET", "/health", "127.0.0.1").Code, 0);
  EXPECT_NE(Exchange(kReadCard).find("<DoorResponse>"), std::string::npos);
  EXPECT_EQ(Occurrences(Log(), "拒绝来自 127.0.0.3 的连接（端口 " + std::to_string(statusPort_) +
                                   "）：该地址不在 StatusPeers 之列"),
            1u)
      << Log();
}

TEST_F(StatusPortE2ETest, AStatusPortOnTheXmlPortStopsTheStart) {
  const uint16_t port = FreePort();
  WriteFileBytes(app_ / "Option.ini", "[SysOption]\r\nDoorlockPortNo=" + std::to_string(port) +
                                          "\r\nStatusPort=" + std::to_string(port) + "\r\n");
  server_.Launch(app_.Path());
  const std::optional<int> status = server_.WaitExit(30s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 4);
  EXPECT_EQ(Occurrences(Log(), "Option.ini 设置无法识别，本次启动已取消：[SysOption] StatusPort=" +
                                   std::to_string(port) + "（不能与 DoorlockPortNo 相同）"),
            1u)
      << Log();
}

}  // namespace

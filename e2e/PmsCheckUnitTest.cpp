// The PMS link check against a tiny in-test server that answers, stays silent
// or closes, for each outcome of RunPmsCheck and each exit status of the
// vesk-pms-check program; then the program against the real VeskDoorLock.
#include <chrono>
#include <cstdlib>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "common/testing/TempDirUnit.h"
#include "e2e/testing/ServerProcessUnit.h"
#include "tools/PmsCheckUnit.h"

namespace {

using namespace std::chrono_literals;
const std::string kNul(1, '\0');

// What the in-test server does once it has read a whole request frame.
enum class TBehaviour {
  kAnswer,          // sends `reply` in pieces
  kSilent,          // keeps the connection open and says nothing
  kClose,           // closes without a word
  kCloseMidAnswer,  // sends `reply` (which has no NUL) and closes
};

// Listens on 127.0.0.1 and serves one connection on a thread of its own.
class TTinyServer {
 public:
  TTinyServer(TBehaviour behaviour, std::string reply = "")
      : behaviour_(behaviour), reply_(std::move(reply)) {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listener_, 4);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TTinyServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  TTinyServer(const TTinyServer&) = delete;
  TTinyServer& operator=(const TTinyServer&) = delete;

  std::string Port() const { return std::to_string(port_); }
  // Every byte the client sent; call once the client is done. Ends the server.
  std::string Received() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  bool WaitReadable(int fd) {
    while (!stop_) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, 20) > 0) return true;
    }
    return false;
  }

  void Serve() {
    if (!WaitReadable(listener_)) return;
    const int conn = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    char buf[4096];
    while (received_.find('\0') == std::string::npos && WaitReadable(conn)) {
      const ssize_t n = recv(conn, buf, sizeof buf, 0);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    if (behaviour_ == TBehaviour::kAnswer || behaviour_ == TBehaviour::kCloseMidAnswer) {
      // Two pieces with a pause: the client must gather them.
      const size_t half = reply_.size() / 2;
      send(conn, reply_.data(), half, MSG_NOSIGNAL);
      std::this_thread::sleep_for(50ms);
      send(conn, reply_.data() + half, reply_.size() - half, MSG_NOSIGNAL);
    }
    if (behaviour_ != TBehaviour::kClose && behaviour_ != TBehaviour::kCloseMidAnswer) {
      // Keep the connection until the client goes, noting anything more it sends.
      while (WaitReadable(conn)) {
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        received_.append(buf, static_cast<size_t>(n));
      }
    }
    close(conn);
  }

  TBehaviour behaviour_;
  std::string reply_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::string received_;  // Written by the server thread only until it is joined.
};

// A loopback port bound but not listening, held for the object's life: a
// connection to it is refused, and no other socket (another test's listener,
// an outgoing connection) can take it meanwhile, as could happen to the port
// of a listener just closed.
class TRefusingPort {
 public:
  TRefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~TRefusingPort() { close(fd_); }
  TRefusingPort(const TRefusingPort&) = delete;
  TRefusingPort& operator=(const TRefusingPort&) = delete;

  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

TPmsCheckOptions At(const std::string& port, std::chrono::milliseconds timeout = 10s) {
  TPmsCheckOptions options;
  options.Host = "127.0.0.1";
  options.Port = port;
  options.Timeout = timeout;
  return options;
}

TEST(PmsCheckTest, AResponseGatheredUpToItsNulWithTheRoundTrip) {
  const std::string response = "<DoorResponse><ResultCode>200</ResultCode></DoorResponse>";
  TTinyServer server(TBehaviour::kAnswer, response + kNul + "<trailing/>");
  const TPmsCheckResult result = RunPmsCheck(At(server.Port()));
  ASSERT_EQ(result.Outcome, TPmsCheckOutcome::kAnswered) << result.Error;
  EXPECT_EQ(result.Response, response);
  EXPECT_GT(result.RoundTrip.count(), 0);
  EXPECT_EQ(result.Peer, "127.0.0.1:" + server.Port());
  EXPECT_EQ(PmsCheckExitStatus(result.Outcome), 0);
  // The default request is a card read, framed by exactly one NUL.
  EXPECT_EQ(server.Received(), "<DoorRequest type=\"ReadCard\"/>" + kNul);
}

TEST(PmsCheckTest, EachWayOfGettingNoAnswerHasItsOutcomeAndText) {
  struct TCase {
    const char* name;
    TBehaviour behaviour;
    std::string reply;
    TPmsCheckOutcome outcome;
    int exitStatus;
    std::string errorPart;
  };
  const std::vector<TCase> cases = {
      {"silent server", TBehaviour::kSilent, "", TPmsCheckOutcome::kTimedOut, 4,
       "no response within 300 ms (after 0 bytes)"},
      {"closed at once", TBehaviour::kClose, "", TPmsCheckOutcome::kClosedWithoutResponse, 5,
       "closed without a response (after 0 bytes"},
      {"closed mid-answer", TBehaviour::kCloseMidAnswer, "<DoorResponse>",
       TPmsCheckOutcome::kClosedWithoutResponse, 5, "without a response (after 14 bytes"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TTinyServer server(c.behaviour, c.reply);
    const TPmsCheckResult result = RunPmsCheck(At(server.Port(), 300ms));
    EXPECT_EQ(result.Outcome, c.outcome);
    EXPECT_EQ(PmsCheckExitStatus(result.Outcome), c.exitStatus);
    EXPECT_NE(result.Error.find(c.errorPart), std::string::npos) << result.Error;
    EXPECT_TRUE(result.Response.empty());
  }

  // Nothing listening there.
  const TRefusingPort nothingListens;
  const std::string freePort = nothingListens.Port();
  const TPmsCheckResult refused = RunPmsCheck(At(freePort));
  EXPECT_EQ(refused.Outcome, TPmsCheckOutcome::kRefused);
  EXPECT_EQ(PmsCheckExitStatus(refused.Outcome), 3);
  EXPECT_EQ(refused.Error,
            "127.0.0.1:" + freePort + ": connection refused (nothing listens on this port)");

  // A service name that does not exist is no network outcome at all.
  const TPmsCheckResult badPort = RunPmsCheck(At("no-such-service"));
  EXPECT_EQ(badPort.Outcome, TPmsCheckOutcome::kFailed);
  EXPECT_EQ(PmsCheckExitStatus(badPort.Outcome), 1);
}

// The program, run as an administrator would from a shell.
class PmsCheckToolTest : public testing::Test {
 protected:
  int Run(const std::string& args) {
    const std::string cmd = (vesk_testing::BinDir() / "vesk-pms-check").string() + " " + args +
                            " >" + (dir_ / "out").string() + " 2>" + (dir_ / "err").string() +
                            " </dev/null";
    const int status = std::system(cmd.c_str());
    out_ = ReadFileBytes(dir_ / "out");
    err_ = ReadFileBytes(dir_ / "err");
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  TTempDir dir_;
  std::string out_;
  std::string err_;
};

TEST_F(PmsCheckToolTest, PrintsTheResponseAndTheRoundTripOrSaysWhatFailed) {
  {
    TTinyServer server(TBehaviour::kAnswer, "<DoorResponse>读卡成功</DoorResponse>" + kNul);
    WriteFileBytes(dir_ / "request.xml", "<DoorRequest type=\"EraseCard\"/>\r\n");
    EXPECT_EQ(Run("--request " + (dir_ / "request.xml").string() + " 127.0.0.1 " + server.Port()),
              0)
        << err_;
    EXPECT_EQ(out_.substr(0, out_.find('\n') + 1), "<DoorResponse>读卡成功</DoorResponse>\n");
    EXPECT_NE(out_.find("\nround trip "), std::string::npos) << out_;
    EXPECT_NE(out_.find(" ms) to 127.0.0.1:" + server.Port() + "\n"), std::string::npos) << out_;
    // The file's bytes go as they are, CR LF included, then one NUL.
    EXPECT_EQ(server.Received(), "<DoorRequest type=\"EraseCard\"/>\r\n" + kNul);
  }
  {
    TTinyServer server(TBehaviour::kSilent);
    EXPECT_EQ(Run("-t 0.3 127.0.0.1 " + server.Port()), 4);
    EXPECT_EQ(err_, "vesk-pms-check: 127.0.0.1:" + server.Port() +
                        ": no response within 300 ms (after 0 bytes)\n");
    EXPECT_TRUE(out_.empty());
  }
  {
    TTinyServer server(TBehaviour::kClose);
    EXPECT_EQ(Run("127.0.0.1 " + server.Port()), 5);
    EXPECT_NE(err_.find("the connection was closed without a response"), std::string::npos);
  }
  const TRefusingPort nothingListens;
  const std::string freePort = nothingListens.Port();
  EXPECT_EQ(Run("127.0.0.1 " + freePort), 3);
  EXPECT_EQ(err_, "vesk-pms-check: 127.0.0.1:" + freePort +
                      ": connection refused (nothing listens on this port)\n");
}

TEST_F(PmsCheckToolTest, ABadCommandLineOrRequestFileSendsNothing) {
  WriteFileBytes(dir_ / "nul.xml", std::string("<a/>\0<b/>", 9));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"-t 0 127.0.0.1", "the time-out must be a number of seconds above 0: 0"},
      {"-t ten", "the time-out must be a number of seconds above 0: ten"},
      {"-t", "option needs a value: -t"},
      {"--colour 127.0.0.1", "unknown option: --colour"},
      {"127.0.0.1 8886 extra", "too many arguments"},
      {"-r " + (dir_ / "missing.xml").string(), "cannot read the request file: "},
      {"-r " + (dir_ / "nul.xml").string(), "the request file holds a NUL byte"},
  };
  for (const auto& [args, problem] : cases) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(err_.rfind("vesk-pms-check: " + problem, 0), 0u) << err_;
    EXPECT_NE(err_.find("usage: vesk-pms-check"), std::string::npos);
  }
  EXPECT_EQ(Run("--help"), 0);
  EXPECT_EQ(out_.rfind("usage: vesk-pms-check [-t SECONDS] [-r FILE] [HOST [PORT]]\n", 0), 0u);
}

TEST_F(PmsCheckToolTest, TheRealServerAnswersACardReadAndClosesOnGarbage) {
  TTempDir app;
  vesk_testing::InstallPrograms(app.Path());
  vesk_testing::TServerProcess server;
  const std::optional<uint16_t> started = server.StartOnFreePort(app.Path(), [&](uint16_t p) {
    WriteFileBytes(app / "Option.ini",
                   "[SysOption]\r\nDoorlockPortNo=" + std::to_string(p) + "\r\n");
  });
  ASSERT_TRUE(started.has_value());
  const uint16_t port = *started;

  // A blank card lies on the simulated encoder: the read fails, and says so.
  // Beside the server, the tool finds the port in its Option.ini.
  std::filesystem::copy_file(vesk_testing::BinDir() / "vesk-pms-check", app / "vesk-pms-check");
  const std::string beside = (app / "vesk-pms-check").string();
  const std::string cmd = beside + " >" + (dir_ / "out").string() + " 2>&1";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadFileBytes(dir_ / "out");
  EXPECT_NE(ReadFileBytes(dir_ / "out").find(" to 127.0.0.1:" + std::to_string(port) + "\n"),
            std::string::npos);
  EXPECT_EQ(Run("127.0.0.1 " + std::to_string(port)), 0) << err_;
  EXPECT_EQ(out_.substr(0, out_.find('\n') + 1),
            "<DoorResponse><RequestID></RequestID><ResultCode>500</ResultCode>"
            "<ResultMessage>读卡失败</ResultMessage><CardNo>0</CardNo></DoorResponse>\n");

  WriteFileBytes(dir_ / "garbage.xml", "<DoorRequest type=");
  EXPECT_EQ(Run("-r " + (dir_ / "garbage.xml").string() + " localhost " + std::to_string(port)), 5);
  EXPECT_NE(
      err_.find(":" + std::to_string(port) + ": the connection was closed without a response"),
      std::string::npos)
      << err_;
  const auto stopped = server.Signal(SIGTERM);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(WEXITSTATUS(*stopped), 0);
}

}  // namespace

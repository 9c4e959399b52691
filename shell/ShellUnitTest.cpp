// Tests of the shell's plain parts: request framing, the TCP listener and its
// connection threads, the intake at shut-down, the password entry rules and the
// one-server-per-folder lock.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "common/testing/TempDirUnit.h"
#include "common/testing/UnprivilegedUnit.h"
#include "encoder/BaseDoorlockUnit.h"
#include "shell/AdminPasswordUnit.h"
#include "shell/HeadlessNoiseFilterUnit.h"
#include "shell/InstanceLockUnit.h"
#include "shell/RequestFramerUnit.h"
#include "shell/RequestIntakeUnit.h"
#include "shell/TcpServerUnit.h"

namespace {

using namespace std::chrono_literals;
using TResult = TRequestFramer::TResult;

TEST(RequestFramerTest, SplitsFramesAtEachNul) {
  TRequestFramer framer;
  std::string frame;
  EXPECT_EQ(framer.Next(&frame), TResult::NeedMore);
  framer.Append(std::string("<a/>\0<b/>\r\n\0<c", 14));
  ASSERT_EQ(framer.Next(&frame), TResult::Frame);
  EXPECT_EQ(frame, "<a/>");
  ASSERT_EQ(framer.Next(&frame), TResult::Frame);
  EXPECT_EQ(frame, "<b/>\r\n");  // CR LF passes unchanged
  EXPECT_EQ(framer.Next(&frame), TResult::NeedMore);
  framer.Append(std::string("/>\0\0", 4));
  ASSERT_EQ(framer.Next(&frame), TResult::Frame);
  EXPECT_EQ(frame, "<c/>");
  ASSERT_EQ(framer.Next(&frame), TResult::Frame);
  EXPECT_EQ(frame, "");  // a lone NUL is an empty frame
}

TEST(RequestFramerTest, SixteenKiBIsTheLimit) {
  const size_t kMax = TRequestFramer::kMaxFrameBytes;
  struct Case {
    size_t bytesBeforeNul;
    bool withNul;
    TResult expected;
  } cases[] = {
      {kMax, true, TResult::Frame},
      {kMax + 1, true, TResult::TooLong},
      {kMax, false, TResult::NeedMore},
      {kMax + 1, false, TResult::TooLong},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.bytesBeforeNul << (c.withNul ? " + NUL" : ""));
    TRequestFramer framer;
    std::string bytes(c.bytesBeforeNul, 'x');
    if (c.withNul) bytes += '\0';
    framer.Append(bytes);
    std::string frame;
    EXPECT_EQ(framer.Next(&frame), c.expected);
    if (c.expected == TResult::Frame) {
      EXPECT_EQ(frame.size(), c.bytesBeforeNul);
    }
  }
}

TEST(AdminPasswordTest, TrimsBlanksAndControlCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"  secret  ", "secret"}, {"\t\r\nsecret\x01", "secret"},
      {"a b", "a b"},           {"", ""},
      {" \x1f ", ""},           {"密码 ", "密码"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(TrimBlanksAndControls(in), out) << in;
}

// A loopback client socket.
class TClient {
 public:
  explicit TClient(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    // No read waits for ever: a server that never closes fails the test instead.
    const timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~TClient() { close(fd_); }
  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        endError_ = n == 0 ? 0 : errno;
        return out;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // How the stream ended for ReadAll: 0 for an orderly end (the server's FIN),
  // otherwise the error (ECONNRESET when the server's close became a reset).
  int EndError() const { return endError_; }

 private:
  int fd_;
  bool connected_ = false;
  int endError_ = -1;
};

TEST(TcpServerTest, EachConnectionGetsItsOwnThreadWithTheChosenStack) {
  std::atomic<size_t> stackSize{0};
  TTcpServer server([&](TTcpConnection& c) {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    stackSize = size;
    char buf[64];
    size_t n = 0;
    if (c.Read(buf, sizeof buf, &n).IsOk() && n > 0) (void)c.Write(std::string(buf, n));
  });
  ASSERT_TRUE(server.Start(0).IsOk());
  ASSERT_NE(server.Port(), 0);
  TClient client(server.Port());
  ASSERT_TRUE(client.Connected());
  client.Send("ping");
  EXPECT_EQ(client.ReadAll(), "ping");  // the connection is closed after the handler
  EXPECT_EQ(stackSize.load(), TTcpServer::kConnectionStackBytes);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(TcpServerTest, PortInUseIsReportedWithTheTcpLayersText) {
  TTcpServer first([](TTcpConnection&) {});
  ASSERT_TRUE(first.Start(0).IsOk());
  TTcpServer second([](TTcpConnection&) {});
  const TStatus s = second.Start(first.Port());
  EXPECT_FALSE(s.IsOk());
  EXPECT_EQ(s.Code(), EADDRINUSE);
  EXPECT_FALSE(s.Message().empty());
  EXPECT_FALSE(second.IsActive());
}

TEST(TcpServerTest, StopEndsIdleConnectionsAndWaitsForTheirThreads) {
  std::atomic<int> ended{0};
  TTcpServer server([&](TTcpConnection& c) {
    char buf[16];
    size_t n = 0;
    while (c.Read(buf, sizeof buf, &n).IsOk() && n > 0) {
    }
    ++ended;
  });
  ASSERT_TRUE(server.Start(0).IsOk());
  std::vector<std::unique_ptr<TClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<TClient>(server.Port()));
  clients[0]->Send("half a request");
  for (int i = 0; i < 200 && server.ConnectionThreads() < 20; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.ConnectionThreads(), 20);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(ended.load(), 20);
  EXPECT_FALSE(TClient(server.Port()).Connected());  // no longer accepting
}

TEST(TcpServerTest, AThreadStuckInAJobIsLeftBehindAfterTheBound) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  {
    TTcpServer server([&](TTcpConnection&) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      finished = true;
    });
    ASSERT_TRUE(server.Start(0).IsOk());
    TClient client(server.Port());
    for (int i = 0; i < 200 && server.ConnectionThreads() < 1; ++i)
      std::this_thread::sleep_for(5ms);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(server.Stop(300ms, 50ms), 1);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  }
  // The listener is gone; the thread left behind still ends cleanly.
  {
    std::scoped_lock lock(mu);
    release = true;
  }
  cv.notify_all();
  for (int i = 0; i < 400 && !finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(finished.load());
  std::this_thread::sleep_for(20ms);  // let it finish touching the shared state
}

TEST(TcpServerTest, ManyClientsAtOnceAreAllServed) {
  TTcpServer server([](TTcpConnection& c) {
    std::string got;
    char buf[256];
    size_t n = 0;
    while (got.find('\0') == std::string::npos && c.Read(buf, sizeof buf, &n).IsOk() && n > 0) {
      got.append(buf, n);
    }
    (void)c.Write(got);
  });
  ASSERT_TRUE(server.Start(0).IsOk());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 64; ++i) {
    threads.emplace_back([&, i] {
      TClient client(server.Port());
      const std::string msg = "request " + std::to_string(i) + std::string(1, '\0');
      client.Send(msg);
      if (client.ReadAll() == msg) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 64);
  EXPECT_EQ(server.Stop(), 0);
}

TEST(TcpServerTest, ClosingWithUnreadBytesEndsTheStreamInOrder) {
  // The handler answers only once the peer's next bytes wait unread in the
  // socket, as when a PMS sends a trailing line end in a later packet.
  std::mutex mu;
  std::condition_variable cv;
  bool gotRequest = false;
  bool extraSent = false;
  TTcpServer server([&](TTcpConnection& c) {
    char buf[64];
    size_t n = 0;
    if (!c.Read(buf, sizeof buf, &n).IsOk() || n == 0) return;
    std::unique_lock lock(mu);
    gotRequest = true;
    cv.notify_all();
    cv.wait(lock, [&] { return extraSent; });
    (void)c.Write("answer");
  });
  ASSERT_TRUE(server.Start(0).IsOk());
  TClient client(server.Port());
  client.Send("request");
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return gotRequest; }));
  }
  client.Send("\r\n");
  {
    std::scoped_lock lock(mu);
    extraSent = true;
  }
  cv.notify_all();
  EXPECT_EQ(client.ReadAll(), "answer");
  EXPECT_EQ(client.EndError(), 0) << strerror(client.EndError());
  EXPECT_EQ(server.Stop(), 0);
}

TEST(TcpServerTest, APeerThatNeverClosesHoldsAClosingThreadOnlyBriefly) {
  // After the answer the server reads and drops what the peer still sends;
  // neither a silent peer nor one that sends without end keeps the thread.
  for (const bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "peer sends without end" : "silent peer");
    TTcpServer server([](TTcpConnection& c) {
      char buf[64];
      size_t n = 0;
      if (c.Read(buf, sizeof buf, &n).IsOk() && n > 0) (void)c.Write("answer");
    });
    ASSERT_TRUE(server.Start(0).IsOk());
    TClient client(server.Port());
    client.Send("request");
    std::atomic<bool> stopFlood{false};
    std::thread flooder([&] {
      const std::string chunk(4096, 'x');
      while (flood && !stopFlood &&
             send(client.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != -1) {
      }
    });
    for (int i = 0; i < 400 && server.ConnectionThreads() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server.ConnectionThreads(), 0);
    stopFlood = true;
    flooder.join();
    EXPECT_EQ(server.Stop(), 0);
  }
}

// A device whose jobs wait inside the "encoder" until the test opens the gate.
// Counts the jobs that reached it.
class TGatedDoorlock : public TBaseDoorlock {
 public:
  bool ReadCard(int64_t& CardNo) override {
    Pass();
    CardNo = 42;
    return true;
  }
  bool WriteCard(const std::string&, const std::string&, const std::string&, const std::string&,
                 const std::string&, TDateTime, TDateTime, TDateTime, TDateTime, bool,
                 int64_t& CardNo) override {
    Pass();
    CardNo = 7;
    return true;
  }
  // True once `jobs` jobs have reached the device.
  bool WaitForJobs(int jobs) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return jobs_ >= jobs; });
  }
  void Open() {
    {
      std::scoped_lock lock(mu_);
      open_ = true;
    }
    cv_.notify_all();
  }
  int Jobs() {
    std::scoped_lock lock(mu_);
    return jobs_;
  }

 private:
  void Pass() {
    std::unique_lock lock(mu_);
    ++jobs_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int jobs_ = 0;       // Guarded by mu_.
  bool open_ = false;  // Guarded by mu_.
};

const std::string kNul(1, '\0');
const std::string kReadCard = "<DoorRequest type=\"ReadCard\"/>";
const std::string kIssueKeepingOpen =
    "<DoorRequest type=\"IssueCard\"><F0/><F1>R1</F1><F2>01</F2><F3>02</F3><F4>0305</F4>"
    "<F5>G</F5><F6>2024-05-01</F6><F7>14:00:00</F7><F8>2024-05-03</F8><F9>12:00:00</F9>"
    "<F10>0</F10><F11>1</F11></DoorRequest>";

std::string Answer(const std::string& message, int64_t cardNo) {
  return "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>" +
         message + "</ResultMessage><CardNo>" + std::to_string(cardNo) +
         "</CardNo></DoorResponse>" + kNul;
}

// The door-lock intake on a real listener, its jobs on a gated device.
class IntakeShutDownTest : public testing::Test {
 protected:
  void SetUp() override {
    Doorlock = &device_;
    ASSERT_TRUE(server_.Start(0).IsOk());
  }
  void TearDown() override {
    device_.Open();
    if (stopper_.joinable()) stopper_.join();
    (void)server_.Stop();
    Doorlock = nullptr;
  }

  // Starts Stop on a thread and returns once it has begun: an idle connection
  // that it shuts down has been closed. `busy` connections are already open.
  void BeginStop(int busy) {
    TClient idle(server_.Port());
    for (int i = 0; i < 1000 && server_.ConnectionThreads() < busy + 1; ++i) {
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_EQ(server_.ConnectionThreads(), busy + 1);
    stopper_ = std::thread([this] { leftBehind_ = server_.Stop(); });
    EXPECT_EQ(idle.ReadAll(), "");
    EXPECT_EQ(idle.EndError(), 0);
  }
  int LeftBehind() {
    stopper_.join();
    return leftBehind_;
  }

  TGatedDoorlock device_;
  TTcpServer server_{&ServeDoorlockConnection};
  std::thread stopper_;
  std::atomic<int> leftBehind_{-1};
};

TEST_F(IntakeShutDownTest, AnAnswerInFlightIsDeliveredAndTheConnectionThenCloses) {
  // The issue asks to keep the connection open and a read follows in the same
  // packet; shut-down lets the issue finish and answer, then closes.
  TClient pms(server_.Port());
  pms.Send(kIssueKeepingOpen + kNul + kReadCard + kNul);
  ASSERT_TRUE(device_.WaitForJobs(1));
  BeginStop(1);
  device_.Open();
  EXPECT_EQ(pms.ReadAll(), Answer("发卡成功", 7));
  EXPECT_EQ(pms.EndError(), 0) << strerror(pms.EndError());
  EXPECT_EQ(LeftBehind(), 0);
  EXPECT_EQ(device_.Jobs(), 1);  // the read that followed never started
}

TEST_F(IntakeShutDownTest, ARequestWaitingForTheJobLockIsClosedUnanswered) {
  TClient first(server_.Port());
  first.Send(kReadCard + kNul);
  ASSERT_TRUE(device_.WaitForJobs(1));
  TClient second(server_.Port());
  second.Send(kReadCard + kNul);
  // The second request reaches the job lock, which the first job holds.
  std::this_thread::sleep_for(200ms);
  BeginStop(2);
  device_.Open();
  EXPECT_EQ(first.ReadAll(), Answer("读卡成功", 42));
  EXPECT_EQ(second.ReadAll(), "");
  EXPECT_EQ(LeftBehind(), 0);
  EXPECT_EQ(device_.Jobs(), 1);
}

// What reached the handler behind the noise filter.
std::vector<std::pair<QtMsgType, QString>>& PassedOn() {
  static std::vector<std::pair<QtMsgType, QString>> messages;
  return messages;
}

TEST(HeadlessNoiseFilterTest, DropsExactlyTheTwoStartUpWarnings) {
  const struct {
    QtMsgType type;
    const char* message;
    bool dropped;
  } cases[] = {
      {QtWarningMsg, "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-vesk'",
       true},
      {QtWarningMsg, "This plugin does not support propagateSizeHints()", true},
      // Kept: the same words as another kind of message, near misses, and the
      // runtime-folder warnings that point at a real problem.
      {QtCriticalMsg, "This plugin does not support propagateSizeHints()", false},
      {QtDebugMsg, "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/x'", false},
      {QtWarningMsg, "This plugin does not support raise()", false},
      {QtWarningMsg, "This plugin does not support propagateSizeHints() for this window", false},
      {QtWarningMsg,
       "QStandardPaths: wrong permissions on runtime directory /tmp/runtime-vesk, 0755 instead of "
       "0700",
       false},
      {QtWarningMsg, "QStandardPaths: runtime directory '/run/user/1000' is not owned by UID 1000",
       false},
      {QtWarningMsg, "", false},
  };
  PassedOn().clear();
  qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& message) {
    PassedOn().emplace_back(type, message);
  });
  InstallHeadlessNoiseFilter();
  std::vector<std::pair<QtMsgType, QString>> expected;
  for (const auto& c : cases) {
    const QString message = QString::fromUtf8(c.message);
    EXPECT_EQ(IsHeadlessStartUpNoise(c.type, message), c.dropped) << c.type << " " << c.message;
    const QMessageLogContext context;
    qt_message_output(c.type, context, message);
    if (!c.dropped) expected.emplace_back(c.type, message);
  }
  qInstallMessageHandler(nullptr);
  EXPECT_EQ(PassedOn(), expected);
}

using TLockState = TInstanceLock::TState;

TEST(InstanceLockTest, OneHolderPerFolderUntilItIsReleased) {
  TTempDir app;
  TTempDir other;
  {
    const TInstanceLock first(app.Path());
    ASSERT_EQ(first.State(), TLockState::Held) << first.Error().Message();
    EXPECT_EQ(first.FileName(), app / "VeskDoorLock.lock");
    // A second open description of the same file is refused, even in this process.
    const TInstanceLock second(app.Path());
    EXPECT_EQ(second.State(), TLockState::InUse);
    EXPECT_TRUE(second.Error().IsOk());
    // Another folder is another installation.
    EXPECT_EQ(TInstanceLock(other.Path()).State(), TLockState::Held);
  }
  // Released with its holder; the file stays, so every later start locks the same file.
  EXPECT_TRUE(std::filesystem::exists(app / "VeskDoorLock.lock"));
  EXPECT_EQ(TInstanceLock(app.Path()).State(), TLockState::Held);
}

TEST(InstanceLockTest, AForkedChildHoldingTheLockKeepsOthersOut) {
  TTempDir app;
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  if (child == 0) {
    const TInstanceLock held(app.Path());
    const char state = held.State() == TLockState::Held ? 'H' : 'x';
    (void)!write(ready[1], &state, 1);
    char c = 0;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  char state = 0;
  ASSERT_EQ(read(ready[0], &state, 1), 1);
  EXPECT_EQ(state, 'H');
  EXPECT_EQ(TInstanceLock(app.Path()).State(), TLockState::InUse);
  (void)!write(release[1], "x", 1);
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_EQ(TInstanceLock(app.Path()).State(), TLockState::Held);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

TEST(InstanceLockTest, AFolderWhereNoLockFileCanBeMadeIsReportedNotHeld) {
  TTempDir base;
  const TInstanceLock missing(base / "no-such-folder");
  EXPECT_EQ(missing.State(), TLockState::Unavailable);
  EXPECT_NE(missing.Error().Message().find("no-such-folder/VeskDoorLock.lock"), std::string::npos)
      << missing.Error().Message();

  // A read-only folder: nothing can be created there, but a lock file that
  // exists (even one without write permission for us) still locks.
  const std::filesystem::path readOnly = base / "read-only";
  const std::filesystem::path withFile = base / "with-file";
  std::filesystem::create_directory(readOnly);
  std::filesystem::create_directory(withFile);
  WriteFileBytes(withFile / "VeskDoorLock.lock", "");
  chmod(base.Path().c_str(), 0755);
  chmod(readOnly.c_str(), 0555);
  chmod(withFile.c_str(), 0555);
  chmod((withFile / "VeskDoorLock.lock").c_str(), 0444);
  EXPECT_EQ(RunUnprivileged([&] {
              return static_cast<int>(TInstanceLock(readOnly).State()) * 10 +
                     static_cast<int>(TInstanceLock(withFile).State());
            }),
            static_cast<int>(TLockState::Unavailable) * 10 + static_cast<int>(TLockState::Held));
  chmod(readOnly.c_str(), 0755);
  chmod(withFile.c_str(), 0755);
}

}  // namespace

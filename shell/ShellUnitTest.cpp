// Tests of the shell's plain parts: request framing, the TCP listener and its
// connection threads, the password entry rules and the one-server-per-folder lock.
#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "shell/AdminPasswordUnit.h"
#include "shell/InstanceLockUnit.h"
#include "shell/RequestFramerUnit.h"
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
  }
  ~TClient() { close(fd_); }
  bool Connected() const { return connected_; }
  void Send(const std::string& bytes) {
    ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes.
  std::string ReadAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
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

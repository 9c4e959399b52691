// Tests of the shell's plain parts: request framing, the TCP listener and its
// connection threads, and the password entry rules.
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

#include "shell/AdminPasswordUnit.h"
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

}  // namespace

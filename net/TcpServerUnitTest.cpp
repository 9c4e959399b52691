// The TCP listener and its connection threads on a real loopback socket.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "e2e/testing/LoopbackClientUnit.h"
#include "net/TcpServerUnit.h"

namespace {

using namespace std::chrono_literals;
using vesk_testing::TLoopbackClient;

// The handler measures the stack from inside its own connection thread and stores the size before
// it echoes, so the value is already set when the client has read "ping" back.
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
    // Read also returns ok at the peer's end of stream, with n at 0, so only n > 0 shows that
    // there is something to echo.
    if (c.Read(buf, sizeof buf, &n).IsOk() && n > 0) (void)c.Write(std::string(buf, n));
  });
  // Port 0 lets the kernel pick a free port, so the test never collides with one in use; Port()
  // then gives the number actually bound.
  ASSERT_TRUE(server.Start(0).IsOk());
  ASSERT_NE(server.Port(), 0);
  TLoopbackClient client(server.Port());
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
  // Both listeners set reuse_address, but on Linux that does not let a second socket bind a port
  // that another one is listening on. Start fails at bind, before it creates the accept thread,
  // and so IsActive stays false.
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
    // Blocks in Read until Stop shuts the reading side down, which makes Read return ok with n at
    // 0. The half request of client 0 is consumed first, then its thread waits like the others.
    while (c.Read(buf, sizeof buf, &n).IsOk() && n > 0) {
    }
    ++ended;
  });
  ASSERT_TRUE(server.Start(0).IsOk());
  std::vector<std::unique_ptr<TLoopbackClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<TLoopbackClient>(server.Port()));
  clients[0]->Send("half a request");
  // A client is connected as soon as the kernel queues it, possibly before the accept thread has
  // taken it. Stopping earlier could leave some of the 20 without a handler, and `ended` would
  // fall short.
  for (int i = 0; i < 200 && server.ConnectionThreads() < 20; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.ConnectionThreads(), 20);
  EXPECT_EQ(server.Stop(), 0);
  EXPECT_EQ(ended.load(), 20);
  EXPECT_FALSE(TLoopbackClient(server.Port()).Connected());  // no longer accepting
}

TEST(TcpServerTest, AThreadStuckInAJobIsLeftBehindAfterTheBound) {
  // The handler captures these four by reference and outlives the server, so they are declared
  // outside the server's block.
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
    TLoopbackClient client(server.Port());
    for (int i = 0; i < 200 && server.ConnectionThreads() < 1; ++i)
      std::this_thread::sleep_for(5ms);
    const auto before = std::chrono::steady_clock::now();
    // The handler waits on `cv`, not on the socket, so shutting the reading side down does not
    // wake it. Stop checks every 50 ms until 300 ms have passed and returns 1; the destructor's
    // own Stop then returns without a second wait.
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
    // TCP may deliver a request in pieces, so the handler collects until the closing NUL arrives,
    // or the stream ends or fails.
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
      TLoopbackClient client(server.Port());
      // The NUL is appended as a one-character string because a "\0" literal would be taken as an
      // empty one.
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
    // One condition variable serves both flags; each side waits with a predicate on its own flag,
    // so the other's notification does not release it.
    cv.notify_all();
    cv.wait(lock, [&] { return extraSent; });
    (void)c.Write("answer");
  });
  ASSERT_TRUE(server.Start(0).IsOk());
  TLoopbackClient client(server.Port());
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
  // The unread line end would turn a plain close into a reset. FinishSending reads it first, so
  // the client sees an ordinary end of stream.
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
    TLoopbackClient client(server.Port());
    client.Send("request");
    std::atomic<bool> stopFlood{false};
    std::thread flooder([&] {
      const std::string chunk(4096, 'x');
      // For the silent peer this ends at once. When flooding, MSG_DONTWAIT makes a full send
      // buffer end the loop instead of blocking it, and MSG_NOSIGNAL turns a closed connection
      // into an error rather than SIGPIPE.
      while (flood && !stopFlood &&
             send(client.Fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != -1) {
      }
    });
    // Waits up to 4 s, well beyond the drain's limits: a silent peer uses up the 500 ms, while a
    // flood reaches 64 KiB after about 16 chunks of 4096 bytes.
    for (int i = 0; i < 400 && server.ConnectionThreads() > 0; ++i)
      std::this_thread::sleep_for(10ms);
    // Checked before Stop, whose shut-down of the reading side could itself end the wait and hide
    // a drain without limits.
    EXPECT_EQ(server.ConnectionThreads(), 0);
    stopFlood = true;
    flooder.join();
    EXPECT_EQ(server.Stop(), 0);
  }
}

}  // namespace

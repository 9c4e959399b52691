#include "net/SocketUnit.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// A listening socket on 127.0.0.1 and a free port; `backlog` 0 lets the
// kernel complete a single connection that nobody accepts, after which it
// drops further SYNs, so a connect to it waits for its deadline.
struct TListener {
  explicit TListener(int backlog = 16) {
    fd.Reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(kLoopback);
    socklen_t length = sizeof at;
    EXPECT_EQ(::bind(fd.Get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    EXPECT_EQ(::listen(fd.Get(), backlog), 0);
    EXPECT_EQ(::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&at), &length), 0);
    port = ntohs(at.sin_port);
  }
  TUniqueFd fd;
  uint16_t port = 0;
};

// A port that nothing listens on: bound and closed again.
uint16_t ClosedPort() { return TListener().port; }

TEST(SocketUnitTest, ConnectWithinConnectsAndRefusesAsTheSystemSays) {
  TListener listener;
  TUniqueFd socket;
  const TStatus connected =
      ConnectWithin(kLoopback, listener.port, steady_clock::now() + 2s, nullptr, &socket);
  ASSERT_TRUE(connected.IsOk()) << connected.Message();
  EXPECT_TRUE(socket.Valid());
  EXPECT_TRUE(WaitReady(socket.Get(), POLLOUT, steady_clock::now() + 1s).IsOk());

  TUniqueFd refused;
  const TStatus status =
      ConnectWithin(kLoopback, ClosedPort(), steady_clock::now() + 2s, nullptr, &refused);
  EXPECT_EQ(status.Code(), ECONNREFUSED);
  EXPECT_FALSE(refused.Valid());
}

// A listener whose queue is full never completes the handshake: the wait ends
// at the deadline, or as soon as the caller's stop flag is set.
TEST(SocketUnitTest, ConnectWithinEndsAtItsDeadlineOrWhenStopped) {
  TListener full(0);
  std::vector<TUniqueFd> queued;
  for (int i = 0; i < 4; ++i) {
    TUniqueFd s;
    if (ConnectWithin(kLoopback, full.port, steady_clock::now() + 300ms, nullptr, &s).IsOk()) {
      queued.push_back(std::move(s));
    }
  }
  ASSERT_FALSE(queued.empty());

  TUniqueFd socket;
  auto started = steady_clock::now();
  EXPECT_EQ(ConnectWithin(kLoopback, full.port, started + 300ms, nullptr, &socket).Code(),
            ETIMEDOUT);
  EXPECT_GE(steady_clock::now() - started, 300ms);
  EXPECT_FALSE(socket.Valid());

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  started = steady_clock::now();
  EXPECT_EQ(ConnectWithin(kLoopback, full.port, started + 20s, &stop, &socket).Code(), ECANCELED);
  EXPECT_LT(steady_clock::now() - started, 5s);
  stopper.join();
}

TEST(SocketUnitTest, WaitReadyTimesOutUntilBytesArrive) {
  TListener listener;
  TUniqueFd client;
  ASSERT_TRUE(
      ConnectWithin(kLoopback, listener.port, steady_clock::now() + 2s, nullptr, &client).IsOk());
  TUniqueFd server(::accept(listener.fd.Get(), nullptr, nullptr));
  ASSERT_TRUE(server.Valid());

  const auto started = steady_clock::now();
  EXPECT_EQ(WaitReady(server.Get(), POLLIN, started + 100ms).Code(), ETIMEDOUT);
  EXPECT_GE(steady_clock::now() - started, 100ms);
  ASSERT_EQ(::send(client.Get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_TRUE(WaitReady(server.Get(), POLLIN, steady_clock::now() + 2s).IsOk());
  EXPECT_EQ(WaitReady(server.Get(), POLLIN, steady_clock::now() - 1s).Code(), ETIMEDOUT);
}

TEST(SocketUnitTest, UniqueFdClosesWhatItHoldsAndGivesUpWhatItReleases) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    TUniqueFd reader(fds[0]);
    TUniqueFd moved(std::move(reader));
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(moved.Get(), fds[0]);
  }
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed once, by the one owner
  TUniqueFd writer(fds[1]);
  const int released = writer.Release();
  EXPECT_FALSE(writer.Valid());
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

}  // namespace

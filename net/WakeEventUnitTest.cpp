#include "net/WakeEventUnit.h"

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <sys/socket.h>

#include "net/SocketUnit.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// A connected pair of stream sockets: bytes written to one end make the other
// readable, as a TCP connection does for the wait.
struct TSocketPair {
  TSocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader.Reset(fds[0]);
    writer.Reset(fds[1]);
  }
  TUniqueFd reader;
  TUniqueFd writer;
};

// What one wait reports: "woken", "ready", or the errno value's name.
std::string Wait(TSocketPair& pair, TWakeEvent& wake, std::optional<TNetDeadline> deadline) {
  bool woken = false;
  const TStatus waited = WaitReadableOrWoken(pair.reader.Get(), wake, deadline, &woken);
  if (!waited.IsOk()) return waited.Code() == ETIMEDOUT ? "ETIMEDOUT" : waited.Message();
  return woken ? "woken" : "ready";
}

TEST(WakeEventUnitTest, ASignalIsKeptForTheNextWaitAndCountsOnce) {
  TSocketPair pair;
  TWakeEvent wake;
  ASSERT_TRUE(wake.Open().IsOk());
  EXPECT_TRUE(wake.IsOpen());
  wake.Signal();
  wake.Signal();
  EXPECT_EQ(Wait(pair, wake, steady_clock::now() + 1s), "woken");
  EXPECT_EQ(Wait(pair, wake, steady_clock::now() + 50ms), "ETIMEDOUT");
  EXPECT_FALSE(wake.Take());
  wake.Signal();
  EXPECT_TRUE(wake.Take());
  EXPECT_FALSE(wake.Take());
}

TEST(WakeEventUnitTest, WaitReportsBytesASignalFirstAndWhatIsReadyPastTheDeadline) {
  TSocketPair pair;
  TWakeEvent wake;
  ASSERT_TRUE(wake.Open().IsOk());
  const TNetDeadline passed = steady_clock::now() - 1s;
  EXPECT_EQ(Wait(pair, wake, passed), "ETIMEDOUT");

  ASSERT_EQ(::send(pair.writer.Get(), "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(Wait(pair, wake, passed), "ready");  // a passed deadline still sees bytes
  EXPECT_EQ(Wait(pair, wake, std::nullopt), "ready");
  wake.Signal();
  EXPECT_EQ(Wait(pair, wake, std::nullopt), "woken");  // the signal wins over bytes
  EXPECT_EQ(Wait(pair, wake, std::nullopt), "ready");  // and was taken
}

TEST(WakeEventUnitTest, ASignalFromAnotherThreadEndsAWaitWithoutALimit) {
  TSocketPair pair;
  TWakeEvent wake;
  ASSERT_TRUE(wake.Open().IsOk());
  std::thread signaller([&] {
    std::this_thread::sleep_for(50ms);
    wake.Signal();
  });
  EXPECT_EQ(Wait(pair, wake, std::nullopt), "woken");
  signaller.join();
}

TEST(WakeEventUnitTest, AnEventNotOpenIsNeverSignalled) {
  TSocketPair pair;
  TWakeEvent wake;
  EXPECT_EQ(wake.Handle(), -1);
  wake.Signal();
  EXPECT_FALSE(wake.Take());
  EXPECT_EQ(Wait(pair, wake, steady_clock::now() + 20ms), "ETIMEDOUT");
}

}  // namespace

// The socket stream: reads with a deadline, a wake from another thread, the
// peer's end, a shut-down seen by the peer, and connecting over loopback.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "fiaslink/FiasSocketStreamUnit.h"

namespace {

using namespace std::chrono_literals;

// A connected pair of Unix sockets replaces TCP: the stream under test gets fds_[0] and the test
// plays the peer on fds_[1] with plain system calls. TearDown closes both ends, so the streams
// must borrow theirs; an owning one would close it a second time.
class FiasSocketStreamTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2] = {-1, -1};
};

// The steps share one stream and build on each other; the peer's end must come last, because
// nothing can be read after it.
TEST_F(FiasSocketStreamTest, ReadsBytesTimesOutWakesAndSeesTheEnd) {
  TFiasSocketStream stream(fds_[0], TFiasSocketStream::TOwnership::kBorrowed);
  std::string bytes;
  ASSERT_EQ(write(fds_[1], "\x02LS|\x03", 5), 5);
  EXPECT_EQ(stream.Read(&bytes, std::nullopt).What, TFiasStream::TRead::kBytes);
  EXPECT_EQ(bytes, "\x02LS|\x03");

  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(stream.Read(&bytes, before + 30ms).What, TFiasStream::TRead::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now(), before + 30ms);  // never a moment early

  // No read is running yet, and the next one has no deadline: were the signal lost, it would wait
  // forever.
  stream.Wake();  // kept until the next read
  EXPECT_EQ(stream.Read(&bytes, std::nullopt).What, TFiasStream::TRead::kWoken);
  // The pause lets the main thread block in Read first. If it is late, the kept wake still gives
  // kWoken, so the outcome does not hang on timing.
  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    stream.Wake();
  });
  EXPECT_EQ(stream.Read(&bytes, std::nullopt).What, TFiasStream::TRead::kWoken);
  waker.join();

  ASSERT_EQ(write(fds_[1], "LA", 2), 2);
  // Half-closes the peer while "LA" is still unread: the bytes must be delivered first, and only
  // the following read reports the end.
  shutdown(fds_[1], SHUT_WR);
  EXPECT_EQ(stream.Read(&bytes, std::nullopt).What, TFiasStream::TRead::kBytes);
  EXPECT_EQ(bytes, "LA");
  EXPECT_EQ(stream.Read(&bytes, std::nullopt).What, TFiasStream::TRead::kClosed);
}

TEST_F(FiasSocketStreamTest, WritesWholeAndAShutDownEndsTheConnectionForThePeer) {
  TFiasSocketStream stream(fds_[0], TFiasSocketStream::TOwnership::kBorrowed);
  ASSERT_TRUE(stream.Write("\x02LE|\x03").IsOk());
  stream.Shutdown();
  char buffer[16];
  EXPECT_EQ(read(fds_[1], buffer, sizeof buffer), 5);
  EXPECT_EQ(read(fds_[1], buffer, sizeof buffer), 0);
  // The failure must arrive as a status; a SIGPIPE from sending after the shut-down would end the
  // whole test program.
  EXPECT_FALSE(stream.Write("more").IsOk());
}

TEST(FiasSocketConnectTest, ConnectsOverLoopbackOrSaysWhyNot) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t length = sizeof addr;
  // The port was left at 0, so bind let the system pick a free one; it is read back here to know
  // where to connect.
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &length), 0);
  const uint16_t port = ntohs(addr.sin_port);
  const std::atomic<bool> stop{false};
  std::unique_ptr<TFiasSocketStream> stream;

  // Bound but not listening: refused.
  const TStatus refused = TFiasSocketStream::Connect(INADDR_LOOPBACK, port, 2s, stop, &stream);
  EXPECT_EQ(stream, nullptr);
  EXPECT_EQ(refused.Code(), ECONNREFUSED);
  EXPECT_EQ(refused.Message(), "Connection refused");

  // From here the kernel completes connections into the backlog by itself, so Connect can succeed
  // before accept is called, all on one thread.
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_TRUE(TFiasSocketStream::Connect(INADDR_LOOPBACK, port, 2s, stop, &stream).IsOk());
  ASSERT_NE(stream, nullptr);
  const int accepted = accept(listener, nullptr, nullptr);
  ASSERT_TRUE(stream->Write("LS").IsOk());
  char buffer[4];
  EXPECT_EQ(read(accepted, buffer, sizeof buffer), 2);
  stream.reset();  // owned: closed
  EXPECT_EQ(read(accepted, buffer, sizeof buffer), 0);
  close(accepted);
  close(listener);
}

}  // namespace

/*
 * Checks the socket functions against real kernel sockets on loopback, plus the ownership rules of
 * TUniqueFd. TListener and TConnectedPair make the peers, and the tests then bring about a state
 * (bytes, end, reset, full queue, full buffer) and compare the status code. Since the kernel
 * delivers asynchronously, tests wait for readability before they expect bytes or an end. Time
 * checks use a lower bound where a deadline must be kept and a generous upper one where a wait
 * must end early.
 */
#include "net/SocketUnit.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include "access/PeerAddressListUnit.h"

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

constexpr uint32_t kLoopback = 0x7F000001;  // 127.0.0.1

// A listening socket on 127.0.0.1 and a free port; `backlog` 0 lets the
// kernel complete a single connection that nobody accepts, after which it
// drops further SYNs, so a connect to it waits for its deadline.
struct TListener {
  // The zeroed port asks the kernel for a free one, which getsockname reads back. The checks are
  // EXPECT because gtest's ASSERT macros cannot be used in a constructor.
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

// Both ends of one loopback connection, each non-blocking.
struct TConnectedPair {
  // The client connects before anything accepts: the kernel completes the handshake from the
  // backlog, so one thread can make both ends.
  TConnectedPair() {
    EXPECT_TRUE(
        ConnectWithin(kLoopback, listener.port, steady_clock::now() + 2s, nullptr, &client).IsOk());
    // The listener itself is blocking, so this call waits for the connection if it is not queued
    // yet; the flags make the accepted end non-blocking.
    server.Reset(::accept4(listener.fd.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    EXPECT_TRUE(server.Valid());
  }
  TListener listener;
  TUniqueFd client;
  TUniqueFd server;
};

int IntOption(int fd, int level, int name) {
  // Starts at -1, a value the tests do not expect, so a failed getsockopt cannot pass for a match.
  int value = -1;
  socklen_t length = sizeof value;
  EXPECT_EQ(::getsockopt(fd, level, name, &value, &length), 0);
  return value;
}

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
  // A failed connect must leave the caller's descriptor as it was, here empty.
  EXPECT_FALSE(refused.Valid());
}

// A listener whose queue is full never completes the handshake: the wait ends
// at the deadline, or as soon as the caller's stop flag is set.
TEST(SocketUnitTest, ConnectWithinEndsAtItsDeadlineOrWhenStopped) {
  TListener full(0);
  std::vector<TUniqueFd> queued;
  // Several attempts fill the queue without assuming exactly how many connections the kernel
  // completes; those that time out are dropped, and at least one must have succeeded.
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
  // Holds because MillisecondsUntil rounds up and ConnectWithin compares the clock with the real
  // deadline before it gives up.
  EXPECT_GE(steady_clock::now() - started, 300ms);
  EXPECT_FALSE(socket.Valid());

  std::atomic<bool> stop{false};
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    stop = true;
  });
  started = steady_clock::now();
  // The flag is set after about 200 ms and seen at the next 100 ms check, so the call should end
  // near 300 ms. The 5 s bound leaves room for a slow machine yet stays well below the 20 s
  // deadline.
  EXPECT_EQ(ConnectWithin(kLoopback, full.port, started + 20s, &stop, &socket).Code(), ECANCELED);
  EXPECT_LT(steady_clock::now() - started, 5s);
  // The thread holds a reference to `stop`, so it must finish before the local goes away.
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
  // The byte is still unread, yet a deadline in the past gives ETIMEDOUT: WaitReady checks the
  // time before it polls.
  EXPECT_EQ(WaitReady(server.Get(), POLLIN, steady_clock::now() - 1s).Code(), ETIMEDOUT);
}

// ReadableNow never waits: it sees bytes and the peer's end once they are
// there, and nothing before.
TEST(SocketUnitTest, ReadableNowSeesBytesAndThePeersEndWithoutWaiting) {
  TConnectedPair pair;
  EXPECT_EQ(ReadableNow(pair.server.Get()).Code(), EAGAIN);
  EXPECT_TRUE(WaitWritable(pair.client.Get(), steady_clock::now() + 1s).IsOk());
  ASSERT_EQ(::send(pair.client.Get(), "x", 1, MSG_NOSIGNAL), 1);
  // An idle connection has room to send, so this returns at once whether or not the byte has come;
  // the next line is the one that waits for the byte.
  ASSERT_TRUE(WaitReadableOrWritable(pair.server.Get(), steady_clock::now() + 1s).IsOk());
  ASSERT_TRUE(WaitReadable(pair.server.Get(), steady_clock::now() + 2s).IsOk());
  EXPECT_TRUE(ReadableNow(pair.server.Get()).IsOk());
  std::string bytes;
  ASSERT_TRUE(ReceiveSome(pair.server.Get(), &bytes).IsOk());
  // The single byte has been taken, so the socket is quiet again until the client closes.
  EXPECT_EQ(ReadableNow(pair.server.Get()).Code(), EAGAIN);
  // Closing sends the end of stream, which poll reports as readable although no bytes follow.
  pair.client.Reset();
  ASSERT_TRUE(WaitReadable(pair.server.Get(), steady_clock::now() + 2s).IsOk());
  EXPECT_TRUE(ReadableNow(pair.server.Get()).IsOk());
}

// What ReceiveSome reports for each state of the other end.
TEST(SocketUnitTest, ReceiveSomeTellsBytesNothingYetEndAndReset) {
  {
    TConnectedPair pair;
    // Old content makes the later check tell replacing from appending.
    std::string bytes = "old";
    EXPECT_EQ(ReceiveSome(pair.server.Get(), &bytes).Code(), EAGAIN);
    ASSERT_EQ(::send(pair.client.Get(), "abc", 3, MSG_NOSIGNAL), 3);
    ASSERT_TRUE(WaitReadable(pair.server.Get(), steady_clock::now() + 2s).IsOk());
    ASSERT_TRUE(ReceiveSome(pair.server.Get(), &bytes).IsOk());
    EXPECT_EQ(bytes, "abc");  // replaced, not appended
    pair.client.Reset();
    ASSERT_TRUE(WaitReadable(pair.server.Get(), steady_clock::now() + 2s).IsOk());
    // End of stream counts as Ok with empty bytes, unlike EAGAIN above, where nothing has come but
    // the connection lives on.
    ASSERT_TRUE(ReceiveSome(pair.server.Get(), &bytes).IsOk());
    EXPECT_TRUE(bytes.empty());
  }
  {
    TConnectedPair pair;
    // Linger switched on with zero seconds makes close send a reset instead of the ordinary end.
    const linger abort{1, 0};
    ASSERT_EQ(::setsockopt(pair.client.Get(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort), 0);
    pair.client.Reset();
    // A pending error also makes the wait succeed; the reset itself comes out of the ReceiveSome
    // that follows.
    ASSERT_TRUE(WaitReadable(pair.server.Get(), steady_clock::now() + 2s).IsOk());
    std::string bytes;
    EXPECT_EQ(ReceiveSome(pair.server.Get(), &bytes).Code(), ECONNRESET);
  }
}

// Everything arrives when the peer reads; a peer that reads nothing fails the
// send at the deadline instead of holding it; a closed peer fails it at once
// without SIGPIPE ending the test.
TEST(SocketUnitTest, SendAllWithinSendsEverythingOrFailsAtTheDeadline) {
  // 4 MiB, or 4,194,304 bytes, meant to be more than the socket buffers take at once, so that
  // SendAllWithin has to wait for room.
  const std::string big(4 << 20, 'x');
  {
    TConnectedPair pair;
    std::string received;
    // Has to run beside the sender, which would otherwise stall on full buffers. ReceiveSome gives
    // at most 4096 bytes a call, so this takes at least 1024 rounds.
    std::thread reader([&] {
      std::string bytes;
      while (received.size() < big.size() &&
             WaitReadable(pair.server.Get(), steady_clock::now() + 5s).IsOk()) {
        if (!ReceiveSome(pair.server.Get(), &bytes).IsOk() || bytes.empty()) break;
        received += bytes;
      }
    });
    const TStatus sent = SendAllWithin(pair.client.Get(), big, steady_clock::now() + 10s);
    // `received` belongs to the reader until it is joined; comparing it earlier would be a data
    // race.
    reader.join();
    EXPECT_TRUE(sent.IsOk()) << sent.Message();
    EXPECT_EQ(received, big);
  }
  {
    TConnectedPair pair;
    // Nobody reads the server end, so the buffers fill and the wait for room runs into the
    // deadline.
    EXPECT_EQ(SendAllWithin(pair.client.Get(), big, steady_clock::now() + 200ms).Code(), ETIMEDOUT);
  }
  {
    TConnectedPair pair;
    pair.server.Reset();
    TStatus sent = TStatus::Ok();
    // The first send after the peer closed may still succeed, as the kernel learns of the refusal
    // only from the answer. Up to 50 tries 10 ms apart give that answer about half a second to
    // arrive.
    for (int i = 0; i < 50 && sent.IsOk(); ++i) {
      sent = SendAllWithin(pair.client.Get(), "x", steady_clock::now() + 1s);
      std::this_thread::sleep_for(10ms);
    }
    // Which of the two codes appears depends on how the kernel reports the broken connection to
    // that send.
    EXPECT_TRUE(sent.Code() == EPIPE || sent.Code() == ECONNRESET) << sent.Message();
  }
}

TEST(SocketUnitTest, EnableKeepAliveSetsEveryOption) {
  TConnectedPair pair;
  // Four different numbers, so that options set in each other's place would show. The idle time
  // and interval reach the kernel in seconds, the last value in milliseconds.
  const TStatus set = EnableKeepAlive(pair.client.Get(), TKeepAlive{7s, 2s, 4, 9000ms});
  ASSERT_TRUE(set.IsOk()) << set.Message();
  EXPECT_EQ(IntOption(pair.client.Get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(IntOption(pair.client.Get(), IPPROTO_TCP, TCP_KEEPIDLE), 7);
  EXPECT_EQ(IntOption(pair.client.Get(), IPPROTO_TCP, TCP_KEEPINTVL), 2);
  EXPECT_EQ(IntOption(pair.client.Get(), IPPROTO_TCP, TCP_KEEPCNT), 4);
  EXPECT_EQ(IntOption(pair.client.Get(), IPPROTO_TCP, TCP_USER_TIMEOUT), 9000);

  int fds[2];
  // A pipe is a valid descriptor but no socket, so setsockopt refuses it and the first refusal
  // comes back.
  ASSERT_EQ(::pipe(fds), 0);
  TUniqueFd reader(fds[0]), writer(fds[1]);
  EXPECT_EQ(EnableKeepAlive(reader.Get(), TKeepAlive{7s, 2s, 4, 9000ms}).Code(), ENOTSOCK);
}

// ListenOn and AcceptWithin as the PMS tool uses them: a free port, the
// connection taken with the options the tool relies on, its peer's address.
TEST(SocketUnitTest, ListenOnAndAcceptWithinTakeAConnection) {
  TUniqueFd listening;
  uint16_t port = 0;
  ASSERT_TRUE(ListenOn("127.0.0.1", 0, 4, &listening, &port).IsOk());
  EXPECT_NE(port, 0);
  EXPECT_NE(::fcntl(listening.Get(), F_GETFL) & O_NONBLOCK, 0);

  TUniqueFd accepted;
  // No client exists yet, so the wait must run out and leave `accepted` empty.
  EXPECT_EQ(AcceptWithin(listening.Get(), steady_clock::now() + 100ms, &accepted).Code(),
            ETIMEDOUT);
  EXPECT_FALSE(accepted.Valid());

  TUniqueFd client;
  // Succeeds before AcceptWithin runs, because the kernel finishes the handshake for a connection
  // in the backlog.
  ASSERT_TRUE(ConnectWithin(kLoopback, port, steady_clock::now() + 2s, nullptr, &client).IsOk());
  ASSERT_TRUE(AcceptWithin(listening.Get(), steady_clock::now() + 2s, &accepted).IsOk());
  // On Linux an accepted socket does not inherit the listener's non-blocking flag, so this shows
  // that AcceptWithin asked for it.
  EXPECT_NE(::fcntl(accepted.Get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(accepted.Get(), F_GETFD) & FD_CLOEXEC, 0);
  EXPECT_EQ(IntOption(accepted.Get(), IPPROTO_TCP, TCP_NODELAY), 1);

  sockaddr_in local{};
  socklen_t length = sizeof local;
  // The client's own port is what the accepted end sees as its peer's port.
  ASSERT_EQ(::getsockname(client.Get(), reinterpret_cast<sockaddr*>(&local), &length), 0);
  EXPECT_EQ(PeerAddressText(accepted.Get()), "127.0.0.1:" + std::to_string(ntohs(local.sin_port)));
  EXPECT_EQ(PeerAddressText(-1), "?");
}

TEST(SocketUnitTest, ListenOnRefusesWhatItCannotListenOn) {
  TUniqueFd first;
  uint16_t port = 0;
  // `first` stays open for the whole test, which keeps its port taken for the EADDRINUSE case;
  // SO_REUSEADDR does not let two sockets listen on one address and port on Linux.
  ASSERT_TRUE(ListenOn("127.0.0.1", 0, 4, &first, &port).IsOk());
  const struct {
    const char* Address;
    uint16_t Port;
    int Code;
  } kCases[] = {
      {"localhost", 0, EINVAL},  // a name, not an address
      {"127.0.0.256", 0, EINVAL},
      {"127.0.0.1", port, EADDRINUSE},
  };
  for (const auto& c : kCases) {
    TUniqueFd socket;
    uint16_t bound = 0;
    EXPECT_EQ(ListenOn(c.Address, c.Port, 4, &socket, &bound).Code(), c.Code) << c.Address;
    EXPECT_FALSE(socket.Valid()) << c.Address;
  }
}

TEST(SocketUnitTest, ResolveStreamAddressesGivesConnectableAddressesOrTheResolversFailure) {
  std::vector<TNetAddress> found;
  ASSERT_TRUE(ResolveStreamAddresses("127.0.0.2", "5010", TNetFamily::kIPv4, &found).IsOk());
  // One entry, since a numeric address has a single result and the look-up asks for stream sockets
  // alone.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Text, "127.0.0.2:5010");
  EXPECT_EQ(found[0].Length, sizeof(sockaddr_in));

  TListener listener;
  // Uses the same vector again: the look-up clears it first, so found[0] below is the listener's
  // address and not 127.0.0.2.
  ASSERT_TRUE(
      ResolveStreamAddresses("127.0.0.1", std::to_string(listener.port), TNetFamily::kAny, &found)
          .IsOk());
  TUniqueFd socket;
  EXPECT_TRUE(
      ConnectWithin(found[0].Get(), found[0].Length, steady_clock::now() + 2s, nullptr, &socket)
          .IsOk());

  // The host is numeric, so it is the unknown service name that fails, with the resolver's code
  // rather than an errno value.
  const TStatus unknown =
      ResolveStreamAddresses("127.0.0.1", "no-such-service", TNetFamily::kIPv4, &found);
  EXPECT_EQ(unknown.Code(), EAI_SERVICE);
  EXPECT_FALSE(unknown.Message().empty());
}

TEST(SocketUnitTest, SocketAddressTextWritesEachFamily) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(5010);
  // Byte by byte, C0 is 192, A8 is 168, 0A is 10 and 05 is 5.
  v4.sin_addr.s_addr = htonl(0xC0A80A05);
  EXPECT_EQ(SocketAddressText(reinterpret_cast<const sockaddr*>(&v4)), "192.168.10.5:5010");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  ASSERT_EQ(::inet_pton(AF_INET6, "fe80::1", &v6.sin6_addr), 1);
  EXPECT_EQ(SocketAddressText(reinterpret_cast<const sockaddr*>(&v6)), "[fe80::1]:443");
  // A bare sockaddr is enough here, as for an unknown family nothing beyond the family field is
  // read.
  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_EQ(SocketAddressText(&other), "?");
}

TEST(SocketUnitTest, IPv4SocketAddressesAreMadeAndReadBack) {
  const TNetAddress made = IPv4SocketAddress(0xC0A80A05, 5010);  // 192.168.10.5
  EXPECT_EQ(made.Text, "192.168.10.5:5010");
  // Round trip: the value goes into network order in IPv4SocketAddress and must come back
  // unchanged in host order.
  EXPECT_EQ(IPv4AddressOf(made.Get(), made.Length), std::optional<uint32_t>(0xC0A80A05));
  // A cut address, another family and none at all carry no IPv4 address.
  EXPECT_EQ(IPv4AddressOf(made.Get(), made.Length - 1), std::nullopt);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  EXPECT_EQ(IPv4AddressOf(reinterpret_cast<const sockaddr*>(&v6), sizeof v6), std::nullopt);
  EXPECT_EQ(IPv4AddressOf(nullptr, 0), std::nullopt);
}

TEST(SocketUnitTest, UniqueFdClosesWhatItHoldsAndGivesUpWhatItReleases) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  {
    // The inner scope ends the life of both objects, so the check after it sees what their
    // destructors did.
    TUniqueFd reader(fds[0]);
    TUniqueFd moved(std::move(reader));
    // Moving must empty the source; two owners of one number would close it twice.
    EXPECT_FALSE(reader.Valid());
    EXPECT_EQ(moved.Get(), fds[0]);
  }
  // Must come before anything opens another descriptor, because the kernel gives out the lowest
  // free number and could reuse this one.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);  // closed once, by the one owner
  TUniqueFd writer(fds[1]);
  // After Release the object no longer closes the descriptor, so the test has to close it by hand
  // at the end.
  const int released = writer.Release();
  EXPECT_FALSE(writer.Valid());
  EXPECT_NE(::fcntl(released, F_GETFD), -1);
  ::close(released);
}

}  // namespace

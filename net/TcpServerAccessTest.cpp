// The listener under an access policy: connections from distinct loopback
// source addresses (127.0.0.2, 127.0.0.3, ...), which Linux routes to the
// loopback device without any set-up. Only loopback is ever connected to.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "access/AccessPolicyUnit.h"
#include "e2e/testing/PeerClientUnit.h"
#include "net/TcpServerUnit.h"
#include "settings/ProfileFileUnit.h"

namespace {

using namespace std::chrono_literals;
using vesk_testing::TPeerClient;

TAccessOption Option(const std::string& lines) {
  TAccessOption option;
  const TStatus read = option.Read(TProfileData::Parse("[SysOption]\r\n" + lines));
  EXPECT_TRUE(read.IsOk()) << read.Message();
  return option;
}

uint32_t Ip(const char* text) {
  uint32_t address = 0;
  EXPECT_TRUE(TryParseIPv4Address(text, &address));
  return address;
}

// Waits, within a bound, until `done` holds.
template <typename TDone>
bool WaitFor(TDone done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class TcpServerAccessTest : public testing::Test {
 protected:
  // A listener whose handler answers "ok" to each connection's first bytes,
  // then waits for the peer to close.
  void StartServer(const std::string& settings) {
    policy_ = std::make_shared<TAccessPolicy>(Option(settings), [this](std::string_view line) {
      std::scoped_lock lock(mu_);
      lines_.emplace_back(line);
    });
    server_ = std::make_unique<TTcpServer>(
        [this](TTcpConnection& c) {
          ++handled_;
          char buffer[256];
          size_t n = 0;
          if (!c.Read(buffer, sizeof buffer, &n).IsOk() || n == 0) return;
          (void)c.Write("ok");
          while (c.Read(buffer, sizeof buffer, &n).IsOk() && n > 0) {
          }
        },
        policy_);
    ASSERT_TRUE(server_->Start(0).IsOk());
  }

  std::vector<std::string> Lines() {
    std::scoped_lock lock(mu_);
    return lines_;
  }

  std::shared_ptr<TAccessPolicy> policy_;
  std::unique_ptr<TTcpServer> server_;
  std::atomic<int> handled_{0};
  std::mutex mu_;
  std::vector<std::string> lines_;  // Guarded by mu_.
};

TEST_F(TcpServerAccessTest, ARefusedPeerIsResetUnreadWithoutAThread) {
  StartServer("AllowedPeers=127.0.0.3, 127.0.0.16/30\r\n");
  const uint16_t port = server_->Port();
  for (int i = 0; i < 20; ++i) {
    TPeerClient refused("127.0.0.2", "127.0.0.1", port);
    ASSERT_TRUE(refused.Connected());  // the kernel completes the handshake
    refused.Send("<DoorRequest type=\"ReadCard\"/>");
    EXPECT_EQ(refused.Receive(), "");
    EXPECT_TRUE(refused.Ended() && refused.Reset()) << i;
  }
  EXPECT_EQ(handled_.load(), 0);
  EXPECT_EQ(server_->ConnectionThreads(), 0);

  for (const char* allowed : {"127.0.0.3", "127.0.0.17"}) {
    TPeerClient client(allowed, "127.0.0.1", port);
    client.Send("hello");
    EXPECT_EQ(client.Receive(2), "ok") << allowed;
  }
  EXPECT_EQ(handled_.load(), 2);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"拒绝来自 127.0.0.2 的连接（端口 " + std::to_string(port) +
                                     "）：该地址不在 AllowedPeers 之列"});
  // Stopping writes the count of the refusals that got no line of their own.
  EXPECT_EQ(server_->Stop(), 0);
  EXPECT_EQ(Lines().back(),
            "另有 19 次被拒绝的连接未逐条记入日志（每个地址每分钟只记一行，每分钟至多记 60 行）");
}

TEST_F(TcpServerAccessTest, ThePerPeerCapHoldsEachPeerToItsOpenConnections) {
  StartServer("MaxConnectionsPerPeer=2\r\n");
  const uint16_t port = server_->Port();
  std::vector<std::unique_ptr<TPeerClient>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<TPeerClient>("127.0.0.2", "127.0.0.1", port));
  }
  ASSERT_TRUE(WaitFor([&] { return server_->ConnectionThreads() == 2; }));

  TPeerClient third("127.0.0.2", "127.0.0.1", port);
  EXPECT_EQ(third.Receive(), "");
  EXPECT_TRUE(third.Ended() && third.Reset());
  EXPECT_EQ(server_->ConnectionThreads(), 2);
  EXPECT_EQ(Lines(),
            std::vector<std::string>{"拒绝来自 127.0.0.2 的连接（端口 " + std::to_string(port) +
                                     "）：该地址已有 2 个连接，达到 "
                                     "MaxConnectionsPerPeer 上限"});

  // Another peer is not held to the first one's count.
  TPeerClient other("127.0.0.3", "127.0.0.1", port);
  other.Send("hello");
  EXPECT_EQ(other.Receive(2), "ok");

  // A connection that closes is uncounted: the peer may connect again.
  open.pop_back();
  ASSERT_TRUE(WaitFor([&] { return policy_->OpenConnections(Ip("127.0.0.2")) == 1; }));
  TPeerClient again("127.0.0.2", "127.0.0.1", port);
  again.Send("hello");
  EXPECT_EQ(again.Receive(2), "ok");
}

TEST_F(TcpServerAccessTest, TheListenerBindsOnlyThePolicysAddress) {
  StartServer("ListenAddress=127.0.0.2\r\n");
  const uint16_t port = server_->Port();
  TPeerClient elsewhere("127.0.0.1", "127.0.0.1", port);
  EXPECT_FALSE(elsewhere.Connected());
  EXPECT_EQ(elsewhere.ConnectErrno(), ECONNREFUSED);
  TPeerClient there("127.0.0.1", "127.0.0.2", port);
  ASSERT_TRUE(there.Connected());
  there.Send("hello");
  EXPECT_EQ(there.Receive(2), "ok");
}

}  // namespace

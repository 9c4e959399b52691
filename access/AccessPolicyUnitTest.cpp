/*
 * Exercises TAccessPolicy from settings text to admissions, counts and log lines. The fixture
 * builds a policy whose sink appends each log line to a vector, so a test can compare the exact
 * refusals written. Connections are played by TAdmission objects: keeping one stands for an open
 * connection, destroying it for a closed one. No sockets are involved.
 */
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "access/AccessPolicyUnit.h"
#include "settings/ProfileFileUnit.h"

namespace {

constexpr uint32_t kPms = 0xC0A80A05;       // 192.168.10.5
constexpr uint32_t kOffice = 0x0A010203;    // 10.1.2.3
constexpr uint32_t kStranger = 0xC0A80A06;  // 192.168.10.6

// Goes through the real option reader, so the tests use the syntax of Option.ini; a literal that
// does not read is reported as a failure.
TAccessOption Option(const std::string& lines) {
  TAccessOption option;
  const TStatus read = option.Read(TProfileData::Parse("[SysOption]\r\n" + lines));
  EXPECT_TRUE(read.IsOk()) << read.Message();
  return option;
}

class AccessPolicyTest : public testing::Test {
 protected:
  std::unique_ptr<TAccessPolicy> Policy(const std::string& lines) {
    // The sink captures the fixture by pointer, so a policy made here must not log after the
    // fixture is destroyed.
    return std::make_unique<TAccessPolicy>(
        Option(lines), [this](std::string_view line) { lines_.emplace_back(line); });
  }
  std::vector<std::string> lines_;
};

TEST_F(AccessPolicyTest, APeerNotAllowedIsRefusedAndNeverCounted) {
  auto policy = Policy("AllowedPeers=192.168.10.5, 10.1.0.0/16\r\nMaxConnectionsPerPeer=2\r\n");
  // The temporary admission dies at the end of the statement, which is harmless for a refusal as
  // it holds no place.
  EXPECT_FALSE(policy->Admit(kStranger, 8886).Admitted());
  EXPECT_EQ(policy->OpenConnections(kStranger), 0);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "拒绝来自 192.168.10.6 的连接（端口 8886）：该地址不在 AllowedPeers 之列"});
  const TAdmission pms = policy->Admit(kPms, 8886);
  const TAdmission office = policy->Admit(kOffice, 8886);
  EXPECT_TRUE(pms.Admitted());
  EXPECT_TRUE(office.Admitted());
  EXPECT_EQ(policy->OpenConnections(kPms), 1);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(AccessPolicyTest, ThePerPeerCapCountsOpenConnectionsOnly) {
  auto policy = Policy("MaxConnectionsPerPeer=3\r\n");
  std::vector<TAdmission> open;
  for (int i = 0; i < 3; ++i) open.push_back(policy->Admit(kPms, 8886));
  for (const TAdmission& a : open) EXPECT_TRUE(a.Admitted());
  EXPECT_FALSE(policy->Admit(kPms, 8886).Admitted());
  EXPECT_FALSE(policy->Admit(kPms, 8886).Admitted());
  // Another peer has a cap of its own.
  EXPECT_TRUE(policy->Admit(kOffice, 8886).Admitted());
  // Two refusals gave only one line, because the log writes one line per address within its
  // period.
  EXPECT_EQ(lines_, std::vector<std::string>{"拒绝来自 192.168.10.5 的连接（端口 8886）：该地址已"
                                             "有 3 个连接，达到 MaxConnectionsPerPeer 上限"});
  // A connection that ends makes room for exactly one more.
  open.pop_back();
  EXPECT_EQ(policy->OpenConnections(kPms), 2);
  open.push_back(policy->Admit(kPms, 8886));
  EXPECT_TRUE(open.back().Admitted());
  EXPECT_FALSE(policy->Admit(kPms, 8886).Admitted());
  // A moved admission is uncounted once, by whoever holds it last.
  TAdmission moved = std::move(open.front());
  EXPECT_FALSE(open.front().Admitted());
  open.clear();
  EXPECT_EQ(policy->OpenConnections(kPms), 1);
  moved = TAdmission();
  EXPECT_EQ(policy->OpenConnections(kPms), 0);
}

TEST_F(AccessPolicyTest, ManyAddressesLeaveNoStateBehind) {
  // Every address of a /16 connects and leaves, some refused by the list.
  auto policy = Policy("AllowedPeers=10.1.0.0/17\r\nMaxConnectionsPerPeer=1\r\n");
  for (uint32_t host = 0; host < 65536; ++host) {
    const TAdmission a = policy->Admit(0x0A010000 + host, 8886);
    EXPECT_EQ(a.Admitted(), host < 32768);
  }
  // No admission is left open, so whatever is still tracked belongs to the refusal log. The bound
  // must hold although 32768 different addresses were refused.
  EXPECT_LE(policy->TrackedPeers(), 2u * TRefusalLog::kMaxLinesPerPeriod);
  EXPECT_EQ(lines_.size(), 60u);  // the first minute's lines
}

TEST_F(AccessPolicyTest, WithoutSettingsEveryoneIsAdmittedOnEveryAddress) {
  auto policy = Policy("");
  EXPECT_EQ(policy->ListenAddress(), 0u);
  std::vector<TAdmission> open;
  for (int i = 0; i < 2000; ++i) open.push_back(policy->Admit(kStranger, 8886));
  for (const TAdmission& a : open) ASSERT_TRUE(a.Admitted());
  // Without a cap there is no counter, so 2000 open connections from one address leave no per-peer
  // state.
  EXPECT_EQ(policy->TrackedPeers(), 0u);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(Policy("ListenAddress=127.0.0.2\r\n")->ListenAddress(), 0x7F000002u);
}

TEST_F(AccessPolicyTest, AnAdmissionMayOutliveItsPolicy) {
  // A connection thread left behind by a stopped listener still ends later.
  auto policy = Policy("MaxConnectionsPerPeer=1\r\n");
  TAdmission late = policy->Admit(kPms, 8886);
  ASSERT_TRUE(late.Admitted());
  // The admission still holds the counter and the port counts through its shared pointers, so both
  // survive the policy.
  policy.reset();
  late = TAdmission();  // uncounts into the counter it shares; nothing freed is touched
  EXPECT_FALSE(late.Admitted());
}

TEST_F(AccessPolicyTest, CountsOpenConnectionsPerPortAndRefusalsByReason) {
  // Runs with and without a cap, since the two take different paths through Admit but must keep
  // the same port counts.
  for (const char* lines : {"AllowedPeers=192.168.10.5\r\nMaxConnectionsPerPeer=2\r\n",
                            "AllowedPeers=192.168.10.5\r\n"}) {
    SCOPED_TRACE(lines);
    const bool capped = std::string(lines).find("Max") != std::string::npos;
    auto policy = Policy(lines);
    std::vector<TAdmission> open;
    open.push_back(policy->Admit(kPms, 8886));
    open.push_back(policy->Admit(kPms, 5010));
    // With a cap of 2 the peer is already full, as its connections to 8886 and 5010 count
    // together. Port 8886 then stays at 1; without a cap it reaches 2.
    TAdmission third = policy->Admit(kPms, 8886);  // over the cap when there is one
    EXPECT_FALSE(policy->Admit(kStranger, 8886).Admitted());
    TAccessCounts counts = policy->Counts();
    EXPECT_EQ(counts.OpenByPort, (std::map<uint16_t, int>{{5010, 1}, {8886, capped ? 1 : 2}}));
    EXPECT_EQ(counts.RefusedNotAllowed, 1u);
    EXPECT_EQ(counts.RefusedOverCap, capped ? 1u : 0u);
    // A moved admission is counted once and uncounted once.
    TAdmission moved = std::move(open[1]);
    open.clear();
    third = TAdmission();
    EXPECT_EQ(policy->Counts().OpenByPort, (std::map<uint16_t, int>{{5010, 1}}));
    moved = TAdmission();
    EXPECT_TRUE(policy->Counts().OpenByPort.empty());
  }
}

TEST_F(AccessPolicyTest, ARefusalOfAnotherListenerSharesTheLogsBounds) {
  auto policy = Policy("");
  policy->LogRefusal(kStranger, 9100, "该地址不在 StatusPeers 之列");
  policy->LogRefusal(kStranger, 9100, "该地址不在 StatusPeers 之列");
  policy->FlushRefusals();
  // The second refusal from the same address is held back and appears only as the count of 1 that
  // the flush writes.
  EXPECT_EQ(lines_,
            (std::vector<std::string>{
                "拒绝来自 192.168.10.6 的连接（端口 9100）：该地址不在 StatusPeers 之列",
                "另有 1 次被拒绝的连接未逐条记入日志（每个地址每分钟只记一行，每分钟至多记 60 "
                "行）"}));
  EXPECT_EQ(policy->Counts().RefusedNotAllowed, 0u);
}

}  // namespace

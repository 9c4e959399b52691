#include "access/AccessPolicyUnit.h"

#include <utility>

#include "access/PeerConnectionCounterUnit.h"

std::shared_ptr<TAccessPolicy> AccessPolicy;

namespace {

// The reasons of the refusal log's lines.
constexpr std::string_view kNotAllowed = "该地址不在 AllowedPeers 之列";
// "该地址已有 <cap> 个连接，达到 MaxConnectionsPerPeer 上限"
constexpr std::string_view kOverCapBefore = "该地址已有 ";
constexpr std::string_view kOverCapAfter = " 个连接，达到 MaxConnectionsPerPeer 上限";

std::string OverCapReason(int cap) {
  return std::string(kOverCapBefore).append(std::to_string(cap)).append(kOverCapAfter);
}

}  // namespace

TAdmission::TAdmission(std::shared_ptr<TPeerConnectionCounter> counter, uint32_t peer)
    : admitted_(true), counter_(std::move(counter)), peer_(peer) {}

TAdmission::TAdmission(TAdmission&& other) noexcept
    : admitted_(std::exchange(other.admitted_, false)),
      counter_(std::move(other.counter_)),
      peer_(other.peer_) {}

TAdmission& TAdmission::operator=(TAdmission&& other) noexcept {
  if (this != &other) {
    Release();
    admitted_ = std::exchange(other.admitted_, false);
    counter_ = std::move(other.counter_);
    peer_ = other.peer_;
  }
  return *this;
}

TAdmission::~TAdmission() { Release(); }

void TAdmission::Release() noexcept {
  if (counter_) counter_->Remove(peer_);
  counter_.reset();
  admitted_ = false;
}

TAccessPolicy::TAccessPolicy(const TAccessOption& option, TRefusalLog::TSink sink,
                             const TSteadyClock& clock)
    : listenAddress_(option.ListenAddress),
      allowed_(option.AllowedPeers),
      overCapReason_(OverCapReason(option.MaxConnectionsPerPeer)),
      counter_(option.MaxConnectionsPerPeer > 0
                   ? std::make_shared<TPeerConnectionCounter>(option.MaxConnectionsPerPeer)
                   : nullptr),
      refusals_(std::move(sink), clock) {}

TAccessPolicy::~TAccessPolicy() = default;

TAdmission TAccessPolicy::Admit(uint32_t peer, uint16_t port) {
  if (!allowed_.Allows(peer)) {
    refusals_.Refused(peer, port, kNotAllowed);
    return TAdmission();
  }
  if (!counter_) return TAdmission(nullptr, peer);
  if (!counter_->TryAdd(peer)) {
    refusals_.Refused(peer, port, overCapReason_);
    return TAdmission();
  }
  return TAdmission(counter_, peer);
}

void TAccessPolicy::FlushRefusals() { refusals_.Flush(); }

int TAccessPolicy::OpenConnections(uint32_t peer) const {
  return counter_ ? counter_->Count(peer) : 0;
}

size_t TAccessPolicy::TrackedPeers() const {
  return (counter_ ? counter_->Peers() : 0) + refusals_.TrackedPeers();
}

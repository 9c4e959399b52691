/*
 * Decides whether an accepted connection may stay and keeps count of those that do. Admit tests
 * the allow-list first and the per-peer cap second; a refusal raises a counter and goes to the
 * refusal log, while an admission carries shared pointers to the counts it must undo. Destroying
 * or overwriting that admission gives the place back, even after the policy itself is gone.
 */
#include "access/AccessPolicyUnit.h"

#include <mutex>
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

// The admitted connections open on each port and the refusals so far.
// Thread-safe: mu_ is a leaf lock held only to change or copy the counts.
struct TPortConnections {
  void Add(uint16_t port) {
    std::scoped_lock lock(mu);
    ++counts.OpenByPort[port];
  }
  void Remove(uint16_t port) noexcept {
    std::scoped_lock lock(mu);
    const auto it = counts.OpenByPort.find(port);
    // Going from 1 to 0 erases the entry, so the map holds only ports with an open connection.
    if (it != counts.OpenByPort.end() && --it->second <= 0) counts.OpenByPort.erase(it);
  }

  mutable std::mutex mu;
  TAccessCounts counts;  // Guarded by mu.
};

// The peer must already be counted by TryAdd when a counter is passed; only the port is added
// here.
TAdmission::TAdmission(std::shared_ptr<TPeerConnectionCounter> counter, uint32_t peer,
                       std::shared_ptr<TPortConnections> ports, uint16_t port)
    : admitted_(true),
      counter_(std::move(counter)),
      peer_(peer),
      ports_(std::move(ports)),
      port_(port) {
  ports_->Add(port_);
}

// Moving leaves both pointers of the source null, so its destructor uncounts nothing and the
// connection is given back once.
TAdmission::TAdmission(TAdmission&& other) noexcept
    : admitted_(std::exchange(other.admitted_, false)),
      counter_(std::move(other.counter_)),
      peer_(other.peer_),
      ports_(std::move(other.ports_)),
      port_(other.port_) {}

TAdmission& TAdmission::operator=(TAdmission&& other) noexcept {
  if (this != &other) {
    // The connection held so far is uncounted before its pointers are replaced; otherwise its
    // place would stay taken.
    Release();
    admitted_ = std::exchange(other.admitted_, false);
    counter_ = std::move(other.counter_);
    peer_ = other.peer_;
    ports_ = std::move(other.ports_);
    port_ = other.port_;
  }
  return *this;
}

TAdmission::~TAdmission() { Release(); }

// Resetting each pointer after use makes a second call do nothing.
void TAdmission::Release() noexcept {
  if (counter_) counter_->Remove(peer_);
  counter_.reset();
  if (ports_) ports_->Remove(port_);
  ports_.reset();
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
      ports_(std::make_shared<TPortConnections>()),
      refusals_(std::move(sink), clock) {}

TAccessPolicy::~TAccessPolicy() = default;

TAdmission TAccessPolicy::Admit(uint32_t peer, uint16_t port) {
  if (!allowed_.Allows(peer)) {
    CountRefusal(&TAccessCounts::RefusedNotAllowed);
    refusals_.Refused(peer, port, kNotAllowed);
    return TAdmission();
  }
  // Without a cap the peer is not counted, but the port still is.
  if (!counter_) return TAdmission(nullptr, peer, ports_, port);
  // TryAdd both tests and takes the place, so the admission returned below owes exactly one
  // Remove.
  if (!counter_->TryAdd(peer)) {
    CountRefusal(&TAccessCounts::RefusedOverCap);
    refusals_.Refused(peer, port, overCapReason_);
    return TAdmission();
  }
  return TAdmission(counter_, peer, ports_, port);
}

void TAccessPolicy::FlushRefusals() { refusals_.Flush(); }

void TAccessPolicy::LogRefusal(uint32_t peer, uint16_t port, std::string_view reason) {
  refusals_.Refused(peer, port, reason);
}

TAccessCounts TAccessPolicy::Counts() const {
  std::scoped_lock lock(ports_->mu);
  return ports_->counts;
}

// The pointer to member picks which refusal total goes up, under the same mutex that guards the
// port counts.
void TAccessPolicy::CountRefusal(uint64_t TAccessCounts::*reason) {
  std::scoped_lock lock(ports_->mu);
  ++(ports_->counts.*reason);
}

int TAccessPolicy::OpenConnections(uint32_t peer) const {
  return counter_ ? counter_->Count(peer) : 0;
}

// An address known to both the counter and the log is counted twice.
size_t TAccessPolicy::TrackedPeers() const {
  return (counter_ ? counter_->Peers() : 0) + refusals_.TrackedPeers();
}

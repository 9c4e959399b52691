#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "access/AccessOptionUnit.h"
#include "access/PeerAddressListUnit.h"
#include "access/RefusalLogUnit.h"

class TPeerConnectionCounter;
struct TPortConnections;

// One accepted connection's place in its peer's count: while the admission
// lives, the connection counts against its peer's cap. Move-only; destroying
// an admitted one uncounts the connection. A default one is a refusal.
class TAdmission {
 public:
  TAdmission() = default;
  TAdmission(TAdmission&& other) noexcept;
  TAdmission& operator=(TAdmission&& other) noexcept;
  TAdmission(const TAdmission&) = delete;
  TAdmission& operator=(const TAdmission&) = delete;
  ~TAdmission();

  bool Admitted() const { return admitted_; }

 private:
  friend class TAccessPolicy;
  TAdmission(std::shared_ptr<TPeerConnectionCounter> counter, uint32_t peer,
             std::shared_ptr<TPortConnections> ports, uint16_t port);
  void Release() noexcept;

  bool admitted_ = false;
  std::shared_ptr<TPeerConnectionCounter> counter_;  // null: not counted (no cap, or refused)
  uint32_t peer_ = 0;
  std::shared_ptr<TPortConnections> ports_;  // null: refused
  uint16_t port_ = 0;
};

// What a policy has admitted and refused since it was made, for the status
// port: the connections open now on each listener's port, and the refusals
// by reason.
struct TAccessCounts {
  std::map<uint16_t, int> OpenByPort;  // ports with at least one open connection
  uint64_t RefusedNotAllowed = 0;      // the peer is not in AllowedPeers
  uint64_t RefusedOverCap = 0;         // the peer had MaxConnectionsPerPeer open
};

// Who may reach a listener: the address it binds, the peers it serves, the cap
// on each peer's open connections, and the bounded log of refusals. A listener
// (TTcpServer) asks Admit for each connection it accepts, before it reads a
// byte or starts a thread, and closes a refused one at once.
//
// One policy may serve several listeners (the XML listener and the FIAS
// link's listen mode share the program's): its cap then counts a peer's
// connections to all of them together, and its refusal log's bounds hold for
// all of them together.
//
// Thread-safe: every method and the admissions' destructors may run on any
// thread. Locks: the counter's mutex, the counts' mutex and the refusal log's
// mutex are never held together; the refusal log's is taken before the log lock.
// Failures: none reported; Admit may throw std::bad_alloc, which the caller
// treats as a refusal.
class TAccessPolicy {
 public:
  // `sink` receives the refusal log's lines; `clock` must outlive the policy.
  TAccessPolicy(const TAccessOption& option, TRefusalLog::TSink sink,
                const TSteadyClock& clock = SteadyClock());
  TAccessPolicy(const TAccessPolicy&) = delete;
  TAccessPolicy& operator=(const TAccessPolicy&) = delete;
  ~TAccessPolicy();

  // The address a listener binds (host byte order; 0: every local address).
  uint32_t ListenAddress() const { return listenAddress_; }

  // Decides on a connection just accepted from `peer` by the listener on
  // `port`: refused when the peer is not allowed (without touching the
  // count), or when it already has its cap of open connections; each refusal
  // goes to the refusal log. An admitted connection is counted until its
  // admission is destroyed.
  [[nodiscard]] TAdmission Admit(uint32_t peer, uint16_t port);

  // Writes the refusal log's pending count line (see TRefusalLog::Flush).
  void FlushRefusals();

  // A connection that another listener with peers of its own (the status
  // port) refused for `reason`: logged under the same bounds as the
  // policy's own refusals. Not counted in Counts().
  void LogRefusal(uint32_t peer, uint16_t port, std::string_view reason);

  // A copy of the counts as they are now; never waits for a connection.
  TAccessCounts Counts() const;

  // Open admitted connections of `peer` (always 0 without a cap).
  int OpenConnections(uint32_t peer) const;
  // Addresses the policy keeps any state for: peers with counted
  // connections plus peers remembered by the refusal log (bounded; for tests).
  size_t TrackedPeers() const;

 private:
  void CountRefusal(uint64_t TAccessCounts::*reason);

  const uint32_t listenAddress_;
  const TPeerAddressList allowed_;
  const std::string overCapReason_;
  // Null without a cap. Shared with the admissions, so one that outlives the
  // policy still uncounts safely.
  const std::shared_ptr<TPeerConnectionCounter> counter_;
  // Shared with the admissions like counter_.
  const std::shared_ptr<TPortConnections> ports_;
  TRefusalLog refusals_;
};

// The program's policy, made at start-up from Option.ini before any listener
// starts and shared by every listener; null means anyone, on every address,
// without a cap. Never reset while the process runs.
extern std::shared_ptr<TAccessPolicy> AccessPolicy;

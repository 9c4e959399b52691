#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "fiaslink/FiasLinkConnectionUnit.h"

// The FIAS link: whatever connections there are (each served by Serve on a
// thread of its own, accepted in listen mode or dialled in connect mode), one
// session at a time carries the key records: the first to complete its
// handshake, until a newer one completes its own and takes the link over. The
// status (TFiasLinkStatus) follows the link. An answer its connection cannot
// send is held (at most kMaxHeldAnswers, each for kHoldFor) and sent first on
// the next live session. BeginStop tells every connection (and the router) to
// answer what came until the answer deadline and end with LE; WaitUntilIdle
// waits for the Serve calls. Rules: docs/fias-link.md, "The link".
//
// Thread-safe. Lock order: mu_, then a connection's lock, then the status's
// and the log's (leaves); the router and the link tell each other with no
// lock of their own held.
class TFiasLink : public std::enable_shared_from_this<TFiasLink> {
 public:
  static constexpr std::chrono::minutes kHoldFor{10};
  static constexpr size_t kMaxHeldAnswers = 32;

  explicit TFiasLink(TFiasLinkSetup setup);
  // REQUIRES: no Serve running.
  ~TFiasLink() = default;
  TFiasLink(const TFiasLink&) = delete;
  TFiasLink& operator=(const TFiasLink&) = delete;

  // Serves one connection until it ends; `peer` names it in the log.
  void Serve(TFiasStream& stream, std::string_view peer);

  void BeginStop(TFiasTime answerDeadline);
  // True once every Serve has returned; false when `deadline` came first.
  [[nodiscard]] bool WaitUntilIdle(TFiasTime deadline);

  bool Stopping() const;
  int Connections() const;
  // True while a connection carries the link (its session is alive).
  bool Alive() const;
  // How many answers are held for the next live session.
  size_t HeldAnswers() const;

  const TFiasLinkSetup& Setup() const { return setup_; }

 private:
  struct THeldAnswer {
    TFiasRecord Answer;
    TFiasTime HeldAt;
  };

  bool StateChanged(TFiasLinkConnection& connection, TFiasLinkState state);
  void Unsent(TFiasLinkConnection& connection, TFiasRecord answer);
  // A routed answer whose connection has ended: sent or held as Unsent does.
  void Orphaned(TFiasRecord answer);
  void HoldLocked(TFiasRecord answer);  // REQUIRES: mu_ held.
  void WakeConnections();
  void DropExpired();                        // REQUIRES: mu_ held.
  void SetStatus(TFiasLinkStatusKind kind);  // REQUIRES: mu_ held.
  void Log(std::string_view line) const;

  const TFiasLinkSetup setup_;
  mutable std::mutex mu_;
  std::condition_variable ended_;               // a Serve returned
  std::set<TFiasLinkConnection*> connections_;  // Guarded by mu_.
  TFiasLinkConnection* active_ = nullptr;       // Guarded by mu_. The link, when alive.
  bool activeAlive_ = false;                    // Guarded by mu_. active_'s session is alive.
  std::deque<THeldAnswer> held_;                // Guarded by mu_. Oldest first.
  bool stopping_ = false;                       // Guarded by mu_.
};

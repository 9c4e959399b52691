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

// The FIAS link: one session at a time carries the key records, whatever
// connections there are. Every connection (accepted in listen mode, dialled in
// connect mode) is served by Serve on a thread of its own and makes its own
// handshake; the first to complete one becomes the link, and a newer one that
// completes its handshake takes the link over from it (the older one finishes
// a job it is running, answers it and is closed), so a PMS that reconnects is
// served at once while a stray connection that never completes a handshake
// changes nothing. A connection that was taken over never becomes the link
// again. The status (TFiasLinkStatus) follows the link: Connected while one is
// alive, the setup's StatusAfterLoss once it is lost.
//
// Held answers: the answer of a job that a connection cannot send (the PMS
// restarted the handshake, ended the link or went away while the card was
// made) goes out on the connection that carries the link while it is alive;
// without one it is held, and the held answers are sent, in the order they
// came, before anything else as soon as a connection is alive and carries the
// link: the same connection after its new handshake, or the PMS's next one.
// At most kMaxHeldAnswers are held, each for at most kHoldFor; the oldest goes
// first when more come, and each answer given up is logged.
//
// Shut-down: BeginStop tells every connection to answer what came until the
// answer deadline and end with LE (at most 2 s for the PMS's LE);
// WaitUntilIdle waits for their Serve calls to return. A Serve that begins
// after BeginStop returns at once.
//
// Thread-safe. Lock order: mu_, then a connection's lock, then the status's
// and the log's (leaves).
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
